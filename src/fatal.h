// SPDX-License-Identifier: Apache-2.0
// The end of the process when the C++ runtime gives up on it.
#pragma once

namespace launcher {

// The terminate handler: writes "launcher: fatal: " and what the uncaught
// exception says (or "terminate called" when there is none) as one line on
// descriptor 2, and aborts; memory that could not be had (std::bad_alloc)
// ends as an error instead, "ERROR: cannot allocate memory" and status 1. The runtime's own handler would say as much in
// two lines, but it brings its demangler and printf machinery into the
// static program, and every invocation then maps them.
[[noreturn]] void EndOnTerminate() noexcept;

}  // namespace launcher
