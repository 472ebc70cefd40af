// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using enum CommandCode;

TEST(CommandsTest, ParseCommand) {
  // Words are matched whole, without trimming. Letter case is ignored by Unicode rules and not
  // just for ASCII: the last row begins with the Kelvin sign, whose lower case is k.
  struct Case {
    const char* word;
    CommandCode code;
  } cases[] = {
      {"run", kRun},         {"RUN", kRun},        {"Start", kStart},   {"stop", kStop},
      {"restart", kRestart}, {"kill", kKill},      {"sTaTuS", kStatus}, {"help", kHelp},
      {"Run2", kNoCommand},  {" run", kNoCommand}, {"", kNoCommand},    {"\xe2\x84\xaaill", kKill},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCommand(c.word), c.code) << c.word;
  EXPECT_TRUE(IsCommand("Status"));
  EXPECT_FALSE(IsCommand("status "));
}

TEST(CommandsTest, ListAllInDisplayOrder) {
  std::vector<std::string> want{"run", "start", "stop", "restart", "status", "kill", "help"};
  EXPECT_EQ(ListAll(), want);
}

TEST(CommandsTest, RewriteArgs) {
  using L = std::vector<std::string>;
  EXPECT_EQ(RewriteArgs(L{"/opt/app/bin/launcher", "-v", "restart"}),
            (L{"/opt/app/bin/launcher", "-v", "start"}));
  EXPECT_EQ(RewriteArgs(L{"launcher", "ReStart"}), (L{"launcher", "start"}));
  // Every argument that reads "restart" in any letter case is replaced, even one that stands as
  // the value of an option.
  EXPECT_EQ(RewriteArgs(L{"launcher", "-pid-file", "RESTART", "restart"}),
            (L{"launcher", "-pid-file", "start", "start"}));
  // "restarts" only begins with the word, so the list comes back unchanged.
  L plain{"launcher", "stop", "restarts"};
  L copy = RewriteArgs(plain);
  EXPECT_EQ(copy, plain);
}

}  // namespace
}  // namespace launcher
