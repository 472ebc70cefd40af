// SPDX-License-Identifier: Apache-2.0
// waitpid, retried when a signal interrupts it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace launcher {

// As waitpid answers, short of EINTR: the pid reaped, 0 for a child that
// still runs under WNOHANG, or -1 with errno set.
inline pid_t WaitPid(pid_t pid, int* status = nullptr, int options = 0) {
  pid_t got;
  do {
    got = ::waitpid(pid, status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace launcher
