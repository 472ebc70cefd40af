// SPDX-License-Identifier: Apache-2.0
#include "args/java_execution.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace launcher {
namespace {

using testing::ReadFile;

// Checks how launcher options become a java command line and environment, with a shell script
// standing in for java inside a temporary directory. The fixture lays out an install tree and
// fills options_; a test adjusts those options, builds a command, and compares the returned
// arguments, environment and printed text. The script appends its arguments to runs.log, so tests
// can also see which version queries were made during the build. Table-driven tests run their
// cases on one fixture, so options, script and files carry over from case to case unless the loop
// resets them.
const std::string kMain = "com.example.ServerMain";
const StringList kEnvironment = {"HOME=/home/app", "PATH=/usr/bin:/bin"};

// An empty entry at the start leaves no trace, because the separator depends on out still being
// empty: {"", "x"} gives "x", not " x". The expected verbose lines for versions 21 and 25
// therefore spell out that extra blank by hand.
std::string joinBlanks(const StringList& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Takes its list by value, so the caller's list keeps its order.
StringList sorted(StringList list) {
  std::sort(list.begin(), list.end());
  return list;
}

// The -D arguments have no defined order among themselves: the run of them
// just before the main class is sorted, so that lists compare as wholes.
StringList withSortedProperties(StringList args) {
  // A failed build returns no arguments, and end() - 1 below needs at least one element.
  if (args.size() < 2) return args;
  auto end = args.end() - 1;
  // The last argument is left out of the run even when it is empty or looks like an option, since
  // that position belongs to the main class.
  auto begin = end;
  while (begin != args.begin() && (begin - 1)->rfind("-D", 0) == 0) --begin;
  // For {"-agentpath:x", "-Dconfig=c", "-Da=1", main} the walk stops after -agentpath and the
  // result ends in -Da=1, -Dconfig=c, main. With no other argument in between, -D entries from
  // JvmOptions would be sorted into the same run.
  std::sort(begin, end);
  return args;
}

// Each test gets its own directory tree, options and script. SetUp leaves them in a state from
// which a foreground build succeeds, so a test needs to state only what it changes.
class JavaCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    install_ = dir_ + "/install";
    // The macro must expand to a string literal, as it is joined to "/bin/" at compile time.
    native_ = install_ + "/bin/" LAUNCHER_PLATFORM_DIRECTORY;
    java_ = dir_ + "/jdk/bin/java";
    std::filesystem::create_directories(install_ + "/lib");
    std::filesystem::create_directories(native_);
    // Version 21 has implicit options, which is why expected argument lists contain
    // -XX:+EnableDynamicAgentLoading even where a test is about something else.
    writeJava("openjdk version \"21.0.2\" 2024-01-16");

    options_.InstallPath = install_;
    // While this is set, java is found at bin/java beneath it. Tests that exercise the PATH search
    // clear it first.
    options_.JvmDir = dir_ + "/jdk";
    options_.ConfigPath = install_ + "/etc/config.properties";
    options_.ServerLog = dir_ + "/data/var/log/server.log";
    // A build fails without main-class, so tests that need further properties add them with
    // insert_or_assign instead of replacing the map.
    options_.LauncherConfig = {{"main-class", kMain}};
  }

  // Creates missing parent directories and returns the path, so a test can create a file and name
  // it in one expression.
  std::string touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  // A stand-in java: records each run's arguments, refuses options starting
  // with -XX:+Unknown as a real java refuses options it does not know, and
  // prints `banner` on standard error, followed by `tail`.
  void writeJava(const std::string& banner, const std::string& tail = "") {
    std::filesystem::create_directories(dir_ + "/jdk/bin");
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run. Opening it truncates an earlier script, while
    // runs.log keeps growing through >>. The banner lands inside single quotes and so must not
    // contain one.
    std::ofstream(java_) << "#!/bin/sh\n"
                         << "echo \"$*\" >> '" << dir_ << "/runs.log'\n"
                         << "for a in \"$@\"; do case \"$a\" in -XX:+Unknown*)\n"
                         << "  echo \"Unrecognized VM option '$a'\" >&2; exit 1;; esac; done\n"
                         << "echo '" << banner << "' >&2\n"
                         << tail << "\n";
    // A failed ASSERT returns from this function alone; the calling test carries on.
    ASSERT_EQ(chmod(java_.c_str(), 0755), 0);
  }

