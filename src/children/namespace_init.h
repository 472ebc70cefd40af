// SPDX-License-Identifier: Apache-2.0
// `run` as PID 1 of a pid namespace (a container without an init): the
// launcher stays as a minimal init, with Java as its child, instead of
// becoming Java, which as PID 1 would lose the signals it has no handler
// for yet and reap none of the processes that end in the namespace.
#pragma once

#include <sys/types.h>

#include <vector>

#include "children/inheritance.h"
#include "error.h"
#include "sys/fd.h"

namespace launcher::process {

// Whether this process is PID 1 of its pid namespace.
bool IsNamespaceInit();

// A child forked to exec Java, held before its exec until Release: the pid
// file names it, and the service manager hears of it, before it runs.
class HeldChild {
 public:
  HeldChild() = default;
  HeldChild(HeldChild&& other) noexcept;
  HeldChild& operator=(HeldChild&& other) noexcept;
  // A child never released is killed and reaped.
  ~HeldChild();

  pid_t Pid() const { return pid_; }

  // Lets the child exec; comes back with the reason where the exec failed,
  // once the child has ended.
  Error Release();

 private:
  friend Result<HeldChild> StartHeld(const std::vector<char*>& argv, const std::vector<char*>& envp,
                                     const InheritedChildSignal& childSignal);
  void abandon();

  pid_t pid_ = -1;
  UniqueFd gate_;    // one byte on it lets the child exec
  UniqueFd report_;  // the exec's errno, or the end of input once it succeeded
};

// Blocks every signal that the init passes on (and SIGCHLD), so that none
// is lost or acted on before Supervise waits for them, and forks the child
// that is to exec `argv[0]` with `argv` and the environment `envp` (both
// null-terminated and built before, since the child may not allocate).
// The child gets back the signal mask and the SIGCHLD disposition that the
// launcher was given, and the default for every signal the launcher
// caught, as an exec of the launcher itself would have left them.
Result<HeldChild> StartHeld(const std::vector<char*>& argv, const std::vector<char*>& envp,
                            const InheritedChildSignal& childSignal);

// The init's whole life once Java runs as `java`: passes every signal sent
// to it on to Java (HUP, INT, QUIT, TERM, USR1, USR2, WINCH and the other
// asynchronous ones), reaps every process that ends in the namespace, and
// ends with Java's status, 128 + n where Java died of signal n. Before it
// ends it gives the namespace's other processes a moment to end by
// themselves (a `stop` that saw Java end clears the record and says so),
// since the kernel kills them all when PID 1 ends.
[[noreturn]] void SuperviseAsInit(pid_t java);

}  // namespace launcher::process
