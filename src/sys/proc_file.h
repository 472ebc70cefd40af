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

// Reads the file at `path` into `out`, which it replaces; the error names
// the call that failed, the path and the reason.
Error ReadProcFile(const std::string& path, std::string& out, ProcRead how = ProcRead::kToEnd);

}  // namespace launcher
