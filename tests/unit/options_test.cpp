// SPDX-License-Identifier: Apache-2.0
#include "args/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string_view>

#include "support/memory_file_system.h"

namespace launcher {
namespace {

using enum CommandCode;

using testing::MemoryFileSystem;

// Runs ParseOptions on an in-memory installation under /opt/app and checks the resolved paths, the
// configuration, the created directories and the error texts. SetUp lays out a complete
// installation, and each test then adds, replaces or breaks files before it calls parse. JAVA_HOME
// is the one input from outside that tree, so it is cleared around each test. The helpers read
// results back the way users of Options see them: as system properties and as the verbose dump.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, and a JAVA_HOME from the caller's shell would
    // be taken as the JVM directory and checked against the in-memory tree.
    unsetenv("JAVA_HOME");
    // The JDK is there but nothing points to it, so JvmDir stays empty until a test names
    // /opt/jdk. The comment line in jvm.config must not reach JvmConfig.
    fs.File("/opt/app/bin/launcher.properties", "main-class=ServerMain\n")
        .File("/opt/app/etc/config.properties")
        .File("/opt/app/etc/jvm.config", "-server\n# heap\n-Xmx4G\n")
        .File("/opt/app/etc/node.properties", "node.environment=test\nnode.id=a1\n")
        .File("/opt/jdk/bin/java", "", 0755);
  }
  void TearDown() override { unsetenv("JAVA_HOME"); }

  ParsedOptions parse(StringList args) { return ParseOptions(fs, "/opt/app", args); }

  MemoryFileSystem fs;
};

// The system properties that Java gets, as one map.
PropertyMap systemProperties(const Options& o) {
  PropertyMap all;
  ForEachSystemProperty(o, [&](std::string_view key, std::string_view value) {
    // A key visited twice keeps its last value, so the order in which the properties are visited
    // decides which one wins.
    all.insert_or_assign(key, value);
  });
  return all;
}

TEST_F(OptionsTest, DefaultsOfAnInstallation) {
  ParsedOptions p = parse({"status"});
  ASSERT_FALSE(p.error) << p.error.Text();
  EXPECT_EQ(p.code, kStatus);
  const Options& o = p.options;
  EXPECT_EQ(o.EtcDir, "/opt/app/etc");
  EXPECT_EQ(o.LauncherConfigPath, "/opt/app/bin/launcher.properties");
  EXPECT_EQ(o.NodeConfigPath, "/opt/app/etc/node.properties");
  EXPECT_EQ(o.ConfigPath, "/opt/app/etc/config.properties");
  // The secrets and log level files are optional: when their default paths do not exist the fields
  // stay empty and no error is given.
  EXPECT_EQ(o.SecretsConfigPath, "");
  EXPECT_EQ(o.LogLevelFile, "");
  EXPECT_EQ(o.JvmDir, "");
  EXPECT_EQ(o.DataDir, "/opt/app");
  EXPECT_EQ(o.PidFile, "/opt/app/var/run/launcher.pid");
  EXPECT_EQ(o.LauncherLog, "/opt/app/var/log/launcher.log");
  EXPECT_EQ(o.ServerLog, "/opt/app/var/log/server.log");
  EXPECT_EQ(o.JvmConfig, (StringList{"-server", "-Xmx4G"}));
  // Of the node configuration, status keeps only what decides its paths;
  // the Java commands and the verbose dump keep every entry.
  EXPECT_EQ(o.NodeConfig, PropertyMap());
  EXPECT_EQ(systemProperties(o), PropertyMap());
  // A command that starts nothing creates nothing.
  EXPECT_FALSE(fs.Has("/opt/app/var"));
  // Either a command that runs Java or the verbose flag is enough to keep the node entries.
  for (StringList args : {StringList{"run"}, StringList{"-v", "status"}}) {
    EXPECT_EQ(systemProperties(parse(args).options),
              (PropertyMap{{"node.environment", "test"}, {"node.id", "a1"}}));
  }
}

TEST_F(OptionsTest, OnlyTheCommandsThatStartCreateTheDirectories) {
  for (const char* word : {"status", "stop", "kill", "help"}) {
    ASSERT_FALSE(parse({word}).error) << word;
    EXPECT_FALSE(fs.Has("/opt/app/var")) << word;
  }
  for (const char* word : {"start", "run", "restart"}) {
    // The tree is restored after each word; otherwise the directories made for "start" would still
    // be there and hide a "run" that makes none.
    MemoryFileSystem before = fs;
    ASSERT_FALSE(parse({word}).error) << word;
    EXPECT_EQ(fs.PermOf("/opt/app/var/run"), 0700u) << word;
    EXPECT_EQ(fs.PermOf("/opt/app/var/log"), 0700u) << word;
    // Only the directory is prepared; the pid file itself must not appear while options are
    // parsed.
    EXPECT_FALSE(fs.Has("/opt/app/var/run/launcher.pid")) << word;
    fs = before;
  }
}

