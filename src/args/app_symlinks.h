// SPDX-License-Identifier: Apache-2.0
// The links inside the data directory to the configuration and the plugins
// of the installation.
#pragma once

#include "args/options.h"
#include "error.h"

namespace launcher {

// Links etc, plugin and secrets-plugin inside the data directory.
Error CreateAppSymlinks(const Options& options);

}  // namespace launcher
