// SPDX-License-Identifier: Apache-2.0
#include "children/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/emulation.h"

namespace launcher::process {
namespace {

// Execs the path in the context; its errno otherwise.
int execPath(void* context) {
  // "30" is the number of seconds for sleep; the other programs started through this step make no
  // use of it.
  const char* path = static_cast<const char*>(context);
  char* const argv[] = {const_cast<char*>(path), const_cast<char*>("30"), nullptr};
  ::execv(path, argv);
  // Reached only when execv fails, since a successful exec does not return.
  return errno;
}

// True when `pid` is no child of this process any more (reaped).
bool gone(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ChildTest, ADroppedChildIsKilledAndReapedAndAReleasedOneRunsOn) {
  for (bool share : {true, false}) {
    SCOPED_TRACE(share ? "shared memory" : "forked");
    char sleep[] = "/bin/sleep";
    pid_t dropped = -1;
    {
      // The inner scope ends the child object while sleep still has most of its 30 seconds to go.
      // If the pid is gone right afterwards, the destructor has both killed and reaped it.
      auto [child, err] = StartChild({execPath, sleep, share});
      ASSERT_FALSE(err) << err.Text();
      dropped = child.Pid();
      EXPECT_FALSE(child.Ended());
    }
    EXPECT_TRUE(gone(dropped));

    auto [child, err] = StartChild({execPath, sleep, share});
    ASSERT_FALSE(err) << err.Text();
    const pid_t released = child.Release();
    EXPECT_FALSE(child.Owned());
    // With WNOHANG, 0 means the child exists and is still running. After Release nobody else ends
    // it, so the test has to kill and reap it.
    EXPECT_EQ(::waitpid(released, nullptr, WNOHANG), 0) << "the released child was ended";
    ::kill(released, SIGKILL);
    ::waitpid(released, nullptr, 0);
  }
}

TEST(ChildTest, AFailedStartIsTheStepsErrnoAndLeavesNoChild) {
  for (bool share : {true, false}) {
    SCOPED_TRACE(share ? "shared memory" : "forked");
    // qemu-user makes a vfork'd child by fork, which shares no memory.
    if (share && ::launcher::testing::UnderQemu()) continue;
    char missing[] = "/nonexistent/program";
    auto [child, err] = StartChild({execPath, missing, share});
    EXPECT_EQ(err.SysErrno(), ENOENT);
    EXPECT_FALSE(child.Owned());
    // Waiting for pid -1 covers every child, so a zombie left by the failed start would be found
    // even though its pid is unknown here.
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
  }
}

TEST(ChildTest, WaitGivesTheStatusAndEndedReapsOnce) {
  char truePath[] = "/bin/true";
  auto [child, err] = StartChild({execPath, truePath, true});
  ASSERT_FALSE(err) << err.Text();
  auto [status, waitErr] = child.Wait();
  ASSERT_FALSE(waitErr) << waitErr.Text();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(child.Owned());
  // Wait has already reaped the child, and Ended still answers true instead of failing on the
  // missing pid.
  EXPECT_TRUE(child.Ended());

  auto [second, secondErr] = StartChild({execPath, truePath, false});
  ASSERT_FALSE(secondErr) << secondErr.Text();
  // Kept before the loop, while the child is still owned, so that `gone` can ask about it after
  // Ended has reaped it.
  const pid_t pid = second.Pid();
  while (!second.Ended()) ::usleep(1000);
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace launcher::process
