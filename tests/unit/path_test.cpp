// SPDX-License-Identifier: Apache-2.0
#include "text/path.h"

#include "sys/working_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// Pins the lexical path functions by tables of inputs and results, then compares Clean with a
// deliberately simple second implementation over a full set of short paths. Clean, Join, Dir and
// Base work on the text alone, so these cases need no files on disk. The last test ties Abs to the
// process's real working directory.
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
    // Cleaning a clean path must change nothing, so each expected value is fed back in.
    EXPECT_EQ(path::Clean(c.want), c.want) << c.want;
  }
}

// The lexical rules spelt out element by element, as plainly as they go.
std::string slowClean(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  std::string part;
  // Runs one step past the end so that the last element is handled like one followed by a slash;
  // p[i] is not read there.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') {
      part += p[i];
      continue;
    }
    // "..", when it cannot cancel a name, is kept in a relative path and dropped at the root:
    // "a/../.." gives "..", "/a/../.." gives "/".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k > 0 ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// Every path of up to seven characters from "a", "." and "/": the quick
// test for a path that is clean already must never pass one that is not.
TEST(PathTest, CleanAgreesWithTheRulesOnEveryShortPath) {
  // Grows the list one length at a time from the previous length's entries: 1 + 3 + 9 + ... + 2187
  // = 3280 paths.
  std::vector<std::string> paths{""};
  for (size_t begin = 0, length = 0; length < 7; ++length) {
    // Fixed before the loop, since the vector grows inside it.
    size_t end = paths.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : {'a', '.', '/'}) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  for (const std::string& p : paths) {
    ASSERT_EQ(path::Clean(p), slowClean(p)) << p;
    // Join of nothing but empty elements stays empty, where Clean gives ".".
    ASSERT_EQ(path::Join({p}), p.empty() ? "" : slowClean(p)) << p;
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
