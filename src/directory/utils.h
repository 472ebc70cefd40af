// SPDX-License-Identifier: Apache-2.0
// Operations straight on the operating system: existence, directory
// creation, append-only opening and the symbolic links of the data directory.
#pragma once

#include <string>

#include "error.h"
#include "sys/fd.h"

namespace launcher {

// True when a stat of the path (links followed) succeeds.
bool Exists(const std::string& path);
// Creates the directory and its ancestors with mode 0777 less the umask; as
// root, following root's links only.
Error MakeDirs(const std::string& path);
// Opens for appending, creating with mode 0644 less the umask; never truncates.
// Only a regular file is opened, never through a link at the path itself,
// and as root only a file of its own (process::RefuseForeignFile).
Result<UniqueFd> OpenAppend(const std::string& path);

// Replaces any link at `link` by one to `target`; does nothing more when the
// target cannot be stat'ed. As root, the way to the link's directory follows
// root's links only.
Error CreateSymlink(const std::string& target, const std::string& link);

}  // namespace launcher
