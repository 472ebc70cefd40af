// SPDX-License-Identifier: Apache-2.0
#include "args/java_discovery.h"
#include "support/emulation.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace launcher {
namespace {

// Checks the steps from finding a java to knowing its version: FindJava picks the program,
// DetectJvmVersion runs it with -version, ExtractJvmVersion takes the quoted text from its output
// and GetMajorJavaVersion cuts that down to the first field. The parsing tests work on plain
// strings, while the others run against shell scripts and directories that TempDirTest sets up.
// PrestartJvmVersion starts the query early and hands back a VersionQuery that owns the child
// process, so the last tests also count the children left over.
TEST(ExtractJvmVersionTest, FindsTheVersionAndItsMajor) {
  struct Case {
    std::string output;
    std::string version;
    std::string major;
  };
  for (const Case& c : {
           Case{"openjdk version \"21.0.2\" 2024-01-16\n"
                "OpenJDK Runtime Environment (build 21.0.2+13-58)\n"
                "OpenJDK 64-Bit Server VM (build 21.0.2+13-58, mixed mode, sharing)\n",
                "21.0.2", "21"},
           Case{"java version \"1.8.0_381\"\nJava(TM) SE Runtime Environment\n", "1.8.0_381", "1"},
           Case{"openjdk version \"22-ea\" 2024-03-19\n", "22-ea", "22"},
           Case{"openjdk version \"21+35\"", "21+35", "21+35"},
           Case{"version \".25\"", ".25", "25"},
           // The text runs to the last quote of the line, quotes in between kept.
           Case{"version \"25\" \"x\"\nversion \"17\"\n", "25\" \"x", "25\" \"x"},
           // A carriage return is an ordinary character, a line feed ends the line.
           Case{"openjdk version \"21\r0\" 2024\r\nnext \"line\"\n", "21\r0", "21\r0"},
           Case{"openjdk version \"21.0.2\" 2024\r\n", "21.0.2", "21"},
           // A marker without a closing quote on its line gives way to a later one.
           Case{"Picked up version \"x\ny\"\nopenjdk version \"17.0.9\"\n", "17.0.9", "17"},
           Case{"version \"version \"11\"", "version \"11", "version \"11"},
           Case{"warning: something\nopenjdk version \"26\" 2026-03-17\n", "26", "26"},
           // No field at all: no major version.
           Case{"openjdk version \"\"\n", "", ""},
           Case{"openjdk version \".-.\"\n", ".-.", ""},
       }) {
    auto got = ExtractJvmVersion(c.output);
    // An ASSERT, because the value means nothing once there is an error.
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_EQ(got.value, c.version) << c.output;
    // The major comes from the extracted text, not from the raw output: "1.8.0_381" gives "1", and
    // "21+35" stays whole because a plus sign separates nothing.
    EXPECT_EQ(GetMajorJavaVersion(got.value), c.major) << c.output;
  }
}

TEST(ExtractJvmVersionTest, RejectsOutputWithoutAQuotedVersion) {
  // Near misses of the marker, which is the lower-case word, exactly one space and a quote. The
  // closing quote must stand on the same line, so the one after the line feed in the second text
  // does not count.
  for (const std::string output : {
           "openjdk version \"21.0.2\n",
           "openjdk version \"21.0.2\n\"\n",
           "line one\nopenjdk version \"21",
           "openjdk Version \"21\"",
           "openjdk version\"21\"",
           "openjdk version  \"21\"",
           "Error: Could not create the Java Virtual Machine.\n",
           "",
       }) {
    auto got = ExtractJvmVersion(output);
    // The message carries the output whole, line feeds included, so even an empty output leaves
    // the prefix with its trailing space.
    EXPECT_EQ(got.error.Text(), "unrecognized java version output: " + output);
  }
}

// Empty fields are skipped, so "--17..0" gives "17", and "..--" has no field to give. Underscore
// and plus belong to a field: "1_2+3.4" gives "1_2+3".
TEST(GetMajorJavaVersionTest, FirstFieldBetweenDotsAndDashes) {
  struct Case {
    std::string version;
    std::string major;
  };
  for (const Case& c :
       {Case{"17.0.9", "17"}, Case{"--17..0", "17"}, Case{"17-", "17"}, Case{"1_2+3.4", "1_2+3"},
        Case{"ea", "ea"}, Case{"..--", ""}, Case{"", ""}}) {
    EXPECT_EQ(GetMajorJavaVersion(c.version), c.major) << c.version;
  }
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    cwd_ = std::filesystem::current_path();
  }
  // The working directory is shared by the whole process, so a test that calls chdir would
  // otherwise pass it on to the next one.
  void TearDown() override { std::filesystem::current_path(cwd_); }

