// SPDX-License-Identifier: Apache-2.0
// How a child process ended, in the words used for it everywhere:
// "exit status N" and "signal: killed".
#pragma once

#include "error.h"

namespace launcher::process {

// Nothing for a clean exit (status 0), otherwise the error that says how
// the process ended; `status` is as waitpid gives it.
Error WaitStatusError(int status);

}  // namespace launcher::process
