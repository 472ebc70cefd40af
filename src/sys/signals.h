// SPDX-License-Identifier: Apache-2.0
// Putting every signal disposition back to its default.
#pragma once

namespace launcher {

// Every signal disposition to its default (SIGKILL and SIGSTOP have no
// other) and an empty signal mask, so that a signal acts on this process
// from now on whatever its caller ignored, caught or blocked. The C
// library keeps a few real-time signals for itself and refuses them with
// EINVAL; they are never the caller's and are left alone. Returns the errno
// of a failure, 0 on success; async-signal-safe, for a forked child.
int ResetAllSignals();

}  // namespace launcher
