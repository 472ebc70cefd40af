// SPDX-License-Identifier: Apache-2.0
// Small string helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

#include "text/string_list.h"

namespace launcher {

// The items joined with `separator` between each two.
std::string JoinStrings(const StringList& items, std::string_view separator);

}  // namespace launcher