// The data directory is taken from node.properties alone. A -D entry with the same key changes
// only what Java is told, so the launcher's own files stay under /srv/data while the property says
// /elsewhere.
TEST_F(OptionsTest, NodeDataDirMovesTheDataDirectoryButDashDDoesNot) {
  // Replaces the file from SetUp, which is why node.environment is missing from the expected
  // properties.
  fs.File("/opt/app/etc/node.properties", "node.id=a\nnode.data-dir=/srv/data\nextra=1\n");
  ParsedOptions p = parse({"-D", "node.id=b", "-D", "node.data-dir=/elsewhere", "run"});
  ASSERT_FALSE(p.error) << p.error.Text();
  const Options& o = p.options;
  EXPECT_EQ(o.DataDir, "/srv/data");
  EXPECT_EQ(o.PidFile, "/srv/data/var/run/launcher.pid");
  EXPECT_EQ(o.ServerLog, "/srv/data/var/log/server.log");
  // Both sources are merged by key: -D wins for node.id and node.data-dir, and "extra" comes
  // through from the file.
  EXPECT_EQ(systemProperties(o),
            (PropertyMap{{"node.id", "b"}, {"node.data-dir", "/elsewhere"}, {"extra", "1"}}));
  EXPECT_TRUE(fs.IsDirectory("/srv"));
  EXPECT_FALSE(fs.Has("/srv/data/etc"));
}

TEST_F(OptionsTest, OptionalFilesAndTheJvmDirectory) {
  fs.File("/opt/app/etc/secrets.toml").File("/opt/app/etc/log.properties");
  // With no -jvm-dir option, JAVA_HOME supplies the JVM directory, and it passes because bin/java
  // exists there.
  setenv("JAVA_HOME", "/opt/jdk", 1);
  ParsedOptions p = parse({"-node-config", "/opt/app/etc/node.properties", "run"});
  ASSERT_FALSE(p.error) << p.error.Text();
  EXPECT_EQ(p.options.SecretsConfigPath, "/opt/app/etc/secrets.toml");
  EXPECT_EQ(p.options.LogLevelFile, "/opt/app/etc/log.properties");
  EXPECT_EQ(p.options.JvmDir, "/opt/jdk");

  setenv("JAVA_HOME", "/nowhere", 1);
  // The option comes before JAVA_HOME, whose bad path then causes no error. A missing secrets file
  // is dropped silently even when named, unlike a missing log levels file, which is an error.
  p = parse({"-jvm-dir", "/opt/jdk", "-secrets-config", "/missing.toml", "run"});
  ASSERT_FALSE(p.error) << p.error.Text();
  EXPECT_EQ(p.options.JvmDir, "/opt/jdk");
  EXPECT_EQ(p.options.SecretsConfigPath, "");
}

TEST_F(OptionsTest, TheUsageEndsTheLauncherBeforeAnyResolution) {
  // No etc directory, no configuration: none of it is looked at.
  MemoryFileSystem empty;
  // The help option works on either side of the command word.
  for (const StringList& args : {StringList{"run", "-help"}, StringList{"-h", "start"}}) {
    ParsedOptions p = ParseOptions(empty, "/opt/app", args);
    EXPECT_EQ(p.outcome, ArgsOutcome::kHelpOption) << args[0];
    EXPECT_FALSE(p.error) << p.error.Text();
  }
  // The option is last and so has no value; this is reported as an option error, again without
  // needing any file of the installation.
  ParsedOptions bad = ParseOptions(empty, "/opt/app", {"status", "-pid-file"});
  EXPECT_EQ(bad.outcome, ArgsOutcome::kOptionError);
  EXPECT_EQ(bad.error.Text(), "flag needs an argument: -pid-file");
  EXPECT_FALSE(empty.Has("/opt/app/var"));
}

// The default node.properties may be missing, which leaves its path empty. A path given with
// -node-config must exist, as the table of failing steps below shows.
TEST_F(OptionsTest, WithoutNodeConfiguration) {
  MemoryFileSystem bare;
  bare.File("/opt/app/bin/launcher.properties", "main-class=M\n")
      .File("/opt/app/etc/config.properties")
      .File("/opt/app/etc/jvm.config");
  ParsedOptions p = ParseOptions(bare, "/opt/app", {"run"});
  ASSERT_FALSE(p.error) << p.error.Text();
  EXPECT_EQ(p.options.NodeConfigPath, "");
  EXPECT_TRUE(p.options.NodeConfig.empty());
  EXPECT_TRUE(p.options.SystemProperties.empty());
  EXPECT_TRUE(p.options.JvmConfig.empty());
}

