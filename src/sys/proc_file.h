// SPDX-License-Identifier: Apache-2.0
// Reading a file of /proc whole.
#pragma once

#include <string>

#include "error.h"

namespace launcher {

enum class ProcRead {
  // Until the end of the file.
  kToEnd,
  // Until a read returns less than it was asked for: a small file of the
  // kernel (a process's stat or status, the boot id) comes in one read, and
  // the read that would see its end is saved.
  kSmallFile,
};

// Reads the file at `path` into `out`, which it replaces: 0, or the errno
// of the call that failed, which `*call` then names ("open", "read"). It
// allocates nothing but `out`, for a caller to whom a failure only means
// that there is nothing to read (a process that has gone, no descriptor
// left).
int ReadProcFileOrErrno(const std::string& path, std::string& out, ProcRead how,
                        const char** call = nullptr);
// The same, the failure as "CALL PATH: REASON".
Error ReadProcFile(const std::string& path, std::string& out, ProcRead how = ProcRead::kToEnd);

}  // namespace launcher
