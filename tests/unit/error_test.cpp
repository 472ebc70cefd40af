// SPDX-License-Identifier: Apache-2.0
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>

#include "text/property_map.h"
#include "text/unicode.h"

namespace launcher {
namespace {

// The UTF-8 encoding of a code point (surrogates included, as for any
// other value below U+110000).
std::string utf8(char32_t cp) {
  // The ranges are tested in ascending order, so each branch needs only its upper bound. Values
  // from U+110000 up are not rejected; callers must stay below.
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 5 and 6 bits: U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2, 82, AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits: U+1F600 gives F0, 9F, 98, 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(ErrorTest, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  // Asking a success for its cause is allowed and gives another empty error, so a walk along the
  // causes can stop on that.
  EXPECT_FALSE(none.Cause());
}

// Is compares which error it is, not what it says: a copy matches its original, while a second New
// with the same text does not. It also looks through more than one level of %w.
TEST(ErrorTest, IdentityNotText) {
  Error a = Error::New("Not running");
  Error b = Error::New("Not running");
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(b.Is(a));
  Error wrapped = Errorf("outer: %w", Errorf("middle: %w", a));
  EXPECT_EQ(wrapped.Text(), "outer: middle: Not running");
  EXPECT_TRUE(wrapped.Is(a));
  EXPECT_FALSE(wrapped.Is(b));
  // Cause takes off one layer per call: the first gives "middle: ...", the second the original
  // error.
  EXPECT_TRUE(wrapped.Cause().Cause().Is(a));
}

TEST(ErrorTest, SystemErrorsKeepTheirNumber) {
  Error err = SysError("stat", "/opt/app/etc", ENOENT);
  EXPECT_EQ(err.Text(), "stat /opt/app/etc: no such file or directory");
  EXPECT_EQ(err.SysErrno(), ENOENT);
  EXPECT_EQ(ErrnoError(EACCES).Text(), "permission denied");
  EXPECT_EQ(ErrnoError(ENOSPC).Text(), "no space left on device");
  // Wrapping does not pass the number up. To get at it, callers have to go through Cause, as the
  // next test does.
  EXPECT_EQ(Errorf("wrap: %w", err).SysErrno(), 0);
}

// An error's text is made when it is first asked for, from copies of its
// arguments: what they referred to may be long gone by then.
TEST(ErrorTest, TextMadeLaterFromKeptArguments) {
  // Declared outside the block, so that these errors outlive the strings and the list they are
  // built from.
  Error cause = Error::New("boom");
  Error err;
  Error shown;
  Error many;
  Error listed;
  {
    std::string path = "/opt/app/etc";
    std::string name = "secrets";
    // "secrets" has 7 characters and is padded to 8; with the space of the format, two spaces
    // stand before the quoted path.
    err = Errorf("%-8s %q at %d: %w", name, path, 42, SysError("stat", path, ENOENT));
    // %v puts the cause's text into the message without linking it, so Cause stays empty; only %w
    // links.
    shown = Errorf("not wrapped: %v", cause);
    many = Errorf("%s %s %s %s", path, path, name, name);
    StringList list{"a", "b"};
    listed = Errorf("%v: %w", list, cause);
    // Same length, so the bytes are overwritten in place. An error that had kept only a view would
    // show x's and y's, even where the freed memory happened to stay readable.
    path.assign(path.size(), 'x');
    name.assign(name.size(), 'y');
  }
  EXPECT_EQ(err.Text(),
            "secrets  \"/opt/app/etc\" at 42: stat /opt/app/etc: no such file or directory");
  EXPECT_EQ(err.Cause().SysErrno(), ENOENT);
  // The second request for the text must give the same result as the first, which is when the text
  // gets made.
  EXPECT_EQ(err.Text(), err.Text());
  EXPECT_EQ(shown.Text(), "not wrapped: boom");
  EXPECT_FALSE(shown.Cause());
  EXPECT_EQ(many.Text(), "/opt/app/etc /opt/app/etc secrets secrets");
  EXPECT_EQ(listed.Text(), "[a b]: boom");
  EXPECT_TRUE(listed.Is(cause));
}

// The format is kept unformatted until the text is asked for, so only a
// literal, which outlives every error, is taken: text that may go first
// does not compile.
static_assert(std::is_convertible_v<const char (&)[9], ErrorFormat>);
static_assert(!std::is_convertible_v<std::string_view, ErrorFormat>);
static_assert(!std::is_convertible_v<std::string, ErrorFormat>);
// A literal decays to this type, but so does the buffer of a string about to go. Only the array
// type tells them apart.
static_assert(!std::is_convertible_v<const char*, ErrorFormat>);

// The map is filled with b before a and prints in key order. A name longer than its width, such as
// the 17 characters of "SecretsConfigPath" in %-15s, is not cut. A %d inside an argument is plain
// text, since only the format is scanned for verbs.
TEST(FormatTest, Verbs) {
  StringList list{"a", "b"};
  StringList empty;
  PropertyMap map{{"b", "2"}, {"a", "1"}};
  PropertyMap noMap;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s and %d", "x", 42), "x and 42"},
      {Format("%v %v", true, false), "true false"},
      {Format("%v", list), "[a b]"},
      {Format("%v", empty), "[]"},
      {Format("%v", map), "map[a:1 b:2]"},
      {Format("%v", noMap), "map[]"},
      {Format("%-15s = %v", "Verbose", true), "Verbose         = true"},
      {Format("%-15s = %v", "SecretsConfigPath", ""), "SecretsConfigPath = "},
      {Format("100%% of %s", "/tmp/a%d"), "100% of /tmp/a%d"},
      {Format("%d", -5L), "-5"},
      {Format("%s", Error::New("boom")), "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x1b\x7f", "\"\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\xa0", "\"\\u00a0\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// One code point of each kind, quoted alone. The kinds come from the
// character database as Python's unicodedata and the charts give them,
// apart from the code under test; an empty escape means printed as it is.
TEST(FormatTest, EscapeUnprintableLeavesWhatPrints) {
  // Quotes, backslashes and valid letters pass unchanged, unlike in Quote, so the result is for
  // showing and not for reading back.
  EXPECT_EQ(EscapeUnprintable("at \"main\" C:\\x \xc3\xa9"), "at \"main\" C:\\x \xc3\xa9");
  EXPECT_EQ(EscapeUnprintable("\x1b[31mred\t\xff\r"), "\\x1b[31mred\\t\\xff\\r");
}

TEST(FormatTest, QuoteEscapesEveryCodePointThatDoesNotPrint) {
  struct Case {
    char32_t cp;
    const char* escape;
    const char* kind;
  } cases[] = {
      {0x061C, "\\u061c", "Cf arabic letter mark"},
      {0x180E, "\\u180e", "Cf mongolian vowel separator"},
      {0x0600, "\\u0600", "Cf arabic number sign"},
      {0x00AD, "\\u00ad", "Cf soft hyphen"},
      {0x200B, "\\u200b", "Cf zero width space"},
      {0xFEFF, "\\ufeff", "Cf zero width no-break space"},
      {0xE0001, "\\U000e0001", "Cf language tag"},
      {0xE0041, "\\U000e0041", "Cf tag latin capital letter a"},
      {0xE007F, "\\U000e007f", "Cf cancel tag"},
      {0x0085, "\\u0085", "Cc next line"},
      {0x009F, "\\u009f", "Cc application program command"},
      {0x00A0, "\\u00a0", "Zs no-break space"},
      {0x3000, "\\u3000", "Zs ideographic space"},
      {0x2028, "\\u2028", "Zl line separator"},
      {0x2029, "\\u2029", "Zp paragraph separator"},
      {0x0378, "\\u0378", "Cn unassigned"},
      {0xFFFF, "\\uffff", "Cn noncharacter, last of the basic plane"},
      {0x1FAF9, "\\U0001faf9", "Cn unassigned above the basic plane"},
      {0xE0080, "\\U000e0080", "Cn unassigned among the tags"},
      {0x10FFFF, "\\U0010ffff", "Cn the last code point"},
      {0xE000, "\\ue000", "Co private use"},
      {0xF0000, "\\U000f0000", "Co supplementary private use"},
      {0x100000, "\\U00100000", "Co supplementary private use b"},
      {0x00E9, "", "Ll"},
      {0x02C6, "", "Lm"},
      {0x4E00, "", "Lo"},
      {0x31350, "", "Lo new in Unicode 15.0 (CJK extension H)"},
      {0x10400, "", "Lu above the basic plane"},
      {0x0301, "", "Mn"},
      {0x0903, "", "Mc"},
      {0x20DD, "", "Me"},
      {0x0660, "", "Nd"},
      {0x2160, "", "Nl"},
      {0x00BD, "", "No"},
      {0x00A1, "", "Po"},
      {0x2014, "", "Pd"},
      {0x20AC, "", "Sc"},
      {0x1F3FB, "", "Sk"},
      {0x00A9, "", "So"},
      {0xFFFD, "", "So replacement character"},
      {0x1F600, "", "So above the basic plane"},
      {0x1FAF8, "", "So new in Unicode 15.0"},
  };
  for (const Case& c : cases) {
    // Built from the number and not written as a literal, so the input bytes and the expected
    // escape come from the same value.
    const std::string in = utf8(c.cp);
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap in
    // "\"" + std::string(...).
    std::string want = "\"";
    want += *c.escape != '\0' ? std::string(c.escape) : in;
    want += '"';
    EXPECT_EQ(Quote(in), want) << c.kind;
  }
}

}  // namespace
}  // namespace launcher
