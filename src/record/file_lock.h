// SPDX-License-Identifier: Apache-2.0
// The advisory whole-file lock on the pid file's path. It works on a
// descriptor of its own, open only while a lock is held, so that the pid
// file handle never carries a lock and closing it never drops one.
#pragma once

#include <string>

#include "error.h"
#include "sys/fd.h"

namespace launcher::process {

class FileLock {
 public:
  // `pidFile` is the pid file's own descriptor, invalid while there is
  // none, and outlives this lock. `create`: whether the lock's open may
  // create a file that has gone from the path since the pid file was
  // opened.
  FileLock(std::string path, const UniqueFd& pidFile, bool create)
      : path_(std::move(path)), pidFile_(pidFile), create_(create) {}

  // `operation` is LOCK_SH or LOCK_EX; waits as long as it takes.
  Error Lock(int operation);

  bool HoldsExclusive() const { return exclusive_; }

  // Opens the descriptor ahead of a lock request; Lock takes it as its own.
  bool Prepare();

  // Closing the descriptor ends the lock: no other descriptor shares its
  // open file, since every child of the launcher has exec'd (closing its
  // copies, which are close-on-exec) before the launcher goes on.
  Error Unlock();

 private:
  // While the path still names the pid file's own file, that file is
  // opened anew through /proc/self/fd: a descriptor of its own (and so a
  // lock of its own) with no second walk along the path, which without
  // openat2 takes descriptors that a low limit may not leave. Otherwise,
  // or without /proc, the path is walked, and what replaced the file is
  // judged as the first open judged it.
  Error open(int access);

  const std::string path_;
  const UniqueFd& pidFile_;
  const bool create_;
  UniqueFd fd_;
  bool exclusive_ = false;
  bool shared_ = false;
};

}  // namespace launcher::process
