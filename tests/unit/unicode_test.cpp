#include "text/unicode.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(UnicodeTest, TrimsEveryWhiteSpaceCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \x0d", "a"},
      {"\xc2\xa0"
       "key"
       "\xc2\xa0",
       "key"},                                     // no-break space
      {"\xe3\x80\x80value\xe3\x80\x80", "value"},  // ideographic space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},          // line and paragraph separators
      {"\xc2\x85"
       "x",
       "x"},  // next line
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},               // zero width space is not white space
      {"\xff  ", "\xff"},  // invalid UTF-8 is not white space
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(UnicodeTest, LowerForMatch) {
  EXPECT_EQ(LowerForMatch("ReStArT"), "restart");
  EXPECT_EQ(LowerForMatch("\xe2\x84\xaa"
                          "ILL"),
            "kill");                                // KELVIN SIGN
  EXPECT_EQ(LowerForMatch("K\xc4\xb0LL"), "kill");  // dotted capital I
  EXPECT_EQ(LowerForMatch("\xc3\x89t\xff"), "\xc3\x89t\xff");
}

TEST(UnicodeTest, Decodes) {
  const struct {
    char32_t cp;
    std::string_view utf8;
  } cases[] = {
      {0x41, "A"},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.utf8);
    EXPECT_EQ(r.rune, c.cp);
    EXPECT_EQ(r.size, c.utf8.size());
  }
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").size, 0u);  // a surrogate
  EXPECT_EQ(DecodeRune("\xc0\x80").size, 0u);      // overlong
}

}  // namespace
}  // namespace launcher