  // Passes an empty version query, so BuildJavaCommand has to run java itself. The empty default
  // for pathEnv means java is found through JvmDir unless a test supplies a search path.
  JavaCommand build(JavaMode mode = JavaMode::kForeground,
                    const StringList& environment = kEnvironment, const std::string& pathEnv = "") {
    printed_.clear();
    return BuildJavaCommand(options_, mode, {}, environment, pathEnv, &printed_);
  }

  // A stand-in java that never ends would otherwise hang the test run.
  testing::Watchdog watchdog_;
  testing::TempDir tmp_{"java-execution"};
  std::string dir_;
  std::string install_;
  // Directory where the agent library and the process name shim are looked up.
  std::string native_;
  std::string java_;
  Options options_;
  // Text printed during the latest build(), which clears it first so that loop cases do not see
  // each other's output.
  std::string printed_;
};

// Fixes the order of the argument groups: class path, JvmConfig, implicit options, JvmOptions,
// agent, system properties, main class.
TEST_F(JavaCommandTest, ArgumentOrder) {
  options_.JvmConfig = {"-server", "-Xmx1G", "-Dfrom.jvm.config=1"};
  options_.JvmOptions = {"-Xss2m", "-Dfrom.j=1"};
  options_.SystemProperties = {{"a", "1"}};
  options_.LauncherConfig.insert_or_assign("agent-name", "libagent.so");
  std::string agent = touch(native_ + "/libagent.so");

  JavaCommand command = build();
  ASSERT_FALSE(command.error) << command.error.Text();
  // The sorted run ends at -agentpath, so -Dfrom.jvm.config=1 and -Dfrom.j=1 are still checked at
  // their exact positions.
  EXPECT_EQ(
      withSortedProperties(command.Args),
      (StringList{java_, "-cp", install_ + "/lib/*", "-server", "-Xmx1G", "-Dfrom.jvm.config=1",
                  "-XX:+EnableDynamicAgentLoading", "-Xss2m", "-Dfrom.j=1", "-agentpath:" + agent,
                  "-Da=1", "-Dconfig=" + options_.ConfigPath, kMain}));
  EXPECT_EQ(sorted(command.Env), kEnvironment);
  EXPECT_EQ(printed_, "");
}

TEST_F(JavaCommandTest, FindsJavaAlongPath) {
  // With no JvmDir the search path decides. Its first directory does not exist, so the search has
  // to go on to the second.
  options_.JvmDir = "";
  JavaCommand command =
      build(JavaMode::kForeground, kEnvironment, "/nonexistent:" + dir_ + "/jdk/bin");
  ASSERT_FALSE(command.error) << command.error.Text();
  EXPECT_EQ(command.Args.front(), java_);
}

