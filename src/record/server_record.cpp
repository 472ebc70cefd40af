// SPDX-License-Identifier: Apache-2.0
#include "record/server_record.h"

#include <unistd.h>

#include "sys/own_pid.h"

namespace launcher::process {
namespace {

// The pid of a live process that the pid file names and that is not this
// one, or 0; an error where the record could not be read at all.
Result<int64_t> otherLiveServer(LockablePidFile& pidFile) {
  auto [server, err] = pidFile.FindServer();
  if (err) return {0, err};
  if (!server || server->Record.Pid == OwnPid()) return {0, Error()};
  return {server->Record.Pid, Error()};
}

}  // namespace

Error RefuseIfRunning(LockablePidFile& pidFile) {
  auto [pid, err] = otherLiveServer(pidFile);
  if (err) return err;
  if (pid > 0) return Errorf("already running as %d", pid);
  return Error();
}

Error RefuseIfAnyRuns(LockablePidFile& pidFile, const ServerSite& site) {
  if (Error err = RefuseIfRunning(pidFile)) return err;
  return RefuseIfUnrecordedRuns(pidFile, site);
}

Error RefuseIfUnrecordedRuns(LockablePidFile& pidFile, const ServerSite& site) {
  const pid_t found = FindServerOf(site, OwnPid());
  if (found == 0) return Error();
  // A concurrent start records its child before the child can become Java:
  // a server found here may have been recorded since the first read.
  auto [pid, err] = otherLiveServer(pidFile);
  if (err) return err;
  if (pid == found) return Errorf("already running as %d", pid);
  return Errorf("already running as %d, which the pid file does not record",
                static_cast<int64_t>(found));
}

Error LockAgainstConcurrentStart(LockablePidFile& pidFile) {
  if (Error err = pidFile.AcquireLock()) return err;
  Error refused = RefuseIfRunning(pidFile);
  // The error reported is the reason to stop; a failed release changes
  // nothing for a process that is about to end, which drops its locks.
  if (refused) (void)pidFile.ReleaseLock();
  return refused;
}

bool NamesProcess(const PidRecord& record, pid_t pid,
                  const std::optional<ProcessIdentity>& identity) {
  if (record.Pid != pid) return false;
  return !record.Identity || !identity || *record.Identity == *identity;
}

Error NotRecorded(const std::string& pidFilePath, pid_t child) {
  return Errorf("the pid file '%s' does not name the daemon process %d", pidFilePath,
                static_cast<int64_t>(child));
}

Error FindOwnRecord(LockablePidFile& pidFile, const std::string& pidFilePath) {
  const pid_t self = OwnPid();
  // The invoking process holds the lock until our pid is written.
  auto [record, err] = pidFile.ReadRecord();
  if (err) return Errorf("the daemon process %d cannot read its record: %w", self, err);
  if (!NamesProcess(record, self, IdentityOf(self))) return NotRecorded(pidFilePath, self);
  return Error();
}

}  // namespace launcher::process
