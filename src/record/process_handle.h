// SPDX-License-Identifier: Apache-2.0
// A handle on one process that goes on naming it after its pid is reused,
// and the identity that tells a recorded process from a later one with the
// same pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "sys/fd.h"

namespace launcher::process {

// What a reused pid cannot match: the process's start time in clock ticks
// since boot, and the id of that boot.
struct ProcessIdentity {
  uint64_t StartTime = 0;
  std::string BootId;

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of process `pid`, or none when it cannot be read (no such
// process, no /proc, a /proc without the boot id, no descriptor left).
std::optional<ProcessIdentity> IdentityOf(pid_t pid);

// Whether process `pid` runs as `uid` alone: its real, effective, saved and
// file-system user ids all are `uid`. None when its status cannot be read.
std::optional<bool> RunsOnlyAs(pid_t pid, uid_t uid);
// The same, read from the text of a process's /proc/PID/status.
std::optional<bool> StatusRunsOnlyAs(std::string_view status, uid_t uid);

// The text form kept beside a pid, "PID STARTTIME BOOTID", and its parser,
// which gives none for anything else.
std::string FormatIdentity(int64_t pid, const ProcessIdentity& identity);
std::optional<ProcessIdentity> ParseIdentity(std::string_view text, int64_t pid);

// A shorter form, "PID:STARTTIME:BOOT", with only the first kShortBootId
// characters of the boot id, and without a blank: a parser of the form
// above finds no identity in it. Its parser gives the whole id of this
// boot where the characters kept are its own, so that the identity read
// equals the one IdentityOf gives; for another boot's, the characters as
// they are, which equal no identity of this boot.
constexpr size_t kShortBootId = 8;
std::string FormatShortIdentity(int64_t pid, const ProcessIdentity& identity);
std::optional<ProcessIdentity> ParseShortIdentity(std::string_view text, int64_t pid);

// One process, through a pidfd where the kernel has them and through its
// pid otherwise.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  // A handle on the process `pid`; ESRCH (as the error's number) when there
  // is none.
  static Result<ProcessHandle> Open(pid_t pid);

  pid_t Pid() const { return pid_; }
  // True while any thread of the process exists. An exited process that
  // nobody has reaped yet is not running. Only a positive answer ends it:
  // where neither the handle nor /proc can tell, a pid that still names a
  // process (signal 0 taken or refused for permission) runs.
  bool Running() const;
  // Sends `signal` (0 tests for permission); the error keeps the number.
  // Where the kernel or a system-call filter refuses the pidfd call itself,
  // the signal goes to the pid.
  Error Signal(int signal) const;
  // Waits at most `timeout` for the whole process to end; true once it has.
  bool WaitForExit(std::chrono::milliseconds timeout) const;
  // The pidfd, for a poll that also waits for other things: it turns
  // readable once the process has ended. -1 where there is none.
  int Fd() const { return pidfd_.Get(); }

 private:
  ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = 0;
  UniqueFd pidfd_;
};

}  // namespace launcher::process
