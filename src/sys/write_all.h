// SPDX-License-Identifier: Apache-2.0
// Writing a whole text to a descriptor.
#pragma once

#include <string_view>

#include "error.h"

namespace launcher {

// Writes all of `data` to `fd`: one write, followed by another for what a
// short or interrupted write left, so a console line goes out in one write
// unless the kernel takes less (console_test and handlers_test write whole
// lines; the end-to-end tests write to a full disk and to a closed pipe). A
// broken pipe ends the process by SIGPIPE. The error names the standard
// streams /dev/stdout and /dev/stderr: "write /dev/stdout: REASON".
[[nodiscard]] Error WriteAll(int fd, std::string_view data);

}  // namespace launcher