// Settles which value wins when a node property has the same name as one the launcher sets.
// ConfigPath replaces config in both modes, an existing levels file replaces log.levels-file, and
// daemon mode replaces log.output-file and log.enable-console.
TEST_F(JavaCommandTest, SystemProperties) {
  const std::string levels = touch(install_ + "/etc/log.properties");
  // This file is not created, yet the daemon case expects its path to be passed on: unlike the log
  // levels file, it need not exist.
  const std::string secrets = install_ + "/etc/secrets.toml";
  const std::string config = "-Dconfig=" + options_.ConfigPath;
  // In the foreground /y survives as the output file, and in daemon mode ServerLog takes its
  // place. The value /x is expected in no case.
  const PropertyMap node = {{"config", "/x"}, {"log.output-file", "/y"}, {"log.levels-file", "/z"}};
  struct Case {
    std::string name;
    PropertyMap properties;
    std::string logLevelFile;
    std::string secretsConfig;
    JavaMode mode;
    StringList expected;
  };
  for (const Case& c : {
           Case{"foreground",
                {{"a", "1"}},
                levels,
                "",
                JavaMode::kForeground,
                {"-Da=1", "-Dlog.levels-file=" + levels, config}},
           Case{"daemon",
                {{"a", "1"}},
                levels,
                secrets,
                JavaMode::kDaemon,
                {"-Da=1", "-Dlog.levels-file=" + levels, "-Dlog.output-file=" + options_.ServerLog,
                 "-Dlog.enable-console=false", config, "-DsecretsConfig=" + secrets}},
           Case{"node entries, foreground",
                node,
                "",
                "",
                JavaMode::kForeground,
                {config, "-Dlog.output-file=/y", "-Dlog.levels-file=/z"}},
           Case{"node entries, daemon",
                node,
                "",
                "",
                JavaMode::kDaemon,
                {config, "-Dlog.output-file=" + options_.ServerLog, "-Dlog.levels-file=/z",
                 "-Dlog.enable-console=false"}},
           Case{"node entries, log levels file",
                node,
                levels,
                "",
                JavaMode::kForeground,
                {config, "-Dlog.output-file=/y", "-Dlog.levels-file=" + levels}},
           // Only an existing log levels file is passed on.
           Case{"node entries, missing log levels file",
                node,
                install_ + "/etc/missing",
                "",
                JavaMode::kForeground,
                {config, "-Dlog.output-file=/y", "-Dlog.levels-file=/z"}},
           Case{"node secrets without a secrets file",
                {{"secretsConfig", "/s"}},
                "",
                "",
                JavaMode::kForeground,
                {config, "-DsecretsConfig=/s"}},
           Case{"console switch replaced in daemon mode",
                {{"log.enable-console", "true"}},
                "",
                "",
                JavaMode::kDaemon,
                {config, "-Dlog.output-file=" + options_.ServerLog, "-Dlog.enable-console=false"}},
           Case{"blanks and =",
                {{"k", "a b=d"}, {"e", ""}},
                "",
                "",
                JavaMode::kForeground,
                {"-Dk=a b=d", "-De=", config}},
       }) {
    // All three option fields are assigned in each round, so no value leaks from the case before.
    options_.SystemProperties = c.properties;
    options_.LogLevelFile = c.logLevelFile;
    options_.SecretsConfigPath = c.secretsConfig;
    JavaCommand command = build(c.mode);
    ASSERT_FALSE(command.error) << c.name << ": " << command.error.Text();
    StringList head = {java_, "-cp", install_ + "/lib/*", "-XX:+EnableDynamicAgentLoading"};
    StringList expected = head;
    // Sorting here matches withSortedProperties, so a case may list its properties in any order.
    for (const std::string& p : sorted(c.expected)) expected.push_back(p);
    expected.push_back(kMain);
    EXPECT_EQ(withSortedProperties(command.Args), expected) << c.name;
  }
}

