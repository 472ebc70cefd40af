// SPDX-License-Identifier: Apache-2.0
// The command handlers: run, start, stop, kill, restart and status. Each
// prints its INFO lines and returns what happened; the entry point chooses
// the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args/options.h"
#include "commands/invocation.h"
#include "console.h"
#include "error.h"
#include "children/inheritance.h"
#include "record/pid_file.h"
#include "children/start_report.h"

namespace launcher {

// The handlers of the commands that start, stop or signal a server, and
// whatever only they call, are placed apart from the code that every
// command runs ([[gnu::cold]]), so that a `status` maps none of their pages;
// next to the JVM they start or the exit they wait for, where their code
// lies costs nothing.

// Java gets the SIGCHLD disposition `childSignal` that the launcher was given.
[[gnu::cold]] Error run(process::LockablePidFile& pidFile, const Options& options,
                        const process::InheritedChildSignal& childSignal);
// What a start tells beyond its error, for the entry point to say.
struct StartOutcome {
  StartOutcome() = default;
  // Most ways a start ends are an error or success alone.
  StartOutcome(Error err) : Err(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  Error Err;
  // A wait for readiness that failed: the launcher log's path and the last
  // lines the server wrote there since this start began; none where it
  // wrote nothing, or its output is no file that could be read.
  std::string LogPath;
  std::vector<std::string> ServerLines;
  // A wait for readiness that a stop signal gave up: the signal's number,
  // and the server that runs on, recorded. 0 for none.
  int StopSignal = 0;
  int64_t Server = 0;
};

// The invoking process starts the daemon child from `self`; the daemon
// child, which `report` names as such, becomes Java.
[[gnu::cold]] StartOutcome start(process::LockablePidFile& pidFile, const Options& options,
                                 const Invocation& self, const Console& console,
                                 const process::StartReportChannel& report);
// Waits as long as the stop keys of the launcher configuration allow.
[[gnu::cold]] Error stop(process::LockablePidFile& pidFile, const Options& options,
                         const Console& console);
// `kill`: named apart from the system call it makes.
[[gnu::cold]] Error killServer(process::LockablePidFile& pidFile, const Console& console);
[[gnu::cold]] StartOutcome restart(process::LockablePidFile& pidFile, const Options& options,
                                   const Invocation& self, const Console& console,
                                   const process::StartReportChannel& report);
// What `status` found: the entry point ends with its own status for each.
enum class ServerState { kRunning, kNotRunning };
Result<ServerState> status(process::LockablePidFile& pidFile, const Console& console);

// The shared "Not running" value, recognised by identity.
const Error& ErrNotRunning();

}  // namespace launcher
