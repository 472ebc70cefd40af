// SPDX-License-Identifier: Apache-2.0
#include "children/child.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "children/inheritance.h"
#include "sys/exec_report.h"
#include "sys/pipe.h"
#include "sys/refused_call.h"
#include "sys/wait_pid.h"

namespace launcher::process {

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() { Kill(); }

pid_t Child::Release() { return std::exchange(pid_, -1); }

void Child::Kill() {
  if (!Owned()) return;
  // Only ESRCH can refuse the signal, for a child that has gone already;
  // either way it is reaped here.
  (void)::kill(pid_, SIGKILL);
  (void)WaitPid(std::exchange(pid_, -1));
}

Result<int> Child::Wait() {
  if (!Owned()) return {0, ErrnoError(ECHILD)};
  int status = 0;
  if (WaitPid(std::exchange(pid_, -1), &status) < 0) return {0, ErrnoError(errno)};
  return {status, Error()};
}

bool Child::Ended(std::optional<int>* status) {
  if (!Owned()) return true;
  int got = 0;
  const pid_t reaped = WaitPid(pid_, &got, WNOHANG);
  if (reaped == 0) return false;
  // ECHILD: another wait took it. Any other refusal (a system-call filter)
  // tells nothing of its end.
  if (reaped < 0 && errno != ECHILD) return false;
  if (reaped > 0 && status != nullptr) *status = got;
  pid_ = -1;
  return true;
}

namespace {

// Every signal is blocked while a child starts, so that no handler of ours
// runs in it before it has put them back to the default.
struct blockedSignals {
  sigset_t saved{};
  int err = 0;
  blockedSignals() {
    sigset_t all;
    if (::sigfillset(&all) != 0 || ::sigprocmask(SIG_BLOCK, &all, &saved) != 0) err = errno;
  }
  ~blockedSignals() {
    if (err == 0) (void)::sigprocmask(SIG_SETMASK, &saved, nullptr);
  }
};

// The first steps of every child, async-signal-safe: our handlers back to
// the default, then the caller's mask; the program's errno, should it come
// back.
int enter(const ChildProgram& program, const sigset_t& mask) {
  DefaultCaughtSignals();
  if (::sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) return errno;
  const int err = program.Run(program.Context);
  return err != 0 ? err : EIO;
}

// The child borrows this process's memory, and this process goes on only
// once the child has exec'd or failed, which it says in `failed`. Kept out
// of line so that the child's frame is its own.
struct shared {
  pid_t pid = -1;
  int err = 0;
  bool refused = false;  // vfork itself was refused
};
__attribute__((noinline)) shared startSharing(const ChildProgram& program, const sigset_t& mask) {
  volatile int failed = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
    failed = enter(program, mask);
    ::_exit(127);
  }
  if (pid < 0) return {-1, errno, CallRefused(errno)};
  if (failed != 0) {
    (void)WaitPid(pid);
    return {-1, failed, false};
  }
  return {pid, 0, false};
}

// The forked child tells a failed step through a pipe that its exec closes.
Result<pid_t> startForked(const ChildProgram& program, const sigset_t& mask) {
  auto [report, err] = MakePipe();
  if (err) return {-1, err};
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, ErrnoError(errno)};
  if (pid == 0) ReportExecFailure(report.Write.Get(), enter(program, mask));
  if (Error dropErr = DropWriteEnd(report)) {
    // Its exec could never be seen; it must not stay behind.
    Child(pid).Kill();
    return {-1, dropErr};
  }
  return AwaitExec(pid, report.Read.Get());
}

}  // namespace

Result<Child> StartChild(const ChildProgram& program) {
  blockedSignals blocked;
  if (blocked.err != 0) return {Child(), ErrnoError(blocked.err)};
  if (program.MayShareMemory) {
    shared started = startSharing(program, blocked.saved);
    if (!started.refused) {
      if (started.err != 0) return {Child(), ErrnoError(started.err)};
      return {Child(started.pid), Error()};
    }
  }
  auto [pid, err] = startForked(program, blocked.saved);
  if (err) return {Child(), err};
  return {Child(pid), Error()};
}

}  // namespace launcher::process