// The value of one field in the verbose dump.
std::string dumped(const Options& o, std::string_view field) {
  // Finds the field by name at the start of each line, not by position, so the order of the dump
  // does not matter here.
  std::string dump = o.String();
  size_t at = 0;
  while (at < dump.size()) {
    // Each line of the dump ends with a newline, so the search finds one for as long as text is
    // left.
    size_t end = dump.find('\n', at);
    std::string_view line(dump.data() + at, end - at);
    size_t eq = line.find(" = ");
    // Short names are padded before the " = ", so for "PidFile         = " the name still has
    // trailing spaces, which the next step removes.
    std::string_view name = line.substr(0, eq);
    while (name.ends_with(' ')) name.remove_suffix(1);
    // Skips the three characters of " = "; an empty value gives an empty string. The copy is
    // needed because the view points into the local dump.
    if (name == field) return std::string(line.substr(eq + 3));
    at = end + 1;
  }
  // Differs from an empty value, so a misspelt field name in the table fails the check instead of
  // passing as a field left empty.
  return "<no such field>";
}

// Every step fails with its own message for the commands that may start
// Java. stop, kill and status fail only where a step decides their pid
// file; a step that only the Java launch needs leaves its field empty
// (`field`, when given) and resolution goes on to the same pid file.
TEST_F(OptionsTest, EachStepFailsWithItsOwnMessage) {
  // The cases break one step at a time, through an option, a changed file, or both. An empty
  // -etc-dir counts as not given, which is why the error of that case names the default
  // /opt/app/etc.
  struct Case {
    StringList options;
    // Null when the options alone cause the failure.
    std::function<void(MemoryFileSystem&)> prepare;
    const char* error;
    const char* javaOnlyField;  // empty for a step that stop, kill and status need too
  } cases[] = {
      {{"-etc-dir", "/nope"},
       nullptr,
       "etc directory is missing: could not find directory: /nope",
       ""},
      {{"-etc-dir", ""},
       [](MemoryFileSystem& f) { f.File("/opt/app/etc", "x"); },
       "etc directory is missing: could not find directory: /opt/app/etc",
       ""},
      {{},
       [](MemoryFileSystem& f) { f.Dir("/opt/app/bin/launcher.properties"); },
       "launcher config file is missing: could not find file: /opt/app/bin/launcher.properties",
       "LauncherConfigPath"},
      {{},
       [](MemoryFileSystem& f) { f.FailReads("/opt/app/bin/launcher.properties", EIO); },
       "could not read launcher config file: read /opt/app/bin/launcher.properties: "
       "input/output error",
       "LauncherConfig"},
      {{"-node-config", "/none"},
       nullptr,
       "node config file is missing: could not find file: /none",
       ""},
      {{},
       [](MemoryFileSystem& f) { f.File("/opt/app/etc/node.properties", "k=\\u12"); },
       "could not read node config file: malformed \\uxxxx encoding",
       ""},
      {{"-jvm-config", "/j"},
       nullptr,
       "JVM config file is missing: could not find file: /j",
       "JvmConfig"},
      {{},
       [](MemoryFileSystem& f) { f.FailReads("/opt/app/etc/jvm.config", EIO); },
       "JVM config file is missing: read /opt/app/etc/jvm.config: input/output error",
       "JvmConfig"},
      {{},
       [](MemoryFileSystem& f) { f.Dir("/opt/app/etc/config.properties"); },
       "config file is missing: could not find file: /opt/app/etc/config.properties",
       "ConfigPath"},
      {{"-log-levels-file", "/l"},
       nullptr,
       "log levels file is missing: could not find file: /l",
       "LogLevelFile"},
      {{"-jvm-dir", "/opt/app"},
       nullptr,
       "JVM installation path is invalid: path /opt/app is invalid: stat /opt/app/bin/java: no "
       "such file or directory",
       "JvmDir"},
      {{"-data-dir", "/ro"},
       [](MemoryFileSystem& f) { f.Dir("/ro", 0555); },
       "data dir is invalid: path /ro is invalid: permission denied",
       ""},
      {{"-pid-file", "/ro/run/x.pid"},
       [](MemoryFileSystem& f) { f.Dir("/ro", 0555); },
       "pid file is not writeable: path /ro/run/x.pid is invalid: mkdir /ro/run: permission "
       "denied",
       ""},
      {{"-launcher-log-file", "/ro/l.log"},
       [](MemoryFileSystem& f) { f.Dir("/ro", 0555); },
       "launcher log is not writeable: path /ro/l.log is invalid: permission denied",
       "LauncherLog"},
      {{"-server-log-file", "/ro/s.log"},
       [](MemoryFileSystem& f) { f.File("/ro/s.log", "", 0444); },
       "server log is not writeable: path /ro/s.log is invalid: permission denied",
       "ServerLog"},
      {{"-D", "log.levels-file=x"},
       nullptr,
       "provided system properties are invalid: cannot specify log levels using -D option (use "
       "--log-levels-file)",
       "SystemProperties"},
  };
  struct Command {
    const char* word;
    CommandCode code;
    // Also true for help, which creates no directories but must still report every failing step.
    bool launchesJava;
  } commands[] = {
      {"run", kRun, true},        {"start", kStart, true}, {"restart", kRestart, true},
      {"help", kHelp, true},      {"stop", kStop, false},  {"kill", kKill, false},
      {"status", kStatus, false},
  };
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      // Each pair of case and command gets its own copy, so neither the damage done by `prepare`
      // nor directories made by a starting command reach the next pair.
      MemoryFileSystem local = fs;
      // Calling an empty std::function would throw, so cases without a change are skipped.
      if (c.prepare) c.prepare(local);
      StringList args = c.options;
      // The command goes after the case's options; an option with a value has already taken it by
      // then.
      args.push_back(command.word);
      ParsedOptions p = ParseOptions(local, "/opt/app", args);
      SCOPED_TRACE(std::string(command.word) + ": " + c.error);
      // Fails for commands that resolve everything, and for the others too when the step has no
      // Java-only field.
      if (command.launchesJava || *c.javaOnlyField == '\0') {
        EXPECT_EQ(p.error.Text(), c.error);
        EXPECT_EQ(p.code, kNoCommand);
        // The dump is compared with that of default Options, so a half-resolved field would show
        // up by name.
        EXPECT_EQ(p.options.String(), Options().String()) << "nothing resolved is handed on";
        continue;
      }
      ASSERT_FALSE(p.error) << p.error.Text();
      EXPECT_EQ(p.code, command.code);
      // The pid file must be the same as in a healthy installation, so stop, kill and status still
      // find the process when, say, jvm.config cannot be read.
      EXPECT_EQ(p.options.PidFile, "/opt/app/var/run/launcher.pid");
      std::string value = dumped(p.options, c.javaOnlyField);
      // The -D list falls back to the node configuration's entries alone,
      // of which these commands read only the data directory's key.
      if (std::string_view(c.javaOnlyField) == "SystemProperties") {
        EXPECT_EQ(value, "map[]");
      } else {
        // The three forms are an empty path, an empty list and an empty map, as the dump prints
        // them.
        EXPECT_TRUE(value == "" || value == "[]" || value == "map[]") << value;
      }
    }
  }
  EXPECT_EQ(parse({"foo"}).error.Text(), "unknown command: foo");
}

