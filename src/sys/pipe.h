// SPDX-License-Identifier: Apache-2.0
// Pipes between the launcher and a child it starts, and reading one end to
// the end.
#pragma once

#include <string>

#include "error.h"
#include "sys/fd.h"

namespace launcher {

// Moves `fd` above descriptors 0 to 2, close-on-exec, so that a child that
// closes or replaces the standard descriptors cannot lose or overwrite it,
// even when the launcher was started with some of them closed.
Result<UniqueFd> AboveStdio(UniqueFd fd);

struct Pipe {
  UniqueFd Read;
  UniqueFd Write;
};

// A pipe whose two ends are close-on-exec and above descriptor 2.
Result<Pipe> MakePipe();

// Closes the pipe's write end, so that its reader sees the end of input once
// every other copy has gone. Where close itself is refused (a system-call
// filter), the write end's number is made a copy of the read end instead:
// dup3 closes what the number held, and the copy goes with the pipe.
Error DropWriteEnd(Pipe& pipe);

// Appends what `fd` yields until its end; the error is the bare reason.
Error ReadToEnd(int fd, std::string& out);

}  // namespace launcher
