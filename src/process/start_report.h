// How the daemon child of `start` tells the invoking process whether it
// became Java: a pipe whose write end the child alone holds, closed by the
// exec of Java. The child learns the pipe's descriptor from its
// environment; it still knows itself as the child by the pid file alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"
#include "sys/fd.h"
#include "sys/pipe.h"

namespace launcher::process {

// The environment entry that names the report descriptor in the child.
inline constexpr std::string_view kStartReportVariable = "LAUNCHER_START_REPORT_FD";

// At start-up of every launcher process: takes the report descriptor that
// the environment names, if it is a pipe, and removes the entry, so that
// neither Java nor any other program started later sees it. The
// descriptor is made close-on-exec.
void TakeStartReportChannel();

// In the daemon child: it is about to replace itself with Java.
void ReportExecutingJava();
// In the daemon child: it failed with `text`, the text of its ERROR line.
void ReportStartFailure(std::string_view text);

using StartReportPipe = Pipe;

// Both ends above descriptor 2 and close-on-exec: the child closes 0 to 2
// before its exec, and hands nothing on to Java.
Result<StartReportPipe> NewStartReportPipe();

// In the invoking process, after the child's pid is recorded: reads the
// report until the child has become Java (nothing is returned) or failed
// (its own error text, or how it ended when it could not say).
Error AwaitStart(int reportFd, pid_t child);

}  // namespace launcher::process
