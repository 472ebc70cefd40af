// SPDX-License-Identifier: Apache-2.0
// The launcher's option table, the command-word search and the usage text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "args/flags.h"
#include "commands/commands.h"
#include "console.h"
#include "error.h"

namespace launcher {

// The value of a repeatable option, in command-line order.
class ArrayFlags {
 public:
  // Appends `value` with its surrounding Unicode white space removed.
  void Set(std::string_view value);
  std::string String() const;
  const StringList& Values() const { return values_; }

 private:
  StringList values_;
};

// The raw option values of one command line, which ParseArgs hands to
// option resolution: internal to the two, hence its lower-case name.
struct parseFlags {
  std::unique_ptr<FlagSet> parser;
  bool helpOpt = false;
  bool verboseOpt = false;
  std::string etcDirOpt;
  std::string launcherConfigOpt;
  std::string nodeConfigOpt;
  std::string jvmConfigOpt;
  std::string configOpt;
  std::string secretsConfigOpt;
  std::string logLevelsFileOpt;
  std::string jvmDir;
  std::string dataDirOpt;
  std::string pidFileOpt;
  std::string launcherLogFileOpt;
  std::string serverLogFileOpt;
  ArrayFlags jvmOpt;
  ArrayFlags systemPropertiesOpt;
};

// Where a command line leads: to a command, or to the usage and the end of
// the launcher, which the entry point prints and picks the status of.
enum class ArgsOutcome {
  kCommand,         // a command word
  kUnknownCommand,  // no command word; the error says what stood in its place
  kHelpOption,      // "-help" or "-h"
  kNoArguments,     // nothing at all after the program name
  kOptionError,     // a malformed option; the error holds the parser's message
};

struct ParsedArgs {
  ArgsOutcome outcome = ArgsOutcome::kCommand;
  CommandCode code = CommandCode::kNoCommand;
  std::unique_ptr<parseFlags> flags;
  Error error;
};

// Parses the arguments after the program name; prints nothing.
ParsedArgs ParseArgs(const StringList& args);

// The usage lines on standard output, `programName` being argument zero as
// the caller gave it, and the listing of every option on standard error.
// The banner shows `version`; an empty one shows none. Cold: placed apart
// from the code that every command runs.
[[gnu::cold]] void PrintUsage(const Console& console, std::string_view version,
                              std::string_view programName);

}  // namespace launcher
