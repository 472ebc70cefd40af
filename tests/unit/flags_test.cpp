// SPDX-License-Identifier: Apache-2.0
#include "args/flags.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Runs small argument lists through a FlagSet and checks what it stores, what it leaves over and
// what it reports. parse registers one option of each kind, pointing them at a fresh result, so
// that no test sees values from another call. Parsing writes the options as it meets them, then
// the leftover arguments and the error text are copied in beside them. The help and listing tests
// build their own sets, because they depend on which options are registered.
struct Parsed {
  bool b = false;
  std::string s;
  std::vector<std::string> list;
  std::vector<std::string> rest;
  std::string error;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet set;
  set.Bool("b", &p.b, "a boolean");
  set.String("s", &p.s, "a string");
  // Called once for each -L, so repeated values add up, where a string option keeps only its last.
  set.List(
      "L", [&p](std::string_view v) { p.list.emplace_back(v); }, "a list");
  auto [rest, err] = set.Parse(args);
  p.rest = rest;
  p.error = err.Text();
  return p;
}

using L = std::vector<std::string>;

TEST(FlagsTest, Syntax) {
  EXPECT_EQ(parse({"-s", "x", "pos"}).s, "x");
  EXPECT_EQ(parse({"--s=x=y"}).s, "x=y");
  EXPECT_EQ(parse({"-s="}).s, "");
  EXPECT_EQ(parse({"-s", "-b"}).s, "-b");  // a string takes the next argument whatever it is
  EXPECT_EQ(parse({"-s", "a", "-s", "b"}).s, "b");
  EXPECT_EQ(parse({"-L", "a", "--L=b", "-L", ""}).list, (L{"a", "b", ""}));
  EXPECT_TRUE(parse({"-b"}).b);
  // Options take effect in order, so the later one wins.
  EXPECT_FALSE(parse({"-b", "-b=false"}).b);
  // A boolean takes a value only after "=". Here "false" is therefore the first plain argument,
  // which ends the options.
  EXPECT_EQ(parse({"-b", "false", "x"}).rest, (L{"false", "x"}));
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(parse({std::string("-b=") + v}).b) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The leading -b sets the value to true first; otherwise false could simply be the initial
    // value.
    Parsed p = parse({"-b", std::string("-b=") + v});
    EXPECT_FALSE(p.b) << v;
    EXPECT_EQ(p.error, "") << v;
  }
}

TEST(FlagsTest, WhereOptionsEnd) {
  // The first plain argument ends the options, so the -s behind it is left over, not parsed. "--"
  // also ends them and is dropped, while a single "-" is a plain argument and stays.
  EXPECT_EQ(parse({"-b", "run", "-s", "x"}).rest, (L{"run", "-s", "x"}));
  EXPECT_EQ(parse({"--", "-b"}).rest, (L{"-b"}));
  EXPECT_EQ(parse({"-", "-b"}).rest, (L{"-", "-b"}));
  EXPECT_EQ(parse({}).rest, L{});
}

TEST(FlagsTest, Errors) {
  struct Case {
    L args;
    const char* error;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x", "run"}, "flag provided but not defined: -x"},
      {{"--Dname=x"}, "flag provided but not defined: -Dname"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b=\"q\"\n"}, "invalid boolean value \"\\\"q\\\"\\n\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.args).error, c.error) << c.args[0];
}

TEST(FlagsTest, HelpShorthand) {
  for (const char* h : {"-h", "--h", "-h=1", "--h=anything"}) {
    // No option is registered, so -h is recognised without being defined, with or without a value.
    FlagSet set;
    auto [rest, err] = set.Parse({h});
    EXPECT_TRUE(err.Is(FlagSet::ErrHelp())) << h;
  }
}

// The listing is sorted by name, not by order of registration. Only the one-letter boolean has its
// text on the same line.
TEST(FlagsTest, ListingLayout) {
  FlagSet set;
  bool b;
  std::string s;
  set.String("long-name", &s, "Text");
  set.Bool("v", &b, "Short");
  set.Bool("verbose", &b, "Long");
  set.List(
      "D", [](std::string_view) {}, "List");
  EXPECT_EQ(set.Defaults(),
            "  -D value\n    \tList\n"
            "  -long-name string\n    \tText\n"
            "  -v\tShort\n"
            "  -verbose\n    \tLong\n");
}

}  // namespace
}  // namespace launcher
