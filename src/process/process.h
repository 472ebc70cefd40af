// The pid file: one recorded process id, guarded by an advisory whole-file
// lock on the file's path (shared for reading, exclusive for writing).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "error.h"

namespace launcher::process {

class LockablePidFile {
 public:
  virtual ~LockablePidFile() = default;
  // Takes the exclusive lock and keeps it until WritePid or ClearPid.
  virtual Error AcquireLock() = 0;
  // True when a pid can be read and names a live process that may be signalled.
  virtual bool Alive() = 0;
  virtual Error ClearPid() = 0;
  virtual Result<int64_t> ReadPid() = 0;
  virtual Error ReleaseLock() = 0;
  virtual Error WritePid(int64_t pid) = 0;
  // The recorded pid when it names a live process, read while this handle
  // holds the exclusive lock of AcquireLock, which it keeps; 0 otherwise
  // (also when no exclusive lock is held). Lets a start test for a server
  // recorded meanwhile without letting go of the lock it is about to write
  // under.
  virtual int64_t LiveHeldPid() = 0;
};

// Opens (creating it and its directories when missing) the pid file at `path`.
Result<std::unique_ptr<LockablePidFile>> New(const std::string& path);

}  // namespace launcher::process
