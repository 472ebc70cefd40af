// SPDX-License-Identifier: Apache-2.0
#include "sys/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace launcher {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},       {"/", "/"},        {"/opt//app/./etc/", "/opt/app/etc"},
      {"a/../b", "b"}, {"/a/../..", "/"}, {"../x/..", ".."},
      {"a/..", "."},   {"./", "."},       {"//x", "/x"},
      // Clean already, or nearly so.
      {".", "."},      {"..", ".."},      {"../../a", "../../a"},
      {"a", "a"},      {"/opt/app", "/opt/app"}, {"..a/b..", "..a/b.."},
      {"/..", "/"},    {"a/.", "a"},      {"./a", "a"},
      {"a/", "a"},     {"a//b", "a/b"},   {"/a/..", "/"},
      {"../a/..", ".."}, {"a/../..", ".."}, {".../.", "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
    EXPECT_EQ(path::Clean(c.want), c.want) << c.want;
  }
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(path::Join({"/opt/app", "bin", "linux-amd64", "../lib"}), "/opt/app/bin/lib");
  EXPECT_EQ(path::Join({"", "etc"}), "etc");
  EXPECT_EQ(path::Join({"", ""}), "");
  EXPECT_EQ(path::Dir("/opt/app/launcher"), "/opt/app");
  EXPECT_EQ(path::Dir("launcher.pid"), ".");
  EXPECT_EQ(path::Dir("/launcher"), "/");
  EXPECT_EQ(path::Dir("//launcher"), "/");
  EXPECT_EQ(path::Dir("a//b"), "a");
  EXPECT_EQ(path::Dir("../x"), "..");
  EXPECT_EQ(path::Dir("./x"), ".");
  EXPECT_EQ(path::Dir("/opt/app/../x"), "/opt");
  EXPECT_EQ(path::Base("/opt/app/launcher"), "launcher");
  EXPECT_EQ(path::Base("/opt/app/"), "app");
  EXPECT_EQ(path::Base(""), ".");
  EXPECT_EQ(path::Base("//"), "/");
}

TEST(PathTest, AbsUsesTheWorkingDirectory) {
  auto [wd, err] = path::Getwd();
  ASSERT_FALSE(err);
  EXPECT_EQ(path::Abs("conf/x").value, path::Join({wd, "conf/x"}));
  EXPECT_EQ(path::Abs("/a/../b").value, "/b");
}

}  // namespace
}  // namespace launcher
