// SPDX-License-Identifier: Apache-2.0
// The folder readiness/ owns when a server counts as ready (and the stop
// keys beside its own): its keys, the server's listening sockets, the
// launcher log followed from a mark, the wait and the service manager's
// notification. It uses record/ (the handle on the server), sys/ and text/.
// Waiting until a server that has just started is ready: its own process
// listens on the configured ports and the configured line has reached the
// launcher log, within the configured time. The wait can be given up by a
// signal, and shows its progress on a terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "readiness/log_follower.h"
#include "readiness/readiness_config.h"
#include "record/process_handle.h"

namespace launcher::process {

// The stop signals that end a wait: SIGHUP, SIGINT, SIGQUIT and SIGTERM.
// kFailed: the server cannot be watched.
enum class ReadyOutcome { kReady, kEnded, kTimedOut, kInterrupted, kFailed };

struct ReadyResult {
  ReadyOutcome Outcome = ReadyOutcome::kReady;
  // kEnded: the wait status, where the server was this process's child
  // and could be reaped.
  std::optional<int> WaitStatus;
  // kInterrupted: the signal's number.
  int Signal = 0;
  // kFailed: why.
  Error Failure;
};

// How often the wait looks for the server's ports: a listen() has no
// notification that an unprivileged process could wait for. A look asks
// the kernel a question or two (which socket listens on the port for the
// loopback address), so that the reply comes within a few milliseconds of
// the listen() for about one percent of a processor, most of it the wake
// itself (tests/bench/readiness_bench.py). A log line and the server's end wake
// the wait as they happen, where the kernel can tell.
inline constexpr auto kPortLookInterval = std::chrono::milliseconds(5);
// How often the wait looks at what the kernel cannot tell it of: a log
// where no change can be watched for, a server without a pidfd.
inline constexpr auto kReadyPollInterval = std::chrono::milliseconds(15);

struct ReadyWait {
  const ReadinessConfig* Config = nullptr;
  pid_t Server = 0;
  // True when the server is this process's child, reaped when it ends;
  // otherwise it is watched through its pid.
  bool ServerIsChild = true;
  // The server's handle, opened while its pid surely named it; without
  // one, one is opened on `Server`. Only the handle tells whether the
  // server has ended: a wait that fails (a refused wait4) does not.
  const ProcessHandle* Handle = nullptr;
  // For a child that a reap has already taken: its wait status.
  std::optional<int> ReapedStatus;
  // The launcher log, for a configured log line; none where only the
  // ports count.
  LogFollower* Log = nullptr;
  // Writes the progress line to standard error, which is a terminal.
  bool ShowProgress = false;
};

// Waits until the server is ready, has ended, the timeout has passed or a
// stop signal came. A stop signal that came before it returns, even during
// its last look, gives up the wait (unless the server has ended), and one
// that the caller left ignored stays ignored. The signals' dispositions and
// the signal mask are as before when it returns; a progress line shown has
// been cleared.
ReadyResult AwaitReady(const ReadyWait& wait);

}  // namespace launcher::process
