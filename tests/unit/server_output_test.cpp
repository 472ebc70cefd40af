// SPDX-License-Identifier: Apache-2.0
#include "children/server_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace launcher::process {
namespace {

using testing::TempDir;
using testing::WriteFile;
using Lines = std::vector<std::string>;

// Checks which part of a log a ServerOutput gives back as its last lines. The tests fix a starting
// point with Mark, change the file as a child process might, and compare LastLines with what was
// written since, calling Begun in between in some cases. The fixture supplies a fresh directory
// and a log path, and append adds to a file's end without disturbing what it already holds.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class ServerOutputTest : public ::testing::Test {
 protected:
  TempDir dir_{"server-output"};
  std::string log_ = dir_ / "launcher.log";
};

TEST_F(ServerOutputTest, OnlyWhatFollowsTheMarkCounts) {
  WriteFile(log_, "an older start\n");
  ServerOutput output = ServerOutput::Mark(log_);
  output.Begun();
  EXPECT_EQ(output.LastLines(), Lines{});
  append(log_, "one\ntwo");
  EXPECT_EQ(output.LastLines(), (Lines{"one", "two"}));
}

TEST_F(ServerOutputTest, ALogTruncatedSinceTheMarkCountsFromItsStart) {
  // The log holds 101 bytes at the mark and only 6 when read, so an offset kept from the mark
  // would lie past its end.
  WriteFile(log_, std::string(100, 'o') + "\n");
  ServerOutput output = ServerOutput::Mark(log_);
  ASSERT_EQ(truncate(log_.c_str(), 0), 0);
  append(log_, "after\n");
  EXPECT_EQ(output.LastLines(), Lines{"after"});
}

TEST_F(ServerOutputTest, ALogThatTheChildCreatedCountsWhole) {
  ServerOutput output = ServerOutput::Mark(log_);
  WriteFile(log_, "first\n");
  output.Begun();
  EXPECT_EQ(output.LastLines(), Lines{"first"});
}

// Opening a FIFO for reading would wait for a writer; a link could lead
// anywhere. Neither is opened, before the child or after it.
TEST_F(ServerOutputTest, NoFifoOrLinkIsOpened) {
  const std::string target = dir_ / "target";
  WriteFile(target, "");
  ASSERT_EQ(symlink(target.c_str(), log_.c_str()), 0);
  ServerOutput linked = ServerOutput::Mark(log_);
  // The text goes straight to the target, so an empty result below shows that the link was not
  // followed to it.
  append(target, "through the link\n");
  EXPECT_EQ(linked.LastLines(), Lines{});

  const std::string fifo = dir_ / "fifo";
  ServerOutput later = ServerOutput::Mark(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  later.Begun();
  EXPECT_EQ(later.LastLines(), Lines{});
  EXPECT_EQ(ServerOutput::Mark(fifo).LastLines(), Lines{});
}

}  // namespace
}  // namespace launcher::process
