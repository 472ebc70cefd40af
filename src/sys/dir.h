// SPDX-License-Identifier: Apache-2.0
// Ownership of a directory stream: closed exactly once.
#pragma once

#include <dirent.h>

#include <memory>

namespace launcher {

struct closeDir {
  // A stream that is only read gives nothing to learn from its close.
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

// The stream of opendir, or none when it failed.
using UniqueDir = std::unique_ptr<DIR, closeDir>;

}  // namespace launcher
