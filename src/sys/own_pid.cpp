// SPDX-License-Identifier: Apache-2.0
#include "sys/own_pid.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace launcher {

pid_t OwnPid() {
  // Through syscall(), whose failure is -1 and errno on every processor:
  // the C library's getpid trusts the call never to fail, and on ppc64le
  // (the sc instruction, which flags a failure apart from the value) it
  // hands a refusal's errno back as if it were the pid.
  const long pid = ::syscall(SYS_getpid);
  if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) return static_cast<pid_t>(pid);
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return -1;
  int64_t value = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (link[i] < '0' || link[i] > '9') return -1;
    value = value * 10 + (link[i] - '0');
    if (value > std::numeric_limits<pid_t>::max()) return -1;
  }
  return value > 0 ? static_cast<pid_t>(value) : -1;
}

}  // namespace launcher