// The version text printed by java selects the implicit options. "25-ea" counts as 25, but "21+35"
// gets none, and neither do versions without a row, such as 17 and 29.
TEST_F(JavaCommandTest, ImplicitOptionsFollowTheMajorVersion) {
  options_.Verbose = true;
  options_.JvmConfig = {"-Xmx1G"};
  options_.JvmOptions = {"-Xss2m"};
  // Also used for version 25, whose stored row has an extra empty first entry. That entry shows up
  // as a blank in the verbose line but is not passed as an argument.
  const StringList row26 = {"-XX:+EnableDynamicAgentLoading", "--add-modules=jdk.incubator.vector",
                            "--sun-misc-unsafe-memory-access=allow",
                            "--enable-native-access=ALL-UNNAMED", "-XX:+UseCompactObjectHeaders"};
  struct Case {
    std::string version;
    StringList implicit;
    std::string line;  // the verbose line, empty when none
  };
  for (const Case& c : {
           Case{"21.0.2",
                {"-XX:+EnableDynamicAgentLoading"},
                "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n"},
           Case{"25-ea", row26, "Implicit JVM 25 config: [ " + joinBlanks(row26) + "]\n"},
           Case{"26", row26, "Implicit JVM 26 config: [" + joinBlanks(row26) + "]\n"},
           Case{"17.0.9", {}, ""},
           Case{"1.8.0_381", {}, ""},
           Case{"21+35", {}, ""},
           Case{"29", {}, ""},
           // No major version at all: the launch goes on without implicit options.
           Case{"", {}, ""},
       }) {
    writeJava("openjdk version \"" + c.version + "\"");
    JavaCommand command = build();
    ASSERT_FALSE(command.error) << c.version << ": " << command.error.Text();
    StringList expected = {java_, "-cp", install_ + "/lib/*", "-Xmx1G"};
    // The implicit options sit between JvmConfig and JvmOptions, here between -Xmx1G and -Xss2m.
    expected.insert(expected.end(), c.implicit.begin(), c.implicit.end());
    expected.insert(expected.end(), {"-Xss2m", "-Dconfig=" + options_.ConfigPath, kMain});
    EXPECT_EQ(command.Args, expected) << c.version;
    // A prefix test: rfind with position 0 can match only at the start. When line is empty, the
    // output must open with the java command itself, which proves that no implicit line was
    // printed.
    EXPECT_EQ(printed_.rfind(c.line + java_ + " ", 0), 0u) << c.version << ": " << printed_;
  }
}

TEST_F(JavaCommandTest, RetriesTheVersionQueryWithoutTheJvmConfig) {
  // The script refuses the first option with exit status 1, which makes the query that includes
  // the JvmConfig fail.
  options_.JvmConfig = {"-XX:+UnknownOption", "-Xmx1G"};
  JavaCommand command = build();
  ASSERT_FALSE(command.error) << command.error.Text();
  // The script logs its arguments before refusing any, so the failed run is recorded too. The
  // second run carries -version alone.
  EXPECT_EQ(ReadFile(dir_ + "/runs.log"), "-XX:+UnknownOption -Xmx1G -version\n-version\n");
  // The launch itself still passes the options, followed by the implicit ones.
  EXPECT_EQ(command.Args, (StringList{java_, "-cp", install_ + "/lib/*", "-XX:+UnknownOption",
                                      "-Xmx1G", "-XX:+EnableDynamicAgentLoading",
                                      "-Dconfig=" + options_.ConfigPath, kMain}));
}

// Counterpart of the retry test: one log line means that the plain -version run happens only after
// a failure.
TEST_F(JavaCommandTest, ASuccessfulFirstQueryIsNotRepeated) {
  options_.JvmConfig = {"-Xmx1G"};
  ASSERT_FALSE(build().error);
  EXPECT_EQ(ReadFile(dir_ + "/runs.log"), "-Xmx1G -version\n");
}

