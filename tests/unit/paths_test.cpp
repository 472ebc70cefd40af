// SPDX-License-Identifier: Apache-2.0
#include "args/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "properties/properties.h"
#include "support/memory_file_system.h"
#include "sys/working_dir.h"

namespace launcher {
namespace {

using testing::MemoryFileSystem;

// Pins how a list of candidate paths becomes one path: the first non-empty candidate is taken,
// made absolute and checked, and later candidates do not stand in for it when it fails. Resolve
// takes the check as an argument, and many tests pass recordingCheck, which logs to file-level
// state that the fixture resets. ResolveFile and ResolvePath replace the check's reason with a
// short message, while the reading and opening variants build on the same choice of file.
std::string cwd() {
  auto [wd, err] = path::Getwd();
  EXPECT_FALSE(err) << err.Text();
  return wd;
}

// A check that notes every path it is asked about and gives a set answer.
StringList checked;
// Shared state, because the check is passed as a plain function; a test sets it before calling
// Resolve.
Error checkAnswer;
Error recordingCheck(const FileSystem&, const std::string& path) {
  checked.push_back(path);
  return checkAnswer;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both globals outlive a test, so leftovers from the previous one must go before the next
    // starts.
    checked.clear();
    checkAnswer = Error();
    // Relative candidates are resolved against the real working directory, so conf has to exist
    // under that path in memory.
    fs.Dir("/opt/app/etc").File("/opt/app/etc/config.properties").Dir(cwd() + "/conf");
  }
  MemoryFileSystem fs;
};

// The failure names the first non-empty candidate as the caller spelt it,
// blanks included; with none it says "n/a".
TEST(FirstNonEmptyTest, SkipsOnlyEmptyStrings) {
  MemoryFileSystem fs;
  auto shown = [&fs](const StringList& candidates) {
    // The filesystem has no files, so the lookup fails and its message reveals which candidate was
    // picked.
    std::string text = ResolveFile(fs, candidates).error.Text();
    const std::string prefix = "could not find file: ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : "unexpected: " + text;
  };
  EXPECT_EQ(shown({}), "n/a");
  EXPECT_EQ(shown({"", ""}), "n/a");
  // A single blank is not empty, so it wins over "b" and is shown untrimmed.
  EXPECT_EQ(shown({"", " ", "b"}), " ");
  EXPECT_EQ(shown({"", "a/../b", "c"}), "a/../b");
}

TEST_F(ResolveTest, ChecksOnlyTheFirstNonEmptyCandidateMadeAbsolute) {
  struct Case {
    StringList candidates;
    std::string want;
  };
  const Case cases[] = {
      {{"", "/opt/app/etc"}, "/opt/app/etc"},
      {{"/opt//app/./etc/", "/elsewhere"}, "/opt/app/etc"},
      {{"", "conf", "/opt/app/etc"}, cwd() + "/conf"},
      {{"conf/../x/"}, cwd() + "/x"},
  };
  for (const Case& c : cases) {
    // Each case needs an empty log, as recordingCheck appends to it.
    checked.clear();
    auto [resolved, err] = Resolve(fs, recordingCheck, c.candidates);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(resolved, c.want);
    // Equality with a one-element list shows both that the check ran once and that it saw the
    // cleaned absolute path, e.g. "conf/../x/" as x under the working directory.
    EXPECT_EQ(checked, StringList{c.want});
  }
}

TEST_F(ResolveTest, ABadFirstCandidateIsNotReplacedByALaterOne) {
  auto [resolved, err] = Resolve(fs, DirExists, {"/nonexistent", "/opt/app/etc"});
  EXPECT_EQ(resolved, "");
  EXPECT_EQ(err.Text(),
            "path /nonexistent is invalid: stat /nonexistent: no such file or directory");
  // The check's own error stays reachable as the cause, so callers can still test its errno.
  EXPECT_EQ(err.Cause().SysErrno(), ENOENT);

  checkAnswer = ErrPermission();
  Error reason = Resolve(fs, recordingCheck, {"", "data", "/opt/app"}).error;
  EXPECT_EQ(reason.Text(), "path " + cwd() + "/data is invalid: permission denied");
  EXPECT_TRUE(reason.Is(ErrPermission()));
  EXPECT_EQ(checked, StringList{cwd() + "/data"});
}

TEST_F(ResolveTest, WithoutANonEmptyCandidateListsThemAll) {
  // The message joins the candidates with ", ", so three empty ones leave two separators, and none
  // at all reads the same as one empty one.
  const std::pair<StringList, std::string> cases[] = {
      {{}, "no search path matches: "},
      {{""}, "no search path matches: "},
      {{"", ""}, "no search path matches: , "},
      {{"", "", ""}, "no search path matches: , , "},
  };
  for (const auto& [candidates, want] : cases) {
    EXPECT_EQ(Resolve(fs, recordingCheck, candidates).error.Text(), want);
  }
  // With no candidate to look at, the check must not be called.
  EXPECT_TRUE(checked.empty());
}

TEST_F(ResolveTest, AMissingWorkingDirectoryFailsARelativeCandidateUnchanged) {
  const char* base = std::getenv("LAUNCHER_TEST_TMP");
  const std::string tmpRoot = base != nullptr && *base != '\0' ? base : "/tmp";
  std::filesystem::create_directories(tmpRoot);
  // mkdtemp replaces the X's in place, so the template has to be a writable string.
  std::string dir = tmpRoot + "/paths-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // Not fatal, because returning here would leave later tests in the temporary directory.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
  // Results are gathered first and judged after fchdir, so a failed expectation cannot keep the
  // process in the removed directory.
  Error getwd = path::Getwd().error;
  auto relative = Resolve(fs, recordingCheck, {"", "conf"});
  auto absolute = Resolve(fs, recordingCheck, {"/opt/app/etc"});
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);

