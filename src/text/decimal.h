// SPDX-License-Identifier: Apache-2.0
// Decimal numbers in the forms the launcher reads: the signed pid of a pid
// file, and the plain digit strings of /proc and of the start report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"

namespace launcher {

// A 64-bit signed integer: an optional sign, then one or more digits, and
// nothing else. The reasons name the whole text as the standard number
// parsers do: `parsing "12x": invalid syntax`, `... value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// One to `maxDigits` digits (at most 19, so that no value overflows), and
// nothing else: no sign, no blank.
std::optional<uint64_t> ParseDigits(std::string_view text, size_t maxDigits);

}  // namespace launcher