// A query started early must be used as the first attempt, not run in addition to it. When it
// fails, the plain retry still follows, which gives two log lines in the second case.
TEST_F(JavaCommandTest, APrestartedQueryStandsForTheFirstOne) {
  const struct {
    StringList jvmConfig;
    std::string runs;
  } cases[] = {
      {{"-Xmx1G"}, "-Xmx1G -version\n"},
      {{"-XX:+UnknownOption"}, "-XX:+UnknownOption -version\n-version\n"},
  };
  for (const auto& c : cases) {
    // The script appends, so lines from the previous case would end the wait below at once and
    // spoil the final comparison.
    std::filesystem::remove(dir_ + "/runs.log");
    options_.JvmConfig = c.jvmConfig;
    VersionQuery query = PrestartJavaExecution(options_);
    // Once the early query has been seen, a second one would show as well.
    const std::string runs = dir_ + "/runs.log";
    // Polls once a millisecond, giving up after 10000 tries, or at least ten seconds.
    for (int i = 0; i < 10000 && ReadFile(runs).empty(); ++i) usleep(1000);
    ASSERT_FALSE(ReadFile(runs).empty()) << "the prestarted query never ran";
    // Called directly because build() would pass an empty query. The prestarted one is handed over
    // by move.
    JavaCommand command = BuildJavaCommand(options_, JavaMode::kForeground, std::move(query),
                                           kEnvironment, "", &printed_);
    ASSERT_FALSE(command.error) << command.error.Text();
    EXPECT_EQ(ReadFile(runs), c.runs);
  }
}

// Besides the messages, some cases break two things at once to fix the order of the checks: java,
// then its version, then main-class, then the agent.
TEST_F(JavaCommandTest, Failures) {
  const Options base = options_;
  const std::string agent = native_ + "/libagent.so";
  struct Case {
    std::string name;
    // Runs after options and script have been reset, and changes the fixture through captured
    // references.
    std::function<void()> arrange;
    std::string error;
  };
  for (const Case& c : {
           Case{"no java",
                [&] {
                  options_.JvmDir = "";
                  // main-class is missing as well, yet the missing java must be what gets
                  // reported.
                  options_.LauncherConfig = {};
                },
                "java is not installed"},
           Case{"version printed, then exit 1",
                [&] { writeJava("openjdk version \"21\"", "exit 1"); },
                "could not exec java to determine jvm version: exit status 1"},
           // The first run fails with exit status 1; the second run's error counts.
           Case{"both runs fail",
                [&] {
                  options_.JvmConfig = {"-XX:+UnknownOption"};
                  writeJava("openjdk version \"21\"", "exit 3");
                },
                "could not exec java to determine jvm version: exit status 3"},
           Case{"no version in the output",
                [&] {
                  // The message quotes the output as received, including the newline that echo
                  // adds.
                  writeJava("Error: no version");
                  options_.LauncherConfig = {};
                },
                "unrecognized java version output: Error: no version\n"},
           Case{"main class absent",
                [&] {
                  // The agent file does not exist either, so this case shows that main-class is
                  // checked before the agent.
                  options_.LauncherConfig = {{"agent-name", "libagent.so"}};
                },
                "launcher config is missing 'main-class' property"},
           Case{"agent missing",
                [&] { options_.LauncherConfig.insert_or_assign("agent-name", "libagent.so"); },
                "agent does not exist at location " + agent},
       }) {
    // Cases overwrite options and script, so both are restored before arrange() makes its change.
    options_ = base;
    writeJava("openjdk version \"21.0.2\"");
    c.arrange();
    JavaCommand command = build();
    EXPECT_EQ(command.error.Text(), c.error) << c.name;
    // A failed build must not hand back a partly filled command.
    EXPECT_TRUE(command.Args.empty()) << c.name;
    EXPECT_TRUE(command.Env.empty()) << c.name;
    EXPECT_EQ(printed_, "") << c.name;
  }
}

TEST_F(JavaCommandTest, VerboseLinesBeforeAFailureAreKept) {
  options_.Verbose = true;
  options_.LauncherConfig.insert_or_assign("agent-name", "libagent.so");
  // A shim line in the output would mean that the build went on to the environment after the agent
  // had failed.
  options_.LauncherConfig.insert_or_assign("process-name", "myserver");
  JavaCommand command = build();
  ASSERT_TRUE(command.error);
  const std::string agent = native_ + "/libagent.so";
  // The agent path is printed before the file is found to be missing, so the line appears although
  // the build fails.
  EXPECT_EQ(printed_, "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\nAgent path: " +
                          agent + "\n");
}

