// SPDX-License-Identifier: Apache-2.0
// What the launcher was started as, read once by the entry point and handed
// to the code that starts the daemon child from it.
#pragma once

#include <string>

#include "text/string_list.h"

namespace launcher {

struct Invocation {
  std::string Executable;  // the running executable's path
  StringList Args;         // the whole argument list, program name first

  // Argument zero as the caller gave it, shown in the "Usage:" line.
  std::string ProgramName() const { return Args.empty() ? "launcher" : Args[0]; }
};

}  // namespace launcher
