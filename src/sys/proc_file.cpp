// SPDX-License-Identifier: Apache-2.0
#include "sys/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.h"

namespace launcher {

Error ReadProcFile(const std::string& path, std::string& out, ProcRead how) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return SysError("open", path, errno);
  char chunk[16384];
  const size_t ask = how == ProcRead::kSmallFile ? 4096 : sizeof chunk;
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    out.append(chunk, static_cast<size_t>(n));
    if (n == 0 || (how == ProcRead::kSmallFile && static_cast<size_t>(n) < ask)) return Error();
  }
}

}  // namespace launcher
