// The pid file: one recorded process id, guarded by an advisory whole-file
// lock on the file's path (shared for reading, exclusive for writing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "process/process_handle.h"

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

class LockablePidFile {
 public:
  virtual ~LockablePidFile() = default;
  // Takes the exclusive lock and keeps it until WritePid or ClearPid.
  virtual Error AcquireLock() = 0;
  // True when a pid can be read and names a live process that may be
  // signalled, and that is the process recorded where an identity was kept
  // with the pid. Like ReadPid, it keeps an exclusive lock taken by
  // AcquireLock.
  virtual bool Alive() = 0;
  // The recorded process when Alive holds, read once.
  virtual std::optional<LiveServer> FindAlive() = 0;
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
  // Records `pid`, with the identity of that process where it can be read
  // and kept (an extended attribute of the file); the content is the pid
  // alone either way.
  virtual Error WritePid(int64_t pid) = 0;
};

// Opens (creating it and its directories when missing) the pid file at `path`.
Result<std::unique_ptr<LockablePidFile>> New(const std::string& path);

}  // namespace launcher::process
