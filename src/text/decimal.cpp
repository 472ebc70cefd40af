// SPDX-License-Identifier: Apache-2.0
#include "text/decimal.h"

#include <limits>

namespace launcher {
namespace {

// The value of a non-empty run of digits; none for another character or
// for a value beyond 64 bits, whichever comes first, the latter setting
// `overflow`.
std::optional<uint64_t> digitsValue(std::string_view digits, bool* overflow) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit <= kMax without computing it, since the unsigned sum would wrap
    // silently. After 1844674407370955161, a 5 still fits and gives kMax itself, while a 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) {
      *overflow = true;
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

Error syntaxError(std::string_view text) {
  return Error::New("parsing " + Quote(text) + ": invalid syntax");
}

Error rangeError(std::string_view text) {
  return Error::New("parsing " + Quote(text) + ": value out of range");
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool overflow = false;
  std::optional<uint64_t> magnitude = digitsValue(digits, &overflow);
  // A lone sign leaves no digits and is a syntax error. Twenty nines followed by "x" are out of
  // range, because the scan stops before it reaches the "x".
  if (!magnitude) return {0, overflow ? rangeError(text) : syntaxError(text)};
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kLimit) return {0, rangeError(text)};
    // Negating while unsigned lets a magnitude of 2^63 become INT64_MIN; as a signed value it
    // would not fit before the negation.
    return {static_cast<int64_t>(0 - *magnitude), {}};
  }
  if (*magnitude >= kLimit) return {0, rangeError(text)};
  return {static_cast<int64_t>(*magnitude), {}};
}

std::optional<uint64_t> ParseDigits(std::string_view text, size_t maxDigits) {
  if (text.size() > maxDigits) return std::nullopt;
  // Required by digitsValue but not read here: every failure comes back as nullopt.
  bool overflow = false;
  return digitsValue(text, &overflow);
}

}  // namespace launcher
