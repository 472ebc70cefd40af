#include "args/args.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using enum CommandCode;

using L = std::vector<std::string>;

TEST(ArgsTest, TransformArgsSplitsAttachedValues) {
  EXPECT_EQ(transformArgs({"-Dnode.environment=test", "-J-Xmx4g", "-D", "-J", "--Dx=y", "-Xa"}),
            (L{"-D", "node.environment=test", "-J", "-Xmx4g", "-D", "-J", "--Dx=y", "-Xa"}));
  EXPECT_EQ(transformArgs({"run", "--", "-Dk=v"}), (L{"run", "--", "-D", "k=v"}));
}

TEST(ArgsTest, ArrayFlagsTrimUnicodeSpace) {
  ArrayFlags flags;
  flags.Set(" -Xmx4g ");
  flags.Set("");
  flags.Set("\xc2\xa0x\xe3\x80\x80");
  EXPECT_EQ(flags.Values(), (L{"-Xmx4g", "", "x"}));
  EXPECT_EQ(flags.String(), "-Xmx4g  x");
  EXPECT_EQ(ArrayFlags().String(), "");
}

struct CommandCase {
  L args;
  CommandCode code;
  const char* error;
};

TEST(ArgsTest, FindsTheCommand) {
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
      {{"foo"}, ArgsOutcome::kCommand, "unknown command: foo"},
  };
  for (const auto& c : cases) {
    ParsedArgs parsed = ParseArgs(c.args);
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
  const parseFlags& f = *parsed.flags;
  EXPECT_FALSE(f.verboseOpt);
  EXPECT_EQ(f.configOpt, "b");
  EXPECT_EQ(f.etcDirOpt, "-D");
  EXPECT_EQ(f.systemPropertiesOpt.Values(), (L{"key=value", "key=value", "=x", "k=v"}));
  EXPECT_EQ(f.jvmOpt.Values(), (L{"-Xmx4g"}));
}

TEST(ArgsTest, ListingOfAllOptions) {
  auto flags = newParseFlags();
  EXPECT_EQ(flags->parser->Defaults(),
            "  -D value\n    \tSet a Java system property. Can be used multiple times\n"
            "  -J value\n    \tSets a JVM option. Can be used multiple times\n"
            "  -config string\n    \tDefaults to ETC_DIR/config.properties\n"
            "  -data-dir string\n    \tDefaults to INSTALL_PATH\n"
            "  -etc-dir string\n    \tDefaults to INSTALL_PATH/etc\n"
            "  -help\n    \tDisplays help\n"
            "  -jvm-config string\n    \tDefaults to ETC_DIR/jvm.config\n"
            "  -jvm-dir string\n    \tJVM installation directory\n"
            "  -launcher-config string\n    \tDefaults to INSTALL_PATH/bin/launcher.properties\n"
            "  -launcher-log-file string\n"
            "    \tDefaults to DATA_DIR/var/log/launcher.log (only in daemon mode)\n"
            "  -log-levels-file string\n    \tDefaults to ETC_DIR/log.properties\n"
            "  -node-config string\n    \tDefaults to ETC_DIR/node.properties\n"
            "  -pid-file string\n    \tDefaults to DATA_DIR/var/run/launcher.pid\n"
            "  -secrets-config string\n    \tDefaults to ETC_DIR/secrets.toml\n"
            "  -server-log-file string\n"
            "    \tDefaults to DATA_DIR/var/log/server.log (only in daemon mode)\n"
            "  -v\tVerbose output\n"
            "  -verbose\n    \tVerbose output\n");
}

}  // namespace
}  // namespace launcher
