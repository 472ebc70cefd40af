// SPDX-License-Identifier: Apache-2.0
// The folder children/ owns the launcher's children: the daemon child and
// its report to `start`, what a child inherits, running a program for its
// output and how a child ended. It uses sys/, text/ and record/'s
// judgement of the files root writes into.
// Starting the daemon child: a new session leader in a given directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "children/child.h"
#include "error.h"

namespace launcher::process {

// Starts `executable` with the argument list `args` (argument zero
// included) and the current environment, as the leader of a new session
// with no controlling terminal, in `dir`, with descriptors 0 to 2 closed.
// The child starts with every signal disposition at its default and an
// empty signal mask. Returns once the new image has started; a failure to
// become session leader, to change directory or to execute comes back as
// the bare reason. A `reportFd` of 0 or more (above 2) is handed to the
// child, which finds its number in the environment entry of its start
// report, bound to the child's pid; a caller's own such entry is left out.
Result<Child> SpawnDetached(const std::string& executable, const StringList& args,
                            const std::string& dir, int reportFd = -1);

}  // namespace launcher::process
