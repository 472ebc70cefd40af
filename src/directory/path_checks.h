// SPDX-License-Identifier: Apache-2.0
// The path checks that candidate paths must pass, judged from mode bits.
#pragma once

#include <string>

#include "directory/file_system.h"
#include "error.h"

namespace launcher {

// Returns nothing when the path is fit, else the reason.
using PathCheck = Error (*)(const FileSystem& fs, const std::string& path);

// The fixed reasons, carrying no path.
const Error& ErrNotAFile();       // "not a file"
const Error& ErrNotADirectory();  // "not a directory"
const Error& ErrPermission();     // "permission denied"

// Each check looks at the path made absolute: an absolute path as it is,
// a relative one joined to the working directory (or "/" when that is
// unknown) and cleaned.
Error FileExists(const FileSystem& fs, const std::string& path);
Error DirExists(const FileSystem& fs, const std::string& path);
Error EnsureWritable(const FileSystem& fs, const std::string& path);
// EnsureWritable's judgement, creating nothing: a missing path is judged
// by its nearest existing ancestor, which EnsureWritable's creation would
// have made its parents under.
Error CheckWritable(const FileSystem& fs, const std::string& path);
Error VerifyJvmInstallation(const FileSystem& fs, const std::string& dir);

// The write-bit test of the path or its nearest existing ancestor.
Error Writable(const FileSystem& fs, const std::string& path);
bool IsExecOwner(unsigned mode);

}  // namespace launcher
