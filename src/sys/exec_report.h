// SPDX-License-Identifier: Apache-2.0
// How a forked child tells its parent whether its exec worked: a pipe whose
// write end is close-on-exec, so that a successful exec closes it unwritten
// and a failed one leaves the child to write its errno there.
#pragma once

#include <sys/types.h>

#include "error.h"

namespace launcher {

// In the forked child, after the failed step: writes `err` to `reportFd`
// and ends the child with status 127. Async-signal-safe.
[[noreturn]] void ReportExecFailure(int reportFd, int err);

// In the parent, holding the read end alone: `child` once its new image
// has started, or the bare reason it did not (the child's errno, or why the
// report could not be read whole), that child then reaped. A child whose
// outcome is unknown is killed first: it must not stay behind.
Result<pid_t> AwaitExec(pid_t child, int reportFd);

}  // namespace launcher
