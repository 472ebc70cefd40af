// SPDX-License-Identifier: Apache-2.0
// Every descriptor above a number, closed or marked close-on-exec at once.
#pragma once

#include "error.h"

namespace launcher {

enum class AboveAction { kClose, kCloseOnExec };

// Closes every descriptor above `last`, or marks each close-on-exec:
// close_range where the kernel has it (and a filter allows it), otherwise
// each descriptor that /proc/self/fd lists. A descriptor that has gone
// meanwhile is no failure; any other failure names its call.
Error ForDescriptorsAbove(int last, AboveAction action);

}  // namespace launcher
