// SPDX-License-Identifier: Apache-2.0
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Which code points are printable, read straight from the character
// database's UnicodeData.txt: a general category of L, M, N, P or S, or
// the ASCII space. Ranges are given as a First and a Last entry; code
// points the file does not list are unassigned.
std::vector<bool> printableFromDatabase(std::istream& in) {
  std::vector<bool> printable(0x110000, false);
  std::string line;
  unsigned long first = 0;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string code, name, category;
    std::getline(fields, code, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    unsigned long cp = std::stoul(code, nullptr, 16);
    if (name.find(", First>") != std::string::npos) {
      first = cp;
      continue;
    }
    unsigned long from = name.find(", Last>") != std::string::npos ? first : cp;
    bool yes = std::string("LMNPS").find(category[0]) != std::string::npos || cp == 0x20;
    for (unsigned long c = from; c <= cp; ++c) printable[c] = yes;
  }
  return printable;
}

// Every code point against the database the table was made from (Debian's
// unicode-data package, or the directory in LAUNCHER_UCD_DIR).
TEST(UnicodeTest, PrintableAgreesWithTheCharacterDatabaseEverywhere) {
  const char* dir = std::getenv("LAUNCHER_UCD_DIR");
  std::string ucd = dir != nullptr ? dir : "/usr/share/unicode";
  std::ifstream age(ucd + "/DerivedAge.txt");
  std::ifstream data(ucd + "/UnicodeData.txt");
  if (!age || !data) GTEST_SKIP() << "no Unicode character database in " << ucd;
  std::string version;
  std::getline(age, version);
  if (version != "# DerivedAge-15.0.0.txt") {
    GTEST_SKIP() << "the table follows Unicode 15.0.0; " << ucd << " holds " << version;
  }
  std::vector<bool> want = printableFromDatabase(data);
  size_t printable = 0;
  size_t wrong = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    printable += want[cp];
    if (IsPrintable(cp) == want[cp]) continue;
    if (++wrong <= 10) ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " printable: " << want[cp];
  }
  EXPECT_EQ(wrong, 0u);
  // Unicode 15.0 assigns 149,186 characters; all but the controls, format
  // characters and separators (the ASCII space aside) print.
  EXPECT_EQ(printable, 148998u);
}

}  // namespace
}  // namespace launcher
