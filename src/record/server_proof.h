// SPDX-License-Identifier: Apache-2.0
// What a running process shows of itself that tells the server of one data
// directory from any other process: read from the kernel's view of that
// process, which only the process itself (or root) can shape.
#pragma once

#include <sys/types.h>

#include <string>

#include "error.h"

namespace launcher::process {

// The server of one data directory and installation: both `run` and the
// daemon child change to the data directory before Java's exec, and
// Java's command line names the installation's class path after "-cp".
struct ServerSite {
  std::string DataDir;
  std::string ClassPath;

  bool Known() const { return !DataDir.empty() && !ClassPath.empty(); }
};

// Whether process `pid` is a server of `site` that runs as `uid` alone: its
// four user ids are `uid`, its working directory is the data directory (the
// same file, wherever either path leads), and its command line holds "-cp"
// and the class path, in that order, side by side. The error says why the
// process could not be looked at, which is also the answer for one that
// has gone: the caller, who holds a handle on it, tells the two apart.
Result<bool> ShowsServerOf(pid_t pid, uid_t uid, const ServerSite& site);

// A live process other than `self` that shows itself a server of `site`,
// whatever its users: its working directory is the data directory and its
// command line holds "-cp" and the class path, side by side. Only the
// processes whose working directory this process may look at are seen
// (for a user other than root, that user's own). 0 where none is found.
pid_t FindServerOf(const ServerSite& site, pid_t self);

}  // namespace launcher::process
