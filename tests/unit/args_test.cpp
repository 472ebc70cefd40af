// SPDX-License-Identifier: Apache-2.0
#include "args/args.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/capture_fd.h"
#include "support/files.h"

namespace launcher {
namespace {

using enum CommandCode;
using launcher::testing::CaptureFd;
using launcher::testing::ReadFile;

using L = std::vector<std::string>;

// An attached value of "-D" or "-J" is split off, wherever the argument
// stands; "-D" or "-J" alone, "--D..." and other options stay as they are.
TEST(ArgsTest, TransformArgsSplitsAttachedValues) {
  // The first two arguments become four words. The lone "-D" then takes the next word, "-J", as
  // its value, which is why "-J" ends up among the system properties and not as an option.
  ParsedArgs split = ParseArgs({"-Dnode.environment=test", "-J-Xmx4g", "-D", "-J", "run"});
  ASSERT_FALSE(split.error) << split.error.Text();
  EXPECT_EQ(split.flags->systemPropertiesOpt.Values(), (L{"node.environment=test", "-J"}));
  EXPECT_EQ(split.flags->jvmOpt.Values(), (L{"-Xmx4g"}));
  // Two dashes keep the word whole, so it is parsed as an option named Dx; the message shows it
  // with one dash.
  EXPECT_EQ(ParseArgs({"--Dx=y", "run"}).error.Text(), "flag provided but not defined: -Dx");
  EXPECT_EQ(ParseArgs({"-Xa", "run"}).error.Text(), "flag provided but not defined: -Xa");
  // The splitting also reaches words after "--", so the one argument comes back as two words
  // joined by a space.
  EXPECT_EQ(ParseArgs({"-v", "--", "-Dk=v"}).error.Text(), "unknown command: -D k=v");
}

TEST(ArgsTest, ArrayFlagsTrimUnicodeSpace) {
  ArrayFlags flags;
  flags.Set(" -Xmx4g ");
  // An empty value is kept as an element; it is not dropped.
  flags.Set("");
  // The bytes are a no-break space before the x and an ideographic space after it, both in UTF-8.
  flags.Set("\xc2\xa0x\xe3\x80\x80");
  EXPECT_EQ(flags.Values(), (L{"-Xmx4g", "", "x"}));
  // Values are joined by one space, so the empty one in the middle shows as two spaces in a row.
  EXPECT_EQ(flags.String(), "-Xmx4g  x");
  EXPECT_EQ(ArrayFlags().String(), "");
}

// The error is the full expected text; an empty string means that no error is expected.
struct CommandCase {
  L args;
  CommandCode code;
  const char* error;
};

TEST(ArgsTest, FindsTheCommand) {
  // The last two rows show how a word is used up. A boolean option does not take the next word, so
  // "false" is left as the command. "-Dfoo" is split before parsing, so --etc-dir takes "-D" and
  // "foo" is left.
  const CommandCase cases[] = {
      {{"run", "-v", "extra", "words"}, kRun, ""},
      {{"-v", "run"}, kRun, ""},
      {{"RUN"}, kRun, ""},
      {{"-v", "Status"}, kStatus, ""},
      {{"--", "run"}, kRun, ""},
      {{"run", "--", "-v"}, kRun, ""},
      {{"-help", "foo", "bar"}, kHelp, ""},
      {{"-help=true", "run"}, kHelp, ""},
      {{"-v", "run", "-J", "x"}, kNoCommand, "unknown command: run -J x"},
      {{"-v"}, kNoCommand, "unknown command: "},
      {{"foo", "bar"}, kNoCommand, "unknown command: foo bar"},
      {{"foo", "-help"}, kNoCommand, "unknown command: foo -help"},
      {{"-verbose", "false", "run"}, kNoCommand, "unknown command: false run"},
      {{"--etc-dir", "-Dfoo", "run"}, kNoCommand, "unknown command: foo run"},
  };
  for (const CommandCase& c : cases) {
    ParsedArgs parsed = ParseArgs(c.args);
    EXPECT_EQ(parsed.code, c.code) << c.args[0];
    EXPECT_EQ(parsed.error.Text(), c.error) << c.args[0];
    // The flags are there for the caller even when the command line was rejected.
    ASSERT_NE(parsed.flags, nullptr);
  }
}

TEST(ArgsTest, CommandLinesThatEndInTheUsage) {
  const struct {
    L args;
    ArgsOutcome outcome;
    const char* error;
  } cases[] = {
      {{}, ArgsOutcome::kNoArguments, ""},
      {{"-h"}, ArgsOutcome::kHelpOption, ""},
      {{"run", "--h=x"}, ArgsOutcome::kHelpOption, ""},
      {{"-help", "foo"}, ArgsOutcome::kHelpOption, ""},
      {{"status", "-help"}, ArgsOutcome::kHelpOption, ""},
      {{"-x", "run"}, ArgsOutcome::kOptionError, "flag provided but not defined: -x"},
      {{"run", "-config"}, ArgsOutcome::kOptionError, "flag needs an argument: -config"},
      {{"-v=maybe", "help"},
       ArgsOutcome::kOptionError,
       "invalid boolean value \"maybe\" for -v: parse error"},
      // An unknown command is an error of its own, not the usage.
      {{"foo"}, ArgsOutcome::kUnknownCommand, "unknown command: foo"},
  };
  for (const auto& c : cases) {
    ParsedArgs parsed = ParseArgs(c.args);
    // The first row has no arguments, so args[0] must not be read for the label.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(parsed.outcome, c.outcome) << label;
    EXPECT_EQ(parsed.error.Text(), c.error) << label;
  }
}

TEST(ArgsTest, CollectsOptionValues) {
  ParsedArgs parsed =
      ParseArgs({"-v", "-verbose=false", "-config", "a", "-config", "b", "-D", "key=value",
                 "--D=key=value", "-D=x", "-Dk=v", "-J", " -Xmx4g ", "--etc-dir", "-D", "start"});
  ASSERT_FALSE(parsed.error);
  EXPECT_EQ(parsed.code, kStart);
  // Both spellings of verbose set one flag and a repeated option replaces its value, so the last
  // one given wins. "-D=x" is split after the D and keeps its equals sign in the value, while
  // "--D=key=value" is cut at the first equals sign by the parser. --etc-dir takes the bare "-D"
  // as its value.
  const parseFlags& f = *parsed.flags;
  EXPECT_FALSE(f.verboseOpt);
  EXPECT_EQ(f.configOpt, "b");
  EXPECT_EQ(f.etcDirOpt, "-D");
  EXPECT_EQ(f.systemPropertiesOpt.Values(), (L{"key=value", "key=value", "=x", "k=v"}));
  EXPECT_EQ(f.jvmOpt.Values(), (L{"-Xmx4g"}));
}

TEST(ArgsTest, ListingOfAllOptions) {
  std::string listing;
  (void)CaptureFd(STDOUT_FILENO, [&] {
    // Only what goes to standard error is compared; the outer capture keeps the standard output
    // part of the usage out of the test's own output.
    listing = CaptureFd(STDERR_FILENO, [] { PrintUsage(Console{false}, "", "launcher"); });
  });
  EXPECT_EQ(listing, ReadFile(std::string(LAUNCHER_TEST_SOURCE_DIR) + "/golden/usage_listing.txt"));
}

}  // namespace
}  // namespace launcher
