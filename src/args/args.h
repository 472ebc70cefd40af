// The launcher's option table, the command-word search and the usage text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "args/flags.h"
#include "commands/commands.h"
#include "error.h"

namespace launcher {

// The version of this build; an empty one shows no banner.
const std::string& Version();
void SetVersionForTesting(std::string version);

// Argument zero as the caller gave it, shown in the "Usage:" line.
void SetProgramName(std::string name);
const std::string& ProgramName();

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

// The raw option values of one command line.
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

  void PrintUsage() const { parser->Usage(); }
};

// A record with its parser made and all seventeen options registered. The
// parser points into the record, so it stays where it is made.
std::shared_ptr<parseFlags> newParseFlags();

// Splits attached values off "-D" and "-J" arguments.
StringList transformArgs(const StringList& args);

struct ParsedArgs {
  CommandCode code = kNoCommand;
  std::shared_ptr<parseFlags> flags;
  Error error;
};

// Parses the arguments after the program name. Ends the process for an
// empty list (usage, status 1) and for option errors (status 2) or "-h".
ParsedArgs ParseArgs(const StringList& args);

// The four usage lines on standard output and the listing on standard error.
void PrintUsageText(const FlagSet& parser);

}  // namespace launcher
