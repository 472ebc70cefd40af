// SPDX-License-Identifier: Apache-2.0
#include "sys/descriptors_above.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "sys/dir.h"
#include "sys/refused_call.h"

namespace launcher {

Error ForDescriptorsAbove(int last, AboveAction action) {
  const unsigned flags = action == AboveAction::kCloseOnExec ? CLOSE_RANGE_CLOEXEC : 0;
  // With `last` 2 the range starts at 3, so `last` itself stays untouched, and ~0U leaves it no
  // upper end.
  if (::syscall(SYS_close_range, static_cast<unsigned>(last + 1), ~0U, flags) == 0) return {};
  if (!CallRefused(errno)) return ErrnoError(errno);
  UniqueDir dir(::opendir("/proc/self/fd"));
  if (!dir) return SysError("open", "/proc/self/fd", errno);
  const int own = ::dirfd(dir.get());
  Error result;
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", and the listing's own descriptor: closing that would cut off the readdir
    // still in progress, and `dir` closes it on return.
    if (entry->d_name[0] == '.' || *end != '\0' || fd <= last || fd == own) continue;
    const int number = static_cast<int>(fd);
    if (action == AboveAction::kClose) {
      (void)::close(number);
      continue;
    }
    const int current = ::fcntl(number, F_GETFD);
    if (current < 0 || ::fcntl(number, F_SETFD, current | FD_CLOEXEC) < 0) {
      // A failure doesn't stop the loop, so the remaining descriptors are still marked; of several
      // failures, the last is returned.
      if (errno != EBADF)
        result = SysError("fcntl", "/proc/self/fd/" + std::string(entry->d_name), errno);
    }
  }
  return result;
}

}  // namespace launcher
