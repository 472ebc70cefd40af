// The command handlers: run, start, stop, kill, restart and status.
#pragma once

#include "args/options.h"
#include "error.h"
#include "process/process.h"

namespace launcher {

// The path of the running executable, read once by main; the daemon child
// is started from it.
void SetExecutablePath(std::string path);
// The process's complete argument list, program path included.
void SetProcessArgs(StringList args);

Error run(process::LockablePidFile& pidFile, const Options& options);
Error start(process::LockablePidFile& pidFile, const Options& options);
Error stop(process::LockablePidFile& pidFile);
Error kill(process::LockablePidFile& pidFile);
Error restart(process::LockablePidFile& pidFile, const Options& options);
// Ends the process with status 3 when nothing runs.
Error status(process::LockablePidFile& pidFile);

// The shared "Not running" value, recognised by identity.
const Error& ErrNotRunning();

}  // namespace launcher
