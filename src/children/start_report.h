// SPDX-License-Identifier: Apache-2.0
// How the daemon child of `start` tells the invoking process whether it
// became Java: a pipe whose write end the child alone holds, closed by the
// exec of Java. The child learns the pipe's descriptor from an environment
// entry bound to its own pid, which also tells it that it is the daemon
// child: whatever the pid file says, it never starts a child of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "children/child.h"
#include "error.h"
#include "sys/fd.h"
#include "sys/pipe.h"

namespace launcher::process {

// The environment entry that names the report descriptor in the child, as
// "FD:PID": the descriptor, and the pid of the one process it is meant for.
inline constexpr std::string_view kStartReportVariable = "LAUNCHER_START_REPORT_FD";

// The entry "LAUNCHER_START_REPORT_FD=FD:" with room for a pid, built
// before a fork, so that the forked child can bind it to itself without
// allocating.
class StartReportEntry {
 public:
  explicit StartReportEntry(int fd);
  StartReportEntry(const StartReportEntry&) = delete;
  StartReportEntry& operator=(const StartReportEntry&) = delete;

  // The entry as it stands, for an environment list.
  char* Text() { return text_.data(); }
  // Writes `pid` into the room left for it; async-signal-safe.
  void BindTo(pid_t pid);

 private:
  std::string text_;
  size_t pidAt_ = 0;
};

// The daemon child's end of its start report: whether this process is the
// daemon child of an invoking `start`, and the descriptor it reports on,
// owned. The entry point takes it once at start-up and hands it to what
// reports; a process that no `start` started holds none.
class StartReportChannel {
 public:
  StartReportChannel() = default;
  // A daemon child reporting on `fd`, which may hold no descriptor: one
  // whose channel was unusable still knows what it is.
  static StartReportChannel ForDaemonChild(UniqueFd fd);

  // True in the daemon child of an invoking `start`.
  bool IsDaemonChild() const { return daemonChild_; }
  // In the daemon child: it is about to replace itself with Java.
  void ReportExecutingJava() const;
  // In the daemon child: it failed with `text`, the text of its ERROR
  // line. The channel is closed then.
  void ReportFailure(std::string_view text);

 private:
  bool daemonChild_ = false;
  UniqueFd fd_;
};

// At start-up of every launcher process: when the environment holds an
// entry bound to this very process, removes it, so that neither Java nor
// any other program started later sees it, and returns the channel of a
// daemon child, which takes the descriptor the entry names, if that is a
// pipe above 2 (made close-on-exec). Any other entry belongs to whoever
// set it: it stays, and so does the descriptor it names, untouched; the
// channel is then none.
StartReportChannel TakeStartReportChannel();

using StartReportPipe = Pipe;

// Both ends above descriptor 2 and close-on-exec: the child closes 0 to 2
// before its exec, and hands nothing on to Java.
Result<StartReportPipe> NewStartReportPipe();

// In the invoking process, after the child's pid is recorded: reads the
// report until the child has become Java (nothing is returned) or failed
// (its own error text, or how it ended when it could not say), the child
// reaped then.
Error AwaitStart(int reportFd, Child& child);

}  // namespace launcher::process
