// SPDX-License-Identifier: Apache-2.0
#include "children/namespace_init.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace launcher::process {
namespace {

using launcher::testing::ReadFile;

class HeldChildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::sigprocmask(SIG_SETMASK, nullptr, &mask_), 0); }
  // StartHeld blocks the signals that an init passes on; each test gets
  // its mask back.
  void TearDown() override { ::sigprocmask(SIG_SETMASK, &mask_, nullptr); }

  Result<HeldChild> start(std::vector<std::string>& args) {
    argv_.clear();
    for (std::string& arg : args) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    envp_ = {nullptr};
    return StartHeld(argv_, envp_, InheritedChildSignal{});
  }

  launcher::testing::TempDir dir_;
  sigset_t mask_{};
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Nothing runs before the release: the program's first act is not done
// until then, and it is done after.
TEST_F(HeldChildTest, TheProgramRunsOnlyOnceReleased) {
  const std::string mark = dir_.Path() + "/ran";
  std::vector<std::string> args = {"/bin/sh", "-c", "echo ran > " + mark};
  auto [child, err] = start(args);
  ASSERT_FALSE(err) << err.Text();
  const pid_t pid = child.Pid();
  ASSERT_GT(pid, 0);
  ::usleep(100 * 1000);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0);
  ASSERT_FALSE(child.Release());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(mark), "ran\n");
}

// A failed exec comes back from the release with its reason, the child
// reaped.
TEST_F(HeldChildTest, AFailedExecIsTheReleasesError) {
  std::vector<std::string> args = {dir_.Path() + "/missing"};
  auto [child, err] = start(args);
  ASSERT_FALSE(err) << err.Text();
  const pid_t pid = child.Pid();
  Error released = child.Release();
  EXPECT_EQ(released.Text(), "no such file or directory");
  EXPECT_EQ(released.SysErrno(), ENOENT);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A child never released never runs, and is gone with its value.
TEST_F(HeldChildTest, AChildNeverReleasedIsKilledAndReaped) {
  const std::string mark = dir_.Path() + "/ran";
  std::vector<std::string> args = {"/bin/sh", "-c", "echo ran > " + mark};
  pid_t pid = -1;
  {
    auto [child, err] = start(args);
    ASSERT_FALSE(err) << err.Text();
    pid = child.Pid();
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace launcher::process
