// SPDX-License-Identifier: Apache-2.0
// The command words, their codes and the argument rewrite of a restart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

enum class CommandCode { kNoCommand, kRun, kStart, kStop, kRestart, kKill, kStatus, kHelp };

// The code of a command word in any letter case, kNoCommand for anything else.
CommandCode ParseCommand(std::string_view word);
bool IsCommand(std::string_view word);
// The words in the order users are shown them.
std::vector<std::string> ListAll();
// A copy of `args` with every "restart" (any case) turned into "start".
std::vector<std::string> RewriteArgs(const std::vector<std::string>& args);

}  // namespace launcher
