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
  // True when a pid can be read and names a live process that may be
  // signalled. Like ReadPid, it keeps an exclusive lock taken by AcquireLock.
  virtual bool Alive() = 0;
  virtual Error ClearPid() = 0;
  // Reads under a shared lock that it releases again; under the exclusive
  // lock of AcquireLock it reads and keeps that lock for the WritePid.
  virtual Result<int64_t> ReadPid() = 0;
  virtual Error ReleaseLock() = 0;
  virtual Error WritePid(int64_t pid) = 0;
};

// Opens (creating it and its directories when missing) the pid file at `path`.
Result<std::unique_ptr<LockablePidFile>> New(const std::string& path);

}  // namespace launcher::process
