// SPDX-License-Identifier: Apache-2.0
#include "sys/signals.h"

#include <cerrno>
#include <csignal>

namespace launcher {

// Resets dispositions one signal number at a time, then empties the mask, giving up at the first
// unexpected errno.
int ResetAllSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  if (::sigemptyset(&action.sa_mask) != 0) return errno;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &action, nullptr) != 0 && errno != EINVAL) return errno;
  }
  // Unblocking comes last, so a signal held pending until now meets its default action, not an
  // inherited handler.
  sigset_t none;
  if (::sigemptyset(&none) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
  return 0;
}

}  // namespace launcher
