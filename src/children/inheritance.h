// SPDX-License-Identifier: Apache-2.0
// What a launcher process keeps of what its caller left it: the daemon
// child drops it all before it becomes Java, while `run` passes it on.
#pragma once

#include <csignal>

#include "error.h"

namespace launcher::process {

// As PID 1 of a pid namespace, a signal whose action is the default is
// dropped by the kernel. While the launcher is PID 1, SIGHUP, SIGINT, SIGQUIT
// and SIGTERM, where the caller left them at their default, end it at once
// with status 128 plus the signal's number, as they would end any other
// process; the exec of Java puts them back to the default, and an init
// that `run` stays takes them in to pass them on. Elsewhere it changes
// nothing.
Error EndOnStopSignalsAsInit();

// Puts back to the default every signal whose handler this process set
// (those of EndOnStopSignalsAsInit), for a child that shares this
// process's memory until its exec, where a handler of ours must not run.
// Async-signal-safe; the kernel's own exec does the same for the program.
void DefaultCaughtSignals();

// The SIGCHLD disposition this process was given, kept by the entry point
// for a program that is to get exactly what the launcher was given.
struct InheritedChildSignal {
  struct sigaction Action {};
};

// Puts SIGCHLD to its default at start-up and returns what was inherited:
// an ignored SIGCHLD makes the kernel reap children by itself, and the
// wait for `java -version` would then find none.
Result<InheritedChildSignal> ResetChildSignal();
// Gives SIGCHLD back the disposition `inherited`.
Error RestoreChildSignal(const InheritedChildSignal& inherited);

// For the daemon child: every descriptor above 2 becomes close-on-exec,
// every signal disposition goes back to its default and the signal mask
// is emptied, so that Java keeps no pipe, lock or ignored signal of
// whoever ran `start`.
Error DropInheritance();

}  // namespace launcher::process
