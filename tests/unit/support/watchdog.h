// SPDX-License-Identifier: Apache-2.0
// A bound on a test that could hang (on a lock, a FIFO, a pipe that never
// reaches its end, a child that never ends): SIGALRM ends the test process,
// which the test run reports as a failure at once instead of waiting for its
// own time limit.
#pragma once

#include <unistd.h>

namespace launcher::testing {

// Arms the alarm while it lives. A fixture holds one as its first member, so
// that the bound covers the set-up, the test and the tear-down (the members
// after it are destroyed while it still runs). The alarm is this process's
// alone: a forked child that must not outlive the test holds its own.
class Watchdog {
 public:
  static constexpr unsigned kSeconds = 60;

  Watchdog() { ::alarm(kSeconds); }
  ~Watchdog() { ::alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace launcher::testing
