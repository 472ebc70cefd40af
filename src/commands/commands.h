// The command words, their codes and the argument rewrite of a restart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

using CommandCode = int;

constexpr CommandCode kNoCommand = 0;
constexpr CommandCode kRun = 1;
constexpr CommandCode kStart = 2;
constexpr CommandCode kStop = 3;
constexpr CommandCode kRestart = 4;
constexpr CommandCode kKill = 5;
constexpr CommandCode kStatus = 6;
constexpr CommandCode kHelp = 7;

// The code of a command word in any letter case, 0 for anything else.
CommandCode ParseCommand(std::string_view word);
bool IsCommand(std::string_view word);
// The words in the order users are shown them.
std::vector<std::string> ListAll();
// A copy of `args` with every "restart" (any case) turned into "start".
std::vector<std::string> RewriteArgs(const std::vector<std::string>& args);

}  // namespace launcher