// The agent name is resolved relative to native_. From there "../../lib" climbs to install_ and
// reaches the lib directory made by SetUp, so no file has to be created for it.
TEST_F(JavaCommandTest, Agent) {
  struct Case {
    std::string agentName;
    std::string file;      // created when non-empty
    std::string argument;  // empty: no agent argument
  };
  for (const Case& c : {
           Case{"libagent.so", native_ + "/libagent.so", "-agentpath:" + native_ + "/libagent.so"},
           // Joining cleans the path; any existing entry passes, a directory too.
           Case{"../../lib", "", "-agentpath:" + install_ + "/lib"},
           Case{"", "", ""},
       }) {
    if (!c.file.empty()) touch(c.file);
    options_.LauncherConfig.insert_or_assign("agent-name", c.agentName);
    JavaCommand command = build();
    ASSERT_FALSE(command.error) << c.agentName << ": " << command.error.Text();
    StringList expected = {java_, "-cp", install_ + "/lib/*", "-XX:+EnableDynamicAgentLoading"};
    // An empty agent name is treated like an absent one and adds no argument, not even a bare
    // -agentpath.
    if (!c.argument.empty()) expected.push_back(c.argument);
    expected.insert(expected.end(), {"-Dconfig=" + options_.ConfigPath, kMain});
    EXPECT_EQ(command.Args, expected) << c.agentName;
  }
}

// An absent main-class is an error, but a present and empty one is accepted and passed through.
TEST_F(JavaCommandTest, MainClassWithAnEmptyValueIsAnEmptyLastArgument) {
  options_.LauncherConfig.insert_or_assign("main-class", "");
  JavaCommand command = build();
  ASSERT_FALSE(command.error) << command.error.Text();
  EXPECT_EQ(command.Args.back(), "");
  EXPECT_EQ(command.Args[command.Args.size() - 2], "-Dconfig=" + options_.ConfigPath);
}

TEST_F(JavaCommandTest, InheritedEnvironment) {
  // The first occurrence of a name wins; later "=" belong to the value; an
  // entry without "=" has no name and is dropped.
  JavaCommand command =
      build(JavaMode::kForeground, {"A=1", "B=x=y", "A=2", "NOEQUALS", "C=", "B=z"});
  ASSERT_FALSE(command.error) << command.error.Text();
  // "C=" stays as a variable with an empty value, while NOEQUALS disappears. The result is sorted
  // because the order of Env is not part of what is tested.
  EXPECT_EQ(sorted(command.Env), (StringList{"A=1", "B=x=y", "C="}));
}

// The shim is appended to LD_PRELOAD after a colon, even when there is no earlier value, which
// gives ":" plus the path. PROCNAME replaces an inherited value.
TEST_F(JavaCommandTest, ProcessNameShim) {
  const std::string shim = native_ + "/libprocname.so";
  const std::string missingLine = "procname shim does not exist at location " + shim + "\n";
  struct Case {
    std::string name;
    std::string processName;
    bool shimPresent;
    StringList environment;
    // Must be written in sorted order, since the loop sorts only the actual environment.
    StringList expected;
    std::string printed;
  };
  for (const Case& c : {
           Case{"LD_PRELOAD unset",
                "myserver",
                true,
                {"HOME=/h"},
                {"HOME=/h", "LD_PRELOAD=:" + shim, "PROCNAME=myserver"},
                ""},
           Case{"LD_PRELOAD set",
                "myserver",
                true,
                {"LD_PRELOAD=/lib/a.so", "PROCNAME=old"},
                {"LD_PRELOAD=/lib/a.so:" + shim, "PROCNAME=myserver"},
                ""},
           Case{"LD_PRELOAD empty",
                "myserver",
                true,
                {"LD_PRELOAD="},
                {"LD_PRELOAD=:" + shim, "PROCNAME=myserver"},
                ""},
           Case{"shim missing",
                "myserver",
                false,
                {"LD_PRELOAD=/lib/a.so", "PROCNAME=old"},
                {"LD_PRELOAD=/lib/a.so", "PROCNAME=old"},
                missingLine},
           Case{
               "no process name", "", true, {"LD_PRELOAD=/lib/a.so"}, {"LD_PRELOAD=/lib/a.so"}, ""},
       }) {
    if (c.shimPresent) {
      touch(shim);
    } else {
      // Earlier cases have created the shim, so it has to be removed. Removing a file that is not
      // there is no error.
      std::filesystem::remove(shim);
    }
    options_.LauncherConfig.insert_or_assign("process-name", c.processName);
    JavaCommand command = build(JavaMode::kForeground, c.environment);
    // Unlike a missing agent, a missing shim does not stop the launch; the environment stays as
    // inherited and a message is printed without Verbose.
    ASSERT_FALSE(command.error) << c.name << ": " << command.error.Text();
    EXPECT_EQ(sorted(command.Env), c.expected) << c.name;
    EXPECT_EQ(printed_, c.printed) << c.name;
  }
}

