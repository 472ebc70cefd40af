// SPDX-License-Identifier: Apache-2.0
#include "children/wait_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace launcher::process {
namespace {

// The status waitpid gives for a real child that exits with `code`, or is
// ended by `sig` when that is not 0.
int statusOf(int code, int sig) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (sig != 0) {
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
    }
    ::_exit(code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(WaitStatusErrorTest, SaysHowTheChildEnded) {
  struct Case {
    int code;
    int sig;
    const char* text;  // nothing for a clean exit
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {1, 0, "exit status 1"},
      {255, 0, "exit status 255"},
      {0, SIGKILL, "signal: killed"},
      {0, SIGTERM, "signal: terminated"},
      {0, SIGHUP, "signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "exit " << c.code << ", signal " << c.sig);
    Error err = WaitStatusError(statusOf(c.code, c.sig));
    if (c.text == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err ? err.Text() : "nothing", c.text);
    }
  }
}

}  // namespace
}  // namespace launcher::process
