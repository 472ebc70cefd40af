// SPDX-License-Identifier: Apache-2.0
// The implicit JVM options added for each Java major version.
#pragma once

#include <map>
#include <string>

#include "error.h"

namespace launcher {

const std::map<std::string, StringList>& ImplicitJvmConfig();
// The row for a major version (exact text), or nullptr.
const StringList* LookupImplicitJvmConfig(const std::string& major);

}  // namespace launcher
