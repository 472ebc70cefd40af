#include "sys/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace launcher {

Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.Get() > STDERR_FILENO) return {std::move(fd), Error()};
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return {UniqueFd(), ErrnoError(errno)};
  return {UniqueFd(moved), Error()};
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Pipe(), ErrnoError(errno)};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  auto r = AboveStdio(std::move(readEnd));
  if (r.error) return {Pipe(), r.error};
  auto w = AboveStdio(std::move(writeEnd));
  if (w.error) return {Pipe(), w.error};
  return {Pipe{std::move(r.value), std::move(w.value)}, Error()};
}

Error ReadToEnd(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return Error();
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace launcher
