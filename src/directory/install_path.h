// SPDX-License-Identifier: Apache-2.0
// Finding the installation root from the launcher's own executable path.
#pragma once

#include <string>

#include "directory/file_system.h"
#include "error.h"

namespace launcher {

// The absolute root above the nearest bin/launcher marker.
Result<std::string> FindInstallPath(const FileSystem& fs, const std::string& executable);

}  // namespace launcher
