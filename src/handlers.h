// The command handlers: run, start, stop, kill, restart and status.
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
Error kill(process::LockablePidFile& pidFile);
Error restart(process::LockablePidFile& pidFile, const Options& options, const Invocation& self);
// Ends the process with status 3 when nothing runs.
Error status(process::LockablePidFile& pidFile);

// The shared "Not running" value, recognised by identity.
const Error& ErrNotRunning();

}  // namespace launcher
