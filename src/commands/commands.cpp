// SPDX-License-Identifier: Apache-2.0
#include "commands/commands.h"

#include "text/unicode.h"

namespace launcher {

namespace {

// Ties each command word to its code in one table that parsing, the membership test and the word
// list all read, so a new row reaches all three. The order of the rows is the order ListAll
// returns.
struct Word {
  const char* text;
  CommandCode code;
};

constexpr Word kWords[] = {
    {"run", CommandCode::kRun},       {"start", CommandCode::kStart},
    {"stop", CommandCode::kStop},     {"restart", CommandCode::kRestart},
    {"status", CommandCode::kStatus}, {"kill", CommandCode::kKill},
    {"help", CommandCode::kHelp},
};

}  // namespace

CommandCode ParseCommand(std::string_view word) {
  // The table's words are lower case, so the input is lowered before the exact comparison: "STOP"
  // matches as "stop".
  std::string lower = LowerForMatch(word);
  for (const Word& w : kWords) {
    if (lower == w.text) return w.code;
  }
  return CommandCode::kNoCommand;
}

bool IsCommand(std::string_view word) { return ParseCommand(word) != CommandCode::kNoCommand; }

std::vector<std::string> ListAll() {
  std::vector<std::string> words;
  for (const Word& w : kWords) words.emplace_back(w.text);
  return words;
}

std::vector<std::string> RewriteArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // Only an argument that is the whole word changes; "--x=restart" is copied as it is.
    out.push_back(ParseCommand(arg) == CommandCode::kRestart ? "start" : arg);
  }
  return out;
}

}  // namespace launcher
