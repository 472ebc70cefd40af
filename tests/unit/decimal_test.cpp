// SPDX-License-Identifier: Apache-2.0
#include "text/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace launcher {
namespace {

TEST(DecimalTest, ParseInt64TakesAnOptionalSignAndTheSignedRange) {
  struct Case {
    std::string text;
    int64_t value;
    std::string error;  // empty for none
  };
  std::vector<Case> cases = {
      // The pid file's reader shows the other forms; these are its edges.
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      // Past 64 bits before the bad byte: the range is what it fails on.
      {"99999999999999999999x", 0, "parsing \"99999999999999999999x\": value out of range"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [value, err] = ParseInt64(c.text);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    EXPECT_EQ(value, c.value);
  }
}

TEST(DecimalTest, ParseDigitsTakesDigitsAloneUpToItsCount) {
  struct Case {
    std::string text;
    size_t maxDigits;
    std::optional<uint64_t> want;
  };
  std::vector<Case> cases = {
      {"123", 9, 123},
      {"999999999", 9, 999999999},
      {"1234567890", 9, std::nullopt},
      {"0000000001", 9, std::nullopt},  // counted in digits, not in value
      {"9999999999999999999", 19, 9999999999999999999u},
      {"", 9, std::nullopt},
      {"+1", 9, std::nullopt},
      {"1 ", 9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDigits(c.text, c.maxDigits), c.want);
  }
}

}  // namespace
}  // namespace launcher
