// SPDX-License-Identifier: Apache-2.0
// What a piece of code writes to one of the standard descriptors.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace launcher::testing {

// Runs `body` with descriptor `fd` on a pipe and gives what it wrote there
// (at most what the pipe holds, which a few console lines never fill).
inline std::string CaptureFd(int fd, const std::function<void()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  int saved = ::dup(fd);
  ::dup2(pipeFds[1], fd);
  ::close(pipeFds[1]);
  body();
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  return out;
}

}  // namespace launcher::testing