  // Writes a file below the test's directory, making parent directories as needed and replacing
  // earlier content, and returns its absolute path.
  std::string write(const std::string& relative, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is closed at the end of this statement. That matters for scripts, since
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << content;
    // An explicit chmod gives exactly the requested mode, whatever the umask is.
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  // A stand-in java that never ends would otherwise hang the test run.
  testing::Watchdog watchdog_;
  testing::TempDir tmp_{"discovery"};
  std::string dir_;
  std::filesystem::path cwd_;
};

using FindJavaTest = TempDirTest;

TEST_F(FindJavaTest, JvmDirIsTakenWithoutLooking) {
  // No java is created in the search path given here, so falling back to a search would end in an
  // error.
  auto got = FindJava("/opt/jdk", dir_ + "/exec");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.value, "/opt/jdk/bin/java");
}

TEST_F(FindJavaTest, SearchesPath) {
  const std::string script = "#!/bin/sh\n";
  // Each directory holds a different kind of candidate: a file without execute permission, two
  // executables, a directory named java, a working link and a dangling one. Only the executables
  // and the working link may be chosen.
  write("plain/java", script, 0644);
  write("exec/java", script, 0755);
  write("other/java", script, 0750);
  std::filesystem::create_directories(dir_ + "/dir/java");
  std::filesystem::create_directories(dir_ + "/empty");
  std::filesystem::create_directories(dir_ + "/link");
  std::filesystem::create_symlink(dir_ + "/exec/java", dir_ + "/link/java");
  std::filesystem::create_directories(dir_ + "/dangling");
  std::filesystem::create_symlink(dir_ + "/missing", dir_ + "/dangling/java");
  // Empty pieces of the path resolve to this directory, which keeps them from finding a java by
  // chance.
  ASSERT_EQ(chdir((dir_ + "/empty").c_str()), 0);

  const std::string d = dir_;
  struct Case {
    std::string path;
    std::string java;  // empty: "java is not installed"
  };
  for (const Case& c : {
           Case{d + "/exec", d + "/exec/java"},
           Case{d + "/missing:" + d + "/exec", d + "/exec/java"},
           Case{d + "/plain:" + d + "/other", d + "/other/java"},
           Case{d + "/dir:" + d + "/exec", d + "/exec/java"},
           Case{d + "/dangling:" + d + "/link", d + "/link/java"},
           Case{d + "/other:" + d + "/exec", d + "/other/java"},
           Case{d + "/./exec/", d + "/exec/java"},
           Case{d + "/plain/../exec", d + "/exec/java"},
           // Empty pieces stand for the working directory, which has no java here.
           Case{":" + d + "/exec", d + "/exec/java"},
           Case{d + "/plain::" + d + "/exec:", d + "/exec/java"},
           Case{"", ""},
           Case{":", ""},
           Case{d + "/plain:" + d + "/dir:" + d + "/missing", ""},
           Case{d + "/plain/java", ""},
       }) {
    // The first usable candidate wins, so other before exec gives other/java. The result is a
    // cleaned path: "/./exec/" comes back as "/exec/java". A piece naming a file, such as
    // plain/java, yields nothing.
    auto got = FindJava("", c.path);
    if (c.java.empty()) {
      EXPECT_EQ(got.error.Text(), "java is not installed") << c.path;
    } else {
      EXPECT_FALSE(got.error) << c.path << ": " << got.error.Text();
      EXPECT_EQ(got.value, c.java) << c.path;
    }
  }
}

TEST_F(FindJavaTest, AJavaFoundThroughARelativePieceEndsTheSearch) {
  write("cwd/java", "#!/bin/sh\n", 0755);
  write("exec/java", "#!/bin/sh\n", 0755);
  struct Case {
    std::string cwd;
    std::string path;
  };
  // Each time a later piece holds an executable java with an absolute path.
  for (const Case& c : {Case{"cwd", ":" + dir_ + "/exec"}, Case{"cwd", ".:" + dir_ + "/exec"},
                        Case{"", "cwd:" + dir_ + "/exec"}, Case{"", "./cwd:" + dir_ + "/exec"}}) {
    // Built from the absolute dir_, so no case depends on where the one before it went. An empty
    // cwd means dir_ itself, from which the piece "cwd" leads to the java in dir_/cwd.
    ASSERT_EQ(chdir((dir_ + "/" + c.cwd).c_str()), 0);
    auto got = FindJava("", c.path);
    EXPECT_EQ(got.error.Text(), "java is not installed") << c.cwd << " " << c.path;
  }
}

using DetectJvmVersionTest = TempDirTest;

TEST_F(DetectJvmVersionTest, RunsJavaWithTheOptionsThenVersion) {
  std::string log = dir_ + "/args.log";
  std::string script = "#!/bin/sh\n";
  // One argument per line, so "-Dk=a b" on a single line proves that it was passed whole and not
  // split at the space.
  script += "printf '%s\\n' \"$0\" \"$@\" > '" + log + "'\n";
  script += "echo 'openjdk version \"21.0.2\" 2024-01-16' >&2\n";
  script += "echo 'OpenJDK Runtime Environment'\n";
  std::string java = write("bin/java", script, 0755);
  auto got = DetectJvmVersion(java, {"-Xmx1G", "-Dk=a b"});
  EXPECT_FALSE(got.error) << got.error.Text();
  EXPECT_EQ(got.value, "21.0.2");
  std::ifstream in(log);
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_EQ(recorded.str(), java + "\n-Xmx1G\n-Dk=a b\n-version\n");
}