// JAVA_HOME gets the same check as -jvm-dir: /opt/app has no bin/java, so the run fails rather
// than going on without it.
TEST_F(OptionsTest, JavaHomeIsOnlyATrailingCandidate) {
  setenv("JAVA_HOME", "/opt/app", 1);
  ParsedOptions p = parse({"run"});
  EXPECT_EQ(p.error.Text(),
            "JVM installation path is invalid: path /opt/app is invalid: stat "
            "/opt/app/bin/java: no such file or directory");
  // Set but empty counts as unset, so no check is made and no error follows.
  setenv("JAVA_HOME", "", 1);
  EXPECT_FALSE(parse({"run"}).error);
}

// Names are padded to 15 characters before " = ". Longer ones, such as SecretsConfigPath with 17,
// are neither cut nor padded, so their equals sign stands further right.
TEST(OptionsDumpTest, FieldOrderPaddingAndValues) {
  Options o;
  o.Verbose = true;
  o.InstallPath = "/opt/app";
  o.LauncherConfig = {{"main-class", "ServerMain"}};
  o.JvmConfig = {"-server", "-Xmx4G"};
  // Given out of order on purpose: the map is printed sorted by key, a before b, whereas the JVM
  // list keeps its given order.
  o.SystemProperties = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(o.String(),
            "Verbose         = true\n"
            "InstallPath     = /opt/app\n"
            "EtcDir          = \n"
            "ConfigPath      = \n"
            "DataDir         = \n"
            "SecretsConfigPath = \n"
            "PidFile         = \n"
            "LauncherConfigPath = \n"
            "NodeConfigPath  = \n"
            "LauncherLog     = \n"
            "ServerLog       = \n"
            "LogLevelFile    = \n"
            "JvmDir          = \n"
            "LauncherConfig  = map[main-class:ServerMain]\n"
            "NodeConfig      = map[]\n"
            "JvmConfig       = [-server -Xmx4G]\n"
            "JvmOptions      = []\n"
            "SystemProperties = map[a:1 b:2]\n");
}

}  // namespace
}  // namespace launcher
