// SPDX-License-Identifier: Apache-2.0
// What the pid file's record tells a command that starts a server: whether
// another one runs, and whether the daemon child is the process recorded.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "error.h"
#include "record/pid_file.h"
#include "record/process_handle.h"

namespace launcher::process {

// "already running as PID" where the record names a live process other
// than this one; the error of a record that could not be read at all.
Error RefuseIfRunning(LockablePidFile& pidFile);

// RefuseIfRunning, and then, where the record names no live server, the
// look for a server of `site` that runs all the same (its record deleted,
// emptied or rewritten): "already running as PID, which the pid file does
// not record". A server recorded while the look went on is refused as a
// recorded one.
Error RefuseIfAnyRuns(LockablePidFile& pidFile, const ServerSite& site);
// Its second half alone: the look for a server of `site` that the record
// does not name, for a caller that has asked the record already.
Error RefuseIfUnrecordedRuns(LockablePidFile& pidFile, const ServerSite& site);

// Takes the exclusive lock and tests again, under it, whether a server has
// been recorded since the first test: two commands that passed that test
// at the same moment then start one server between them, not two. The lock
// stays held for the WritePid that follows, and is let go on an error.
Error LockAgainstConcurrentStart(LockablePidFile& pidFile);

// True when `record` names `pid`, and that very process where an identity
// was kept with it and both can be read.
bool NamesProcess(const PidRecord& record, pid_t pid,
                  const std::optional<ProcessIdentity>& identity);

// The record at `pidFilePath` no longer names the daemon child: the error
// both sides of a daemon start report.
Error NotRecorded(const std::string& pidFilePath, pid_t child);

// The daemon child knows itself by its report channel, not by the record:
// it goes on only when the record names it (its pid, and its identity
// where one was kept), and otherwise fails, which its invoking process
// reports. It never takes itself for an invoking process.
Error FindOwnRecord(LockablePidFile& pidFile, const std::string& pidFilePath);

}  // namespace launcher::process
