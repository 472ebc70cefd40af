// SPDX-License-Identifier: Apache-2.0
#include "children/wait_status.h"

#include <sys/wait.h>

#include <cstring>
#include <string>

namespace launcher::process {
namespace {

std::string signalText(int sig) {
  const char* description = ::sigdescr_np(sig);
  if (description == nullptr) return "signal " + std::to_string(sig);
  std::string text = description;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + signalText(WTERMSIG(status)));
  return Error::New("unexpected wait status " + std::to_string(status));
}

}  // namespace launcher::process
