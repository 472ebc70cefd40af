// SPDX-License-Identifier: Apache-2.0
// This process's own id, also where a system-call filter refuses getpid.
#pragma once

#include <sys/types.h>

namespace launcher {

// getpid where it answers (a refusal seen as one on every processor); otherwise the kernel's /proc/self, read as the
// link it is. -1 when neither tells. Async-signal-safe: a forked child may
// call it before its exec.
pid_t OwnPid();

}  // namespace launcher
