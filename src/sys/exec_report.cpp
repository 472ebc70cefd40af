// SPDX-License-Identifier: Apache-2.0
#include "sys/exec_report.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sys/wait_pid.h"

namespace launcher {

void ReportExecFailure(int reportFd, int err) {
  while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

Result<pid_t> AwaitExec(pid_t child, int reportFd) {
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(reportFd, &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return {child, Error()};
  // A partial report cannot come from a pipe; anything but a clean end or
  // a whole errno is a start that failed, for a reason of its own.
  if (n != static_cast<ssize_t>(sizeof childErrno)) {
    childErrno = n < 0 ? errno : EIO;
    (void)::kill(child, SIGKILL);
  }
  (void)WaitPid(child);
  return {-1, ErrnoError(childErrno)};
}

}  // namespace launcher
