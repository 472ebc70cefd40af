// SPDX-License-Identifier: Apache-2.0
#include "children/namespace_init.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <utility>

#include "sys/own_pid.h"
#include "sys/pipe.h"
#include "sys/wait_pid.h"

namespace launcher::process {
namespace {

// What an operator or a container runtime may send: every asynchronous
// signal. The synchronous ones (SEGV, BUS, FPE, ILL, TRAP, SYS, ABRT) are the
// init's own, and TTIN and TTOU concern a terminal that it never reads or
// writes.
constexpr int kPassedOn[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1,  SIGUSR2, SIGPIPE,
                             SIGALRM, SIGTERM,   SIGCONT, SIGTSTP,  SIGURG,  SIGXCPU,
                             SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR};
// The signals that end the init at once once Java has ended.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// How long, after Java's end, the namespace's other processes have to end
// by themselves before the init ends and the kernel kills them.
constexpr int64_t kLingerMs = 2000;
constexpr long kLingerStepNs = 10 * 1000 * 1000;

sigset_t awaited() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : kPassedOn) ::sigaddset(&set, sig);
  ::sigaddset(&set, SIGCHLD);
  return set;
}

bool isStopSignal(int sig) {
  for (int stop : kStopSignals) {
    if (sig == stop) return true;
  }
  return false;
}

int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reaps every child that has ended, Java's status kept in `status`.
void reapEnded(pid_t java, bool& ended, int& status) {
  for (;;) {
    int got = 0;
    const pid_t pid = WaitPid(-1, &got, WNOHANG);
    if (pid <= 0) return;
    if (pid == java) {
      ended = true;
      status = got;
    }
  }
}

int endingOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// In the forked child: async-signal-safe calls only.
[[noreturn]] void execWhenReleased(const std::vector<char*>& argv, const std::vector<char*>& envp,
                                   const InheritedChildSignal& childSignal,
                                   const sigset_t& callerMask, int gate, int gateParent, int report,
                                   int reportParent) {
  // The parent's ends go, so that the gate reads the end of input should
  // the parent end before it opens it.
  (void)::close(gateParent);
  (void)::close(reportParent);
  DefaultCaughtSignals();
  (void)::sigaction(SIGCHLD, &childSignal.Action, nullptr);
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  // A signal passed on meanwhile acts from here, as on a Java just started.
  (void)::sigprocmask(SIG_SETMASK, &callerMask, nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  const int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

bool IsNamespaceInit() { return OwnPid() == 1; }

HeldChild::HeldChild(HeldChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      gate_(std::move(other.gate_)),
      report_(std::move(other.report_)) {}

HeldChild& HeldChild::operator=(HeldChild&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    gate_ = std::move(other.gate_);
    report_ = std::move(other.report_);
  }
  return *this;
}

HeldChild::~HeldChild() { abandon(); }

void HeldChild::abandon() {
  if (pid_ <= 0) return;
  (void)::kill(pid_, SIGKILL);
  (void)WaitPid(pid_);
  pid_ = -1;
}

Error HeldChild::Release() {
  const char go = 1;
  ssize_t n;
  do {
    n = ::write(gate_.Get(), &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return ErrnoError(n < 0 ? errno : EPIPE);
  gate_.Reset();
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    n = ::read(report_.Get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  report_.Reset();
  // Nothing read: the exec closed the report's write end. From here on
  // the init reaps the child.
  if (got == 0) {
    pid_ = -1;
    return Error();
  }
  (void)WaitPid(pid_);
  pid_ = -1;
  return ErrnoError(got == sizeof err ? err : EIO);
}

Result<HeldChild> StartHeld(const std::vector<char*>& argv, const std::vector<char*>& envp,
                            const InheritedChildSignal& childSignal) {
  HeldChild child;
  auto [gate, gateErr] = MakePipe();
  if (gateErr) return {HeldChild(), gateErr};
  auto [report, reportErr] = MakePipe();
  if (reportErr) return {HeldChild(), reportErr};
  const sigset_t set = awaited();
  sigset_t callerMask;
  if (::sigprocmask(SIG_BLOCK, &set, &callerMask) != 0) return {HeldChild(), ErrnoError(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) return {HeldChild(), ErrnoError(errno)};
  if (pid == 0) {
    execWhenReleased(argv, envp, childSignal, callerMask, gate.Read.Get(), gate.Write.Get(),
                     report.Write.Get(), report.Read.Get());
  }
  child.pid_ = pid;
  child.gate_ = std::move(gate.Write);
  child.report_ = std::move(report.Read);
  return {std::move(child), Error()};
}

void SuperviseAsInit(pid_t java) {
  const sigset_t set = awaited();
  bool ended = false;
  int status = 0;
  for (reapEnded(java, ended, status); !ended; reapEnded(java, ended, status)) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig > 0 && sig != SIGCHLD) (void)::kill(java, sig);
  }
  // kill(-1, 0) from PID 1 finds whether any other process of the
  // namespace is left.
  const int64_t deadline = monotonicMs() + kLingerMs;
  while (::kill(-1, 0) == 0 && monotonicMs() < deadline) {
    const timespec step{0, kLingerStepNs};
    siginfo_t info;
    const int sig = ::sigtimedwait(&set, &info, &step);
    if (isStopSignal(sig)) break;
    reapEnded(java, ended, status);
  }
  ::_exit(endingOf(status));
}

}  // namespace launcher::process
