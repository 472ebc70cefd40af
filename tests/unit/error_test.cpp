#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "text/property_map.h"

namespace launcher {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Cause());
}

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
  EXPECT_TRUE(wrapped.Cause().Cause().Is(a));
}

TEST(ErrorTest, SystemErrorsKeepTheirNumber) {
  Error err = SysError("stat", "/opt/app/etc", ENOENT);
  EXPECT_EQ(err.Text(), "stat /opt/app/etc: no such file or directory");
  EXPECT_EQ(err.SysErrno(), ENOENT);
  EXPECT_EQ(ErrnoError(EACCES).Text(), "permission denied");
  EXPECT_EQ(ErrnoError(ENOSPC).Text(), "no space left on device");
  EXPECT_EQ(Errorf("wrap: %w", err).SysErrno(), 0);
}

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

}  // namespace
}  // namespace launcher
