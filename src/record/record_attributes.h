// SPDX-License-Identifier: Apache-2.0
// What the pid file keeps beside the pid, in extended attributes: the
// identity of the recorded process, and root's seal on a record that
// another user could write. Their forms are what the releases before read.
#pragma once

#include <cstdint>
#include <optional>

#include "record/pid_file.h"
#include "record/process_handle.h"

namespace launcher::process {

// The extended attribute that keeps the identity of the recorded process
// beside its pid, so that the file's content stays the pid alone.
inline constexpr const char* kIdentityAttribute = "user.launcher.identity";

// Root's seal on a record that another user could write: the identity of
// the process that root recorded, in an attribute that only a privileged
// process may read or write, so that the file's owner can neither forge nor
// copy it. Its value is "PID STARTTIME BOOTID", as the releases before
// read it: the previous one finds root's server in such a file by nothing
// else. It counts only beside the identity that root wrote with it, the
// same process under a stamp that is still the file's: a rewrite of the
// pid by anyone else (an older release that knows nothing of the seal
// included) moves the file's modification time on, and leaves a seal that
// vouches for nothing.
inline constexpr const char* kSealAttribute = "trusted.launcher.identity";

// The identity kept with `pid`, or none: no attribute, a file system
// without them, one kept for another pid, or one whose stamp is not the
// file's. Two forms are read, each with its stamp last:
// - "PID:STARTTIME:BOOT:STAMP", the short form written here for a record
//   that root does not seal;
// - "PID STARTTIME BOOTID STAMP", the form of the releases before, and the
//   one written here beside root's seal; without the stamp (set by hand)
//   the identity stands as it is.
std::optional<ProcessIdentity> ReadIdentity(int fd, int64_t pid, bool* present);

// Keeping the identity is best effort: without it the pid file works as
// it always has. An attribute that could not be replaced is removed, so
// that none outlives the pid it was kept for. Called once the pid is
// written, so that the stamp is that write's. Gives the identity it read.
std::optional<ProcessIdentity> WriteIdentity(int fd, int64_t pid, bool sealed);

// The seal that root kept for `record`, where it counts.
std::optional<ProcessIdentity> ReadSeal(int fd, const PidRecord& record);

// Seals `identity`; a seal that cannot be kept, or no identity, leaves
// none behind.
void WriteSeal(int fd, int64_t pid, const std::optional<ProcessIdentity>& identity);

// Whether the file has the attribute `name` at all, whatever it holds.
bool HasAttribute(int fd, const char* name);

}  // namespace launcher::process
