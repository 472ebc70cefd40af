// SPDX-License-Identifier: Apache-2.0
#include "children/inheritance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "sys/descriptors_above.h"
#include "sys/own_pid.h"
#include "sys/signals.h"

namespace launcher::process {
namespace {

// The signals that end the launcher as PID 1 would, and those of them whose
// handler this process has set, as the kernel's own table of handlers is:
// one per process. Constant-initialized, so that reading it in a child
// that shares this memory runs no initializer.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
sigset_t caughtSignals{};

[[noreturn]] void endAsTheDefaultWould(int sig) { ::_exit(128 + sig); }

}  // namespace

Error EndOnStopSignalsAsInit() {
  if (OwnPid() != 1) return {};
  for (int sig : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return ErrnoError(errno);
    // An ignored signal stays ignored, for Java as well.
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction action {};
    action.sa_handler = endAsTheDefaultWould;
    // Noted first: from the moment the handler is set, a child may need it.
    ::sigaddset(&caughtSignals, sig);
    if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(sig, &action, nullptr) != 0) {
      return ErrnoError(errno);
    }
  }
  return {};
}

void DefaultCaughtSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig : kStopSignals) {
    if (::sigismember(&caughtSignals, sig) == 1) (void)::sigaction(sig, &action, nullptr);
  }
}

Result<InheritedChildSignal> ResetChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  InheritedChildSignal inherited;
  if (::sigemptyset(&action.sa_mask) != 0 ||
      ::sigaction(SIGCHLD, &action, &inherited.Action) != 0) {
    return {{}, ErrnoError(errno)};
  }
  return {inherited, Error()};
}

Error RestoreChildSignal(const InheritedChildSignal& inherited) {
  if (::sigaction(SIGCHLD, &inherited.Action, nullptr) != 0) return ErrnoError(errno);
  return {};
}

Error DropInheritance() {
  if (Error err = ForDescriptorsAbove(STDERR_FILENO, AboveAction::kCloseOnExec)) return err;
  if (int err = ResetAllSignals()) return ErrnoError(err);
  return {};
}

}  // namespace launcher::process
