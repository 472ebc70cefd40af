// SPDX-License-Identifier: Apache-2.0
// Telling a system call refused as a whole from one that failed for what it
// was asked.
#pragma once

#include <cerrno>

namespace launcher {

// True for the errors of a call that may not have run at all: a kernel
// without it says ENOSYS, and a system-call filter written before the call
// existed may say EPERM or EINVAL as readily. Callers that can tell those
// two from a real answer of the call do so themselves.
inline bool CallRefused(int err) { return err == ENOSYS || err == EPERM || err == EINVAL; }

}  // namespace launcher
