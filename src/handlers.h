// The command handlers: run, start, stop, kill, restart and status. Each
// prints its INFO lines and returns what happened; the entry point chooses
// the exit status.
#pragma once

#include "args/options.h"
#include "commands/invocation.h"
#include "error.h"
#include "process/process.h"

namespace launcher {

Error run(process::LockablePidFile& pidFile, const Options& options);
// The daemon child is started from `self`.
Error start(process::LockablePidFile& pidFile, const Options& options, const Invocation& self);
Error stop(process::LockablePidFile& pidFile);
// `kill`: named apart from the system call it makes.
Error killServer(process::LockablePidFile& pidFile);
Error restart(process::LockablePidFile& pidFile, const Options& options, const Invocation& self);
// What `status` found: the entry point ends with its own status for each.
enum class ServerState { kRunning, kNotRunning };
Result<ServerState> status(process::LockablePidFile& pidFile);

// The shared "Not running" value, recognised by identity.
const Error& ErrNotRunning();

}  // namespace launcher
