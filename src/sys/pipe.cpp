// SPDX-License-Identifier: Apache-2.0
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

Error DropWriteEnd(Pipe& pipe) {
  if (!pipe.Write.Valid()) return Error();
  const int fd = pipe.Write.Release();
  if (::close(fd) == 0) return Error();
  // Linux frees the number even where close reports EINTR or EIO, so the
  // copy then lands on a free number, which is just as well.
  if (::dup3(pipe.Read.Get(), fd, O_CLOEXEC) < 0) {
    const int err = errno;
    pipe.Write = UniqueFd(fd);
    return ErrnoError(err);
  }
  pipe.Write = UniqueFd(fd);
  return Error();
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