TEST_F(JavaCommandTest, VerboseReport) {
  options_.Verbose = true;
  options_.LauncherConfig.insert_or_assign("agent-name", "libagent.so");
  options_.LauncherConfig.insert_or_assign("process-name", "myserver");
  const std::string agent = touch(native_ + "/libagent.so");
  const std::string shim = touch(native_ + "/libprocname.so");
  JavaCommand command = build();
  ASSERT_FALSE(command.error) << command.error.Text();
  std::string expected = "Implicit JVM 21 config: [ -XX:+EnableDynamicAgentLoading]\n";
  expected += "Agent path: " + agent + "\n";
  // Built from the returned lists themselves, so the report must show them in their actual order,
  // whatever that is. The environment's content is checked separately below.
  expected += joinBlanks(command.Args) + "\n";
  expected += "Procname shim: " + shim + "\n";
  expected += "Environment: " + joinBlanks(command.Env) + "\n";
  EXPECT_EQ(printed_, expected);
  EXPECT_EQ(sorted(command.Env), (StringList{"HOME=/home/app", "LD_PRELOAD=:" + shim,
                                             "PATH=/usr/bin:/bin", "PROCNAME=myserver"}));
}

// Covers the wrapper that takes PATH and the inherited variables from the process and prints to
// standard output.
TEST_F(JavaCommandTest, JavaExecutionUsesTheProcessEnvironment) {
  const char* oldPath = getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string savedPath = oldPath ? oldPath : "";
  ASSERT_EQ(setenv("PATH", (dir_ + "/jdk/bin").c_str(), 1), 0);
  ASSERT_EQ(setenv("JAVA_EXECUTION_TEST", "a=b", 1), 0);
  options_.JvmDir = "";
  // No shim file exists, so the build prints a message that the capture can pick up.
  options_.LauncherConfig.insert_or_assign("process-name", "myserver");

  ::testing::internal::CaptureStdout();
  JavaCommand command = JavaExecution(options_, JavaMode::kDaemon);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The environment is restored before the assertions, because a failing ASSERT leaves the test at
  // once and later tests would run with the altered PATH. An unset PATH is restored as unset, not
  // as empty.
  if (oldPath) {
    setenv("PATH", savedPath.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  unsetenv("JAVA_EXECUTION_TEST");

  ASSERT_FALSE(command.error) << command.error.Text();
  EXPECT_EQ(command.Args.front(), java_);
  EXPECT_NE(std::find(command.Args.begin(), command.Args.end(), "-Dlog.enable-console=false"),
            command.Args.end());
  EXPECT_NE(std::find(command.Env.begin(), command.Env.end(), "JAVA_EXECUTION_TEST=a=b"),
            command.Env.end());
  EXPECT_EQ(out, "procname shim does not exist at location " + native_ + "/libprocname.so\n");
}

}  // namespace
}  // namespace launcher