TEST_F(DetectJvmVersionTest, Failures) {
  std::string missing = dir_ + "/bin/missing";
  struct Case {
    std::string script;  // empty: the java does not exist
    std::string error;
  };
  // The first two scripts print a valid version and are still errors, so a bad end outweighs good
  // output. The last one ends with status 0 and fails only in the parsing.
  for (const Case& c : {
           Case{"echo 'openjdk version \"21\"' >&2; exit 1",
                "could not exec java to determine jvm version: exit status 1"},
           Case{"echo 'openjdk version \"21\"' >&2; kill -KILL $$",
                "could not exec java to determine jvm version: signal: killed"},
           Case{"", "could not exec java to determine jvm version: fork/exec " + missing +
                        ": no such file or directory"},
           Case{"echo 'Unrecognized option: -version' >&2",
                "unrecognized java version output: Unrecognized option: -version\n"},
       }) {
    // Under QEMU only the case of the absent java is passed over here; the skip after the loop
    // then marks the test as skipped once the other cases have run.
    if (c.script.empty() && launcher::testing::UnderQemu()) continue;
    std::string java =
        c.script.empty() ? missing : write("bin/java", "#!/bin/sh\n" + c.script, 0755);
    auto got = DetectJvmVersion(java, {});
    EXPECT_EQ(got.error.Text(), c.error) << c.script;
    EXPECT_EQ(got.value, "") << c.script;
  }
  // The java that does not exist, after the others.
  LAUNCHER_SKIP_UNDER_QEMU(launcher::testing::qemu::kSpawnExecFailure);
}

TEST_F(DetectJvmVersionTest, KeepsThePlatformReportAsTheCause) {
  std::string java = write("bin/java", "#!/bin/sh\nexit 3\n", 0755);
  auto got = DetectJvmVersion(java, {});
  // The outer message has a prefix about determining the version; the cause is the bare exit
  // report beneath it.
  EXPECT_EQ(got.error.Cause().Text(), "exit status 3");
}

TEST_F(DetectJvmVersionTest, APrestartedQueryIsCollectedOnceAndNeverLeftBehind) {
  // Each call of this java appends its arguments to the log.
  std::string log = dir_ + "/calls.log";
  std::string script = "#!/bin/sh\n";
  // "$*" joins the arguments into one line, so the number of lines in the log is the number of
  // times java ran.
  script += "echo \"$*\" >> '" + log + "'\n";
  script += "echo 'openjdk version \"17.0.15\" 2025-04-15' >&2\n";
  std::string java = write("bin/java", script, 0755);
  auto calls = [&] {
    std::ifstream in(log);
    std::stringstream recorded;
    recorded << in.rdbuf();
    return recorded.str();
  };

  // Asked as it was started: the prestarted answer is the one collected.
  auto got = DetectJvmVersion(java, {"-Xmx1G"}, PrestartJvmVersion(java, {"-Xmx1G"}));
  EXPECT_EQ(got.value, "17.0.15") << got.error.Text();
  // A single line shows that the answer came from the early run and java was not started again.
  EXPECT_EQ(calls(), "-Xmx1G -version\n");

  // Asked otherwise: the early query is reaped and the question asked anew.
  std::remove(log.c_str());
  got = DetectJvmVersion(java, {}, PrestartJvmVersion(java, {"-Xmx1G"}));
  EXPECT_EQ(got.value, "17.0.15") << got.error.Text();
  // The first line is from the early query, the second from the new one, whose empty option list
  // leaves just -version.
  EXPECT_EQ(calls(), "-Xmx1G -version\n-version\n");
  // With WNOHANG, waitpid returns 0 for a child still running and a pid for one that ended without
  // being reaped. Only -1 with ECHILD means that no child is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  EXPECT_EQ(errno, ECHILD);

  // A java that cannot be started fails as it would have without the start.
  LAUNCHER_SKIP_UNDER_QEMU(launcher::testing::qemu::kSpawnExecFailure);
  got = DetectJvmVersion(dir_ + "/bin/missing", {}, PrestartJvmVersion(dir_ + "/bin/missing", {}));
  EXPECT_EQ(got.error.Text(), "could not exec java to determine jvm version: fork/exec " + dir_ +
                                  "/bin/missing: no such file or directory");
}

TEST_F(DetectJvmVersionTest, APrestartedQueryThatGoesUnusedIsKilledAndReaped) {
  // A java that would answer only after the test's time limit.
  std::string java = write("bin/java", "#!/bin/sh\nexec sleep 600\n", 0755);
  {
    VersionQuery query = PrestartJvmVersion(java, {});
    // No options were passed, so whatever Args holds was put there by PrestartJvmVersion.
    ASSERT_FALSE(query.Args.empty());
    // The child now belongs to moved alone. Both objects are destroyed at the end of the block,
    // moved first, and the emptied query must then leave the child alone.
    VersionQuery moved = std::move(query);
    // The query's child is the only one this test has made, and it runs.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), 0) << "the query has already ended";
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace launcher
