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

TEST(UnicodeTest, EncodesAndDecodes) {
  for (char32_t cp : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
    std::string s;
    AppendUtf8(s, cp);
    DecodedRune r = DecodeRune(s);
    EXPECT_EQ(r.rune, cp);
    EXPECT_EQ(r.size, s.size());
  }
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").size, 0u);  // a surrogate
  EXPECT_EQ(DecodeRune("\xc0\x80").size, 0u);      // overlong
}

}  // namespace
}  // namespace launcher
