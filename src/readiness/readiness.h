// SPDX-License-Identifier: Apache-2.0
// The folder readiness/ owns when a server counts as ready: its keys, the
// server's listening sockets, the launcher log followed from a mark, the
// wait and the service manager's notification. It uses record/ (the handle
// on the server), sys/ and text/.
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

namespace launcher::process {

// The stop signals that end a wait: SIGHUP, SIGINT, SIGQUIT and SIGTERM.
enum class ReadyOutcome { kReady, kEnded, kTimedOut, kInterrupted };

struct ReadyResult {
  ReadyOutcome Outcome = ReadyOutcome::kReady;
  // kEnded: the wait status, where the server was this process's child
  // and could be reaped.
  std::optional<int> WaitStatus;
  // kInterrupted: the signal's number.
  int Signal = 0;
};

// How often the wait looks at the server.
// How often the wait looks at the server: a reply within a few
// milliseconds of the server's listen() or log line, for a fraction of a
// percent of one processor (tests/bench/readiness_bench.py).
inline constexpr auto kReadyPollInterval = std::chrono::milliseconds(15);

struct ReadyWait {
  const ReadinessConfig* Config = nullptr;
  pid_t Server = 0;
  // True when the server is this process's child, reaped when it ends;
  // otherwise it is watched through its pid.
  bool ServerIsChild = true;
  // The launcher log, for a configured log line; none where only the
  // ports count.
  LogFollower* Log = nullptr;
  // Writes the progress line to standard error, which is a terminal.
  bool ShowProgress = false;
};

// Waits until the server is ready, has ended, the timeout has passed or a
// stop signal came. The signals' dispositions and the signal mask are as
// before when it returns; a progress line shown has been cleared.
ReadyResult AwaitReady(const ReadyWait& wait);

}  // namespace launcher::process