  ASSERT_TRUE(getwd);
  // The getcwd error comes through bare, without the "path ... is invalid" wrapping that a failed
  // check gets.
  EXPECT_EQ(relative.error.Text(), getwd.Text());
  EXPECT_EQ(relative.error.SysErrno(), ENOENT);
  EXPECT_FALSE(absolute.error) << absolute.error.Text();
  // The relative candidate failed before its check, so the log holds the absolute one alone.
  EXPECT_EQ(checked, StringList{"/opt/app/etc"});
}

TEST_F(ResolveTest, ResolveFileAndResolvePathNameTheCandidateAsPassed) {
  struct Case {
    bool file;  // ResolveFile, else ResolvePath
    StringList candidates;
    std::string want;  // the resolved path, or the error text
  };
  const Case cases[] = {
      {true, {"", "/opt/app/etc/config.properties"}, "/opt/app/etc/config.properties"},
      {true, {}, "could not find file: n/a"},
      {true, {"", ""}, "could not find file: n/a"},
      {true,
       {"conf/x.properties", "/opt/app/etc/config.properties"},
       "could not find file: conf/x.properties"},
      {true,
       {"", "/opt//app/etc", "/opt/app/etc/config.properties"},
       "could not find file: /opt//app/etc"},
      {false, {"conf"}, cwd() + "/conf"},
      {false, {"", ""}, "could not find directory: n/a"},
      {false,
       {"/opt/app/etc/config.properties", "/opt/app/etc"},
       "could not find directory: /opt/app/etc/config.properties"},
      {false, {"./missing/"}, "could not find directory: ./missing/"},
  };
  for (const Case& c : cases) {
    auto [resolved, err] = c.file ? ResolveFile(fs, c.candidates) : ResolvePath(fs, c.candidates);
    // One expected string covers both outcomes: the error text on failure, otherwise the path.
    EXPECT_EQ(err ? err.Text() : resolved, c.want);
    if (err) {
      EXPECT_EQ(resolved, "");
      EXPECT_FALSE(err.Cause()) << "the check's reason is not passed on: " << c.want;
    }
  }
}

TEST_F(ResolveTest, ResolvePathAndReadFileReadsTheResolvedFile) {
  fs.File(cwd() + "/conf/jvm.config", "-Xmx1G\n# heap\n\n-XX:+UseG1GC\n");
  auto [lines, err] = ResolvePathAndReadFile(fs, {"", "conf/jvm.config", "/elsewhere"});
  EXPECT_FALSE(err) << err.Text();
  // Comment lines and blank lines are left out, so four lines of input give two.
  EXPECT_EQ(lines, (StringList{"-Xmx1G", "-XX:+UseG1GC"}));
}

TEST_F(ResolveTest, ResolvePathAndReadFilePassesErrorsOnUnchanged) {
  auto missing = ResolvePathAndReadFile(fs, {"", "conf/jvm.config"});
  EXPECT_EQ(missing.error.Text(), "could not find file: conf/jvm.config");
  EXPECT_TRUE(missing.value.empty());

  // The file is found, and only reading it fails; the error must therefore be the read error and
  // not "could not find file".
  fs.File("/opt/app/etc/jvm.config", "-Xmx1G\n").FailReads("/opt/app/etc/jvm.config", EIO);
  auto unreadable = ResolvePathAndReadFile(fs, {"/opt/app/etc/jvm.config"});
  EXPECT_EQ(unreadable.error.Text(), "read /opt/app/etc/jvm.config: input/output error");
  EXPECT_EQ(unreadable.error.SysErrno(), EIO);
  EXPECT_TRUE(unreadable.value.empty());
}

// The found file is what ResolveFile would choose, and failures read as
// ResolveFile's; a file that is there but cannot be opened is found, and
// its reader meets the open's error.
TEST_F(ResolveTest, ResolveAndOpenFileFindsWhatResolveFileFindsAndOpensIt) {
  // Mode 0200 has no read bit, so this file can be found but not opened.
  fs.File("/opt/app/etc/locked.properties", "a=b\n", 0200).Special("/opt/app/etc/fifo");
  const StringList cases[] = {
      {"", "/opt/app/etc/config.properties"},
      {},
      {"", ""},
      {"conf/x.properties", "/opt/app/etc/config.properties"},
      {"", "/opt//app/etc", "/opt/app/etc/config.properties"},
      {"/opt/app/etc/locked.properties"},
      {"/opt/app/etc/fifo"},
  };
  for (const StringList& candidates : cases) {
    auto want = ResolveFile(fs, candidates);
    auto [found, err] = ResolveAndOpenFile(fs, candidates);
    // Compares error text or path with ResolveFile's own answer, so the table needs no expected
    // values.
    EXPECT_EQ(err ? err.Text() : found.Path, want.error ? want.error.Text() : want.value);
    if (err) continue;
    // Reads through the already opened file, then again by path below; lines and error text must
    // agree, also where opening fails.
    auto [lines, readErr] = properties::LoadLines(FoundFileSystem(fs, found), found.Path);
    auto [wantLines, wantErr] = properties::LoadLines(fs, want.value);
    EXPECT_EQ(readErr.Text(), wantErr.Text()) << found.Path;
    EXPECT_EQ(lines, wantLines) << found.Path;
  }
}

}  // namespace
}  // namespace launcher
