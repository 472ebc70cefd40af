// SPDX-License-Identifier: Apache-2.0
#include "text/strings.h"

namespace launcher {

std::string JoinStrings(const StringList& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Goes before every item but the first, so an empty list gives an empty string.
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace launcher
