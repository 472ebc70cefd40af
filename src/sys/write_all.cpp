// SPDX-License-Identifier: Apache-2.0
#include "sys/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace launcher {

namespace {

// Writes a text until nothing is left, naming the descriptor in errors and ending the process on a
// broken pipe.
std::string streamName(int fd) {
  if (fd == STDOUT_FILENO) return "/dev/stdout";
  if (fd == STDERR_FILENO) return "/dev/stderr";
  return "/dev/fd/" + std::to_string(fd);
}

[[noreturn]] void dieOfBrokenPipe() {
  // An ignored or blocked SIGPIPE would let raise return, so both states are undone first.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(141);
}

}  // namespace

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) dieOfBrokenPipe();
      return SysError("write", streamName(fd), errno);
    }
    // After 3 of 10 bytes, the next write starts at the fourth.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace launcher
