// SPDX-License-Identifier: Apache-2.0
// The launcher's own files and directories, reached so that a user who owns
// part of the way there cannot turn them against a launcher that runs as
// root: root follows only root's symbolic links on the way, and the file at
// the end is never a link, never blocks the open and is a regular file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "error.h"
#include "sys/fd.h"

namespace launcher::safepath {

// Whether the effective user is root: a constant of the process, which
// never changes its user ids, and so looked at once.
bool RunsAsRoot();

// Whose symbolic links a walk along a path follows. Every call below names
// it: which links lead to a file is decided where the file is opened.
struct LinkPolicy {
  // Every link, exactly as the kernel resolves a path for any program.
  static LinkPolicy FollowAll() { return {true, 0}; }
  // Only links owned by `owner`; another user's link ends the walk.
  static LinkPolicy OwnedBy(uid_t owner) { return {false, owner}; }
  // Root's links only when the effective user is root, otherwise all.
  static LinkPolicy ForThisProcess();

  bool FollowAllLinks;
  uid_t Owner;  // whose links are followed when not all are
};

// The cause that every refusal of another user's link carries.
const Error& ErrUntrustedLink();

// An O_PATH descriptor of the directory at `path`, for the *at calls.
// Errors read "open PATH: ..."; a refused link is named by its own path.
Result<UniqueFd> OpenDir(const std::string& path, LinkPolicy policy);

// Creates the directory and its missing ancestors with `mode` less the
// umask; an existing directory is left as it is. Errors read "mkdir DIR: ..."
// and name the directory that could not be made (or the refused link).
Error MakeDirs(const std::string& path, mode_t mode,
               LinkPolicy policy);

// Opens the file with `flags` (and `mode` where O_CREAT creates it),
// close-on-exec. A symbolic link at the path itself is never followed, a
// FIFO or a device never holds the open up, and anything but a regular file
// is refused: "open PATH: is a symbolic link", "open PATH: not a regular
// file"; other failures read "open PATH: REASON".
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode,
                          LinkPolicy policy);

// OpenFile for a descriptor that stays the launcher's own (close-on-exec,
// never duplicated for another program): it keeps O_NONBLOCK, which the
// kernel ignores for a regular file's reads, writes, locks and syncs, and
// so spares the call that would clear it.
Result<UniqueFd> OpenOwnFile(const std::string& path, int flags, mode_t mode,
                             LinkPolicy policy);
// OpenOwnFile, with what its look at the opened file found in `status`.
Result<UniqueFd> OpenOwnFile(const std::string& path, int flags, mode_t mode, struct stat& status,
                             LinkPolicy policy);

}  // namespace launcher::safepath
