// SPDX-License-Identifier: Apache-2.0
#include "args/args.h"

#include <unistd.h>

#include "args/layout_defaults.h"
#include "console.h"
#include "sys/write_all.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace launcher {

namespace {

// One green usage line with its value in yellow. Write failures are of no
// consequence for a usage text, here and in PrintUsage.
void usageLine(const Console& console, std::string_view before, std::string_view value,
               std::string_view after) {
  // The value is wrapped on its own before the whole line is, so the yellow piece ends up nested
  // inside the green text.
  std::string text(before);
  text += ColorWrapper(console, {kYellow}).Wrap(value);
  text += after;
  (void)WriteAll(STDOUT_FILENO, ColorWrapper(console, {kGreen}).Wrap(text));
}

// A record with its parser made and all seventeen options registered. The
// parser points into the record, so it stays where it is made.
std::unique_ptr<parseFlags> newParseFlags() {
  // The record is on the heap because the parser keeps addresses of its fields: handing the
  // unique_ptr on moves the pointer and leaves those addresses valid.
  auto f = std::make_unique<parseFlags>();
  f->parser = std::make_unique<FlagSet>();
  FlagSet& p = *f->parser;
  // The two list callbacks capture this plain pointer, since `f` itself is moved out on return and
  // a reference to it would dangle.
  parseFlags* raw = f.get();
  p.Bool("help", &f->helpOpt, "Displays help");
  // Both spellings write to the same field, so code that reads it cannot tell which was given.
  p.Bool("verbose", &f->verboseOpt, "Verbose output");
  p.Bool("v", &f->verboseOpt, "Verbose output");
  // The defaults appear only in the usage text and are not handed to the parser as values. The
  // directory macros must be string literals, as they are joined to the text at compile time.
  p.String("etc-dir", &f->etcDirOpt, "Defaults to " LAUNCHER_ETC_DIR_TEXT);
  p.String("launcher-config", &f->launcherConfigOpt,
           "Defaults to INSTALL_PATH/bin/launcher.properties");
  p.String("node-config", &f->nodeConfigOpt, "Defaults to ETC_DIR/node.properties");
  p.String("jvm-config", &f->jvmConfigOpt, "Defaults to ETC_DIR/jvm.config");
  p.String("config", &f->configOpt, "Defaults to ETC_DIR/config.properties");
  p.String("secrets-config", &f->secretsConfigOpt, "Defaults to ETC_DIR/secrets.toml");
  p.String("log-levels-file", &f->logLevelsFileOpt, "Defaults to ETC_DIR/log.properties");
  p.String("jvm-dir", &f->jvmDir, "JVM installation directory");
  p.String("data-dir", &f->dataDirOpt, "Defaults to " LAUNCHER_DATA_DIR_TEXT);
  p.String("pid-file", &f->pidFileOpt, "Defaults to " LAUNCHER_RUN_DIR_TEXT "/launcher.pid");
  p.String("launcher-log-file", &f->launcherLogFileOpt,
           "Defaults to " LAUNCHER_LOG_DIR_TEXT "/launcher.log (only in daemon mode)");
  p.String("server-log-file", &f->serverLogFileOpt,
           "Defaults to " LAUNCHER_LOG_DIR_TEXT "/server.log (only in daemon mode)");
  p.List(
      "J", [raw](std::string_view v) { raw->jvmOpt.Set(v); },
      "Sets a JVM option. Can be used multiple times");
  p.List(
      "D", [raw](std::string_view v) { raw->systemPropertiesOpt.Set(v); },
      "Set a Java system property. Can be used multiple times");
  return f;
}

// Splits attached values off "-D" and "-J" arguments.
StringList transformArgs(const StringList& args) {
  StringList out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // "-Dkey=val" becomes "-D" and "key=val"; left whole, it would read as an option named "Dkey".
    // A bare "-D" passes unchanged, and its value is the argument that follows.
    if (arg.size() > 2 && (arg.compare(0, 2, "-D") == 0 || arg.compare(0, 2, "-J") == 0)) {
      out.push_back(arg.substr(0, 2));
      out.push_back(arg.substr(2));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

}  // namespace

void ArrayFlags::Set(std::string_view value) { values_.push_back(TrimUnicodeSpace(value)); }

// Boundaries are lost when a value itself holds a space; Values() keeps them.
std::string ArrayFlags::String() const { return JoinStrings(values_, " "); }

// Builds a throwaway option record for the listing, so the usage text shows the same table that
// ParseArgs accepts.
void PrintUsage(const Console& console, std::string_view version, std::string_view programName) {
  if (!version.empty()) usageLine(console, "Korvane launcher version: ", version, "\n");
  usageLine(console, "Usage: ", programName, " [options] command\n");
  usageLine(console, "Commands available: ", JoinStrings(ListAll(), ", "), "\n");
  (void)WriteAll(STDOUT_FILENO, ColorWrapper(console, {kGreen}).Wrap("Configuration options:\n"));
  (void)WriteAll(STDERR_FILENO, newParseFlags()->parser->Defaults());
}

ParsedArgs ParseArgs(const StringList& rawArgs) {
  ParsedArgs parsed;
  parsed.flags = newParseFlags();
  // This return guards the `args[0]` below; transformArgs never shortens a list, so a non-empty
  // input keeps a first element.
  if (rawArgs.empty()) {
    parsed.outcome = ArgsOutcome::kNoArguments;
    return parsed;
  }
  StringList args = transformArgs(rawArgs);
  // A leading command word takes every option after it; otherwise the
  // options come first and the one word left is the command.
  CommandCode first = ParseCommand(args[0]);
  auto [rest, err] = parsed.flags->parser->Parse(
      first != CommandCode::kNoCommand ? StringList(args.begin() + 1, args.end()) : args);
  // Tested before the general error case, because the help request is itself an error value and
  // would otherwise be reported as a malformed option. `code` stays kNoCommand here, even after a
  // leading command word.
  if (err.Is(FlagSet::ErrHelp())) {
    parsed.outcome = ArgsOutcome::kHelpOption;
    return parsed;
  }
  if (err) {
    parsed.outcome = ArgsOutcome::kOptionError;
    parsed.error = err;
    return parsed;
  }
  // No return here: `code` is still filled in below, so a leading command followed by "-help"
  // yields kHelpOption together with that command's code.
  if (parsed.flags->helpOpt) parsed.outcome = ArgsOutcome::kHelpOption;
  if (first != CommandCode::kNoCommand) {
    parsed.code = first;
  } else if (parsed.flags->helpOpt) {
    // Comes before the check of the remaining words, so "-help foo" asks for help and is no
    // unknown command.
    parsed.code = CommandCode::kHelp;
  } else if (rest.size() == 1 && IsCommand(rest[0])) {
    parsed.code = ParseCommand(rest[0]);
  } else {
    // With "-v foo bar" two words remain, and the error reads "unknown command: foo bar"; with
    // "-v" alone none remain and nothing follows the colon.
    parsed.outcome = ArgsOutcome::kUnknownCommand;
    parsed.error = Errorf("unknown command: %s", JoinStrings(rest, " "));
  }
  return parsed;
}

}  // namespace launcher
