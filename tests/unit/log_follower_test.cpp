// SPDX-License-Identifier: Apache-2.0
#include "readiness/log_follower.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace launcher::process {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Tests LogFollower, which takes a mark in a log when it is constructed and whose Seen looks for a
// text written after it. The tests write to the log between looks, with this helper or by
// creating, truncating or replacing the file, so the order of construction, writing and looking is
// what each one checks. Problem tells why a log could not be followed, and Behind that a look left
// data unread.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class LogFollowerTest : public ::testing::Test {
 protected:
  TempDir dir_{"log-follower"};
  // Built from dir_, which must therefore be declared first. The file itself does not exist until
  // a test writes it.
  std::string log_ = dir_ / "launcher.log";
};

TEST_F(LogFollowerTest, OnlyWhatIsWrittenAfterTheMarkCounts) {
  WriteFile(log_, "earlier: Server started\n");
  LogFollower follower(log_, "Server started");
  EXPECT_FALSE(follower.Seen());
  append(log_, "Server sta");
  EXPECT_FALSE(follower.Seen());
  // The text is found across two reads, before its line ends.
  append(log_, "rted in 1 s");
  EXPECT_TRUE(follower.Seen());
  // Nothing new has been written, yet the answer stays true once the text was found.
  EXPECT_TRUE(follower.Seen());
}

TEST_F(LogFollowerTest, TheTextMustLieWithinOneLine) {
  // The log does not exist yet, so everything later written to it lies after the mark.
  LogFollower follower(log_, "Server started");
  append(log_, "Server\nstarted\nServer start\ned\n");
  EXPECT_FALSE(follower.Seen());
  // The long run of x's puts the text far into its line; the length of a line must not hide it.
  append(log_, std::string(100000, 'x') + "Server started\n");
  EXPECT_TRUE(follower.Seen());
}

TEST_F(LogFollowerTest, FollowsALogCreatedTruncatedOrReplaced) {
  struct Case {
    const char* name;
    void (*change)(const std::string& log);
  };
  const Case cases[] = {
      {"created after the mark", [](const std::string& log) { std::remove(log.c_str()); }},
      {"truncated in place",
       [](const std::string& log) { ASSERT_EQ(::truncate(log.c_str(), 0), 0); }},
      {"renamed and replaced",
       [](const std::string& log) {
         ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
         WriteFile(log, "");
       }},
  };
  for (const Case& c : cases) {
    // These 5001 bytes put the mark far beyond the few bytes written later. A follower that kept
    // its old offset after a truncation or replacement would miss "Ready".
    WriteFile(log_, std::string(5000, '#') + "\n");
    bool created = c.name == std::string("created after the mark");
    // This case needs the file gone before the mark is taken; the others change it after a first
    // look.
    if (created) c.change(log_);
    LogFollower follower(log_, "Ready");
    EXPECT_FALSE(follower.Seen()) << c.name;
    if (!created) c.change(log_);
    append(log_, "Ready\n");
    EXPECT_TRUE(follower.Seen()) << c.name;
  }
}

// There is no look between the mark and the rename, and the new file stays empty. The line can be
// found only if the follower still reads the old file after its name has moved.
TEST_F(LogFollowerTest, ALineInTheOldFileBeforeItWasReplacedCounts) {
  WriteFile(log_, "");
  LogFollower follower(log_, "Ready");
  append(log_, "Ready\n");
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  WriteFile(log_, "");
  EXPECT_TRUE(follower.Seen());
}

TEST_F(LogFollowerTest, OnlyARegularFileAtTheNameIsFollowed) {
  // A link at the name is never followed, as the launcher never writes its
  // log through one: the line in the file it names does not count.
  std::string elsewhere = dir_ / "elsewhere.log";
  WriteFile(elsewhere, "");
  std::filesystem::create_symlink(elsewhere, log_);
  LogFollower follower(log_, "Ready");
  append(elsewhere, "Ready\n");
  EXPECT_FALSE(follower.Seen());
  EXPECT_EQ(follower.Problem().Text(), "open " + log_ + ": is a symbolic link");
  // Nor is a FIFO, which is never opened.
  std::filesystem::remove(log_);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  EXPECT_FALSE(follower.Seen());
  EXPECT_EQ(follower.Problem().Text(), "open " + log_ + ": not a regular file");
  // A regular file put there is.
  std::filesystem::remove(log_);
  WriteFile(log_, "Ready\n");
  EXPECT_TRUE(follower.Seen());
  // The problem of an earlier look is cleared once a regular file can be read.
  EXPECT_FALSE(follower.Problem());
}

TEST_F(LogFollowerTest, ALookReadsABoundedAmount) {
  WriteFile(log_, "");
  LogFollower follower(log_, "Ready");
  // The x's fill three looks, so the text is left for the fourth.
  append(log_, std::string(3 * LogFollower::kLookBytes, 'x') + "\nReady\n");
  int looks = 0;
  while (!follower.Seen()) {
    ASSERT_TRUE(follower.Behind());
    // Ends the test instead of looping forever should the text never be found: a fourth false look
    // fails here.
    ASSERT_LT(++looks, 4);
  }
  EXPECT_EQ(looks, 3);
}

}  // namespace
}  // namespace launcher::process
