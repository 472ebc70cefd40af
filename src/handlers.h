// SPDX-License-Identifier: Apache-2.0
// The command handlers: run, start, stop, kill, restart and status. Each
// prints its INFO lines and returns what happened; the entry point chooses
// the exit status.
#pragma once

#include "args/options.h"
#include "commands/invocation.h"
#include "console.h"
#include "error.h"
#include "process/inheritance.h"
#include "process/process.h"
#include "process/start_report.h"

namespace launcher {

// Java gets the SIGCHLD disposition `childSignal` that the launcher was given.
Error run(process::LockablePidFile& pidFile, const Options& options,
          const process::InheritedChildSignal& childSignal);
// The invoking process starts the daemon child from `self`; the daemon
// child, which `report` names as such, becomes Java.
Error start(process::LockablePidFile& pidFile, const Options& options, const Invocation& self,
            const Console& console, const process::StartReportChannel& report);
Error stop(process::LockablePidFile& pidFile, const Console& console);
// `kill`: named apart from the system call it makes.
Error killServer(process::LockablePidFile& pidFile, const Console& console);
Error restart(process::LockablePidFile& pidFile, const Options& options, const Invocation& self,
              const Console& console, const process::StartReportChannel& report);
// What `status` found: the entry point ends with its own status for each.
enum class ServerState { kRunning, kNotRunning };
Result<ServerState> status(process::LockablePidFile& pidFile, const Console& console);

// The shared "Not running" value, recognised by identity.
const Error& ErrNotRunning();

}  // namespace launcher
