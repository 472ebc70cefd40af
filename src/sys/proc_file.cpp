// SPDX-License-Identifier: Apache-2.0
#include "sys/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.h"

namespace launcher {

// Reads a whole file in chunks and reports a bare errno; a thin wrapper turns that errno and the
// failing call's name into an error.
int ReadProcFileOrErrno(const std::string& path, std::string& out, ProcRead how,
                        const char** call) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (call != nullptr) *call = "open";
    return errno;
  }
  char chunk[16384];
  const size_t ask = how == ProcRead::kSmallFile ? 4096 : sizeof chunk;
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (call != nullptr) *call = "read";
      // errno is copied before `fd` is destroyed, so cleanup cannot change it.
      return errno;
    }
    out.append(chunk, static_cast<size_t>(n));
    // A 300-byte small file ends after one read (300 < 4096); one of 4096 needs a second.
    if (n == 0 || (how == ProcRead::kSmallFile && static_cast<size_t>(n) < ask)) return 0;
  }
}

Error ReadProcFile(const std::string& path, std::string& out, ProcRead how) {
  const char* call = "open";
  const int err = ReadProcFileOrErrno(path, out, how, &call);
  return err == 0 ? Error() : SysError(call, path, err);
}

}  // namespace launcher
