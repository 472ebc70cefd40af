// SPDX-License-Identifier: Apache-2.0
// Picking one path out of an ordered candidate list: only the first
// non-empty candidate is examined.
#pragma once

#include <string>

#include "directory/file_system.h"
#include "directory/path_checks.h"
#include "error.h"

namespace launcher {

Result<std::string> Resolve(const FileSystem& fs, PathCheck check, const StringList& candidates);
Result<std::string> ResolveFile(const FileSystem& fs, const StringList& candidates);
Result<std::string> ResolvePath(const FileSystem& fs, const StringList& candidates);
// ResolveFile, then the chosen file read as a line list.
Result<StringList> ResolvePathAndReadFile(const FileSystem& fs, const StringList& candidates);

}  // namespace launcher
