// SPDX-License-Identifier: Apache-2.0
// The list of strings that arguments, environments and option values travel in.
#pragma once

#include <string>
#include <vector>

namespace launcher {

using StringList = std::vector<std::string>;

}  // namespace launcher
