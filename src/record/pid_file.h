// SPDX-License-Identifier: Apache-2.0
// The folder record/ owns the record of the server: the pid file and its
// lock, the identity and seal kept in its attributes, root's trust in a
// record and in the files it writes into, the handle
// on the recorded process and what a process shows of itself. It uses sys/
// and text/ alone.
// The pid file: one recorded process id, guarded by an advisory whole-file
// lock on the file's path (shared for reading, exclusive for writing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "record/process_handle.h"
#include "record/server_proof.h"

namespace launcher::process {

// What the pid file records: the pid and, where it was kept with the pid,
// the identity of the process it named when it was written.
struct PidRecord {
  int64_t Pid = 0;
  std::optional<ProcessIdentity> Identity;

  bool operator==(const PidRecord&) const = default;
};

// The recorded process, found alive: the record and a handle on the very
// process it names.
struct LiveServer {
  PidRecord Record;
  ProcessHandle Handle;
};

// The pid file's interface is AcquireLock, Alive, ClearPid, ReadPid,
// ReleaseLock and WritePid. The commands use the fuller FindServer,
// ClearPidIf and ReadRecord in place of Alive, ClearPid and ReadPid, which
// stay for a whole interface and are called by the tests alone.
class LockablePidFile {
 public:
  virtual ~LockablePidFile() = default;
  // Takes the exclusive lock and keeps it until WritePid or ClearPid.
  virtual Error AcquireLock() = 0;
  // True when FindServer finds the recorded process; a record that cannot
  // be read gives false.
  virtual bool Alive() = 0;
  // The recorded process when it runs, read once; none when it does not,
  // and an error where the record could not be read for a reason other
  // than what it holds (no lock, no descriptor left). Like ReadPid, it
  // keeps an exclusive lock taken by AcquireLock.
  //
  // Only a positive answer ends the recorded process's life: no such
  // process, a thread group that has exited, or an identity that was read
  // and differs. An identity that was read and matches proves the process
  // the recorded one, running even where it may not be signalled. Without
  // an identity, or where it cannot be read or compared, the pid decides:
  // a process that may not be signalled is not the server.
  //
  // A launcher that runs as root takes a record that a user other than root
  // could have written (the file's owner, or anyone where group or others
  // may write it) to name only a process that runs as that one user alone,
  // or a process of root's that shows itself the server of this site (see
  // ShowsServerOf), whether root sealed it into the record or an older
  // release recorded it without a seal. Any other process it may name is not
  // the server; one that cannot be looked at is an error that names the
  // process, the record and what to do, since it may well be the server.
  virtual Result<std::optional<LiveServer>> FindServer() = 0;
  virtual Error ClearPid() = 0;
  // Clears the file only while it still names the process of `record`:
  // the same pid, and the same identity where the file keeps one (a file
  // system without extended attributes keeps none). Checked and cleared
  // under one exclusive lock; true when it did.
  virtual Result<bool> ClearPidIf(const PidRecord& record) = 0;
  // Reads under a shared lock that it releases again; under the exclusive
  // lock of AcquireLock it reads and keeps that lock for the WritePid.
  virtual Result<int64_t> ReadPid() = 0;
  // The pid with the identity kept beside it, under the same locking.
  virtual Result<PidRecord> ReadRecord() = 0;
  virtual Error ReleaseLock() = 0;
  // Readies what a lock that is to come needs (its descriptor), so that
  // taking it later costs the lock alone; true when it is ready. A failure
  // here is left for the lock itself to meet and report.
  virtual bool PrepareLock() { return false; }
  // Records `pid`, with the identity of that process where it can be read
  // and kept (an extended attribute of the file); the content is the pid
  // alone either way. Root also seals the identity into an attribute that
  // only it may write, where another user could write the file.
  virtual Error WritePid(int64_t pid) = 0;
};

// Whether opening the pid file may create it.
enum class PidFileCreation {
  // It and its directories are created, where missing, by the first
  // write (AcquireLock included); until then a missing file records
  // nothing.
  kCreate,
  // Nothing is created: a file that is missing records nothing, as an
  // empty one does, and cannot be written.
  kNone,
};

// Opens the pid file at `path`, the record of the server of `site`.
Result<std::unique_ptr<LockablePidFile>> OpenPidFile(
    const std::string& path, ServerSite site = {},
    PidFileCreation creation = PidFileCreation::kCreate);

}  // namespace launcher::process
