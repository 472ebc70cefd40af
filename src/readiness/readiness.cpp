// SPDX-License-Identifier: Apache-2.0
#include "readiness/readiness.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string>

#include "readiness/listening.h"
#include "record/process_handle.h"
#include "sys/wait_pid.h"
#include "sys/write_all.h"

namespace launcher::process {
namespace {

constexpr std::array<int, 4> kStopSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile sig_atomic_t gotSignal = 0;

void noteSignal(int signal) { gotSignal = signal; }

// The stop signals are caught, and blocked except while the wait sleeps, so
// that one that comes during a look ends the next sleep at once. One that
// the caller left ignored (SIGHUP under nohup) is left so.
class StopSignals {
 public:
  // The calls below take only valid signal numbers and sets, for which
  // they cannot fail.
  StopSignals() {
    gotSignal = 0;
    sigset_t block;
    sigemptyset(&block);
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      sigaction(kStopSignals[i], nullptr, &saved_[i]);
      caught_[i] = saved_[i].sa_handler != SIG_IGN;
      if (caught_[i]) sigaddset(&block, kStopSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &block, &savedMask_);
    sleepMask_ = savedMask_;
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      if (!caught_[i]) continue;
      sigdelset(&sleepMask_, kStopSignals[i]);
      sigaction(kStopSignals[i], &action, nullptr);
    }
  }
  ~StopSignals() {
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      if (caught_[i]) sigaction(kStopSignals[i], &saved_[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits at most `timeout` for one of `fds` to turn readable, with the
  // stop signals let through; the signal's number once one came, 0
  // otherwise.
  int Wait(pollfd* fds, nfds_t count, std::chrono::nanoseconds timeout) {
    if (gotSignal == 0) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
      timespec ts{static_cast<time_t>(seconds.count()),
                  static_cast<long>((timeout - seconds).count())};
      for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
      ::ppoll(fds, count, &ts, &sleepMask_);
    }
    return gotSignal;
  }

  // A stop signal that is pending or has come; 0 for none.
  int Collect() { return Wait(nullptr, 0, std::chrono::nanoseconds(0)); }

 private:
  sigset_t savedMask_{};
  sigset_t sleepMask_{};
  std::array<struct sigaction, kStopSignals.size()> saved_{};
  std::array<bool, kStopSignals.size()> caught_{};
};

// One line on standard error, rewritten in place and blanked at the end.
class ProgressLine {
 public:
  explicit ProgressLine(bool on) : on_(on) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Show(std::string text) {
    if (!on_) return;
    // A line wider than the terminal would wrap, and the carriage return
    // would then blank only its last row.
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        text.size() >= size.ws_col) {
      text.resize(size.ws_col - 1u);
    }
    std::string out(1, '\r');
    out += text;
    // What is left of a longer line before is blanked.
    if (text.size() < shown_) out.append(shown_ - text.size(), ' ');
    shown_ = std::max(shown_, text.size());
    (void)WriteAll(STDERR_FILENO, out);
  }

  void Clear() {
    if (!on_ || shown_ == 0) return;
    // Made in one piece: GCC 12's -Wrestrict at -O3 misreads the sum of
    // three strings here.
    std::string blank(shown_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    (void)WriteAll(STDERR_FILENO, blank);
    shown_ = 0;
  }

 private:
  bool on_;
  size_t shown_ = 0;
};

}  // namespace

namespace {

// How a server that the handle found ended: the status that a wait takes
// from a child, or that an earlier reap took; none where no wait can tell
// (not a child, or the wait refused).
std::optional<int> endStatus(const ReadyWait& wait) {
  if (!wait.ServerIsChild) return std::nullopt;
  int status = 0;
  if (WaitPid(wait.Server, &status, WNOHANG) > 0) return status;
  return wait.ReapedStatus;
}

}  // namespace

ReadyResult AwaitReady(const ReadyWait& wait) {
  const ReadinessConfig& config = *wait.Config;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline = begin + std::chrono::seconds(config.TimeoutSeconds);
  StopSignals signals;
  ProgressLine progress(wait.ShowProgress);
  const std::string awaited = DescribeReadiness(config, wait.Log != nullptr);
  std::optional<ListenProbe> ports;
  if (!config.Ports.empty()) ports.emplace(wait.Server, config.Ports);
  ProcessHandle opened;
  if (wait.Handle == nullptr) {
    auto [found, err] = ProcessHandle::Open(wait.Server);
    // No process by that pid: it has ended. Anything else leaves the
    // question open, and the wait cannot go on.
    if (err && err.SysErrno() == ESRCH) return {ReadyOutcome::kEnded, endStatus(wait), 0, {}};
    if (err) {
      return {ReadyOutcome::kFailed, std::nullopt, 0,
              Errorf("failed to watch the server: %w", err)};
    }
    opened = std::move(found);
  }
  const ProcessHandle& handle = wait.Handle != nullptr ? *wait.Handle : opened;
  int64_t secondsShown = -1;

  ReadyResult result;
  // Where the handle is a pidfd, the sleep's poll tells of the end too.
  bool mayHaveEnded = true;
  for (;;) {
    if (mayHaveEnded && (handle.Pid() == 0 || !handle.Running())) {
      result = {ReadyOutcome::kEnded, endStatus(wait), 0, {}};
      break;
    }
    // Each test is made until it passes; once passed, it stays passed.
    bool portsReady = !ports || ports->Ready();
    bool logReady = wait.Log == nullptr || wait.Log->Seen();
    if (portsReady && logReady) {
      result = {ReadyOutcome::kReady, std::nullopt, 0, {}};
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result = {ReadyOutcome::kTimedOut, std::nullopt, 0, {}};
      break;
    }
    auto elapsed = now - begin;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    if (seconds.count() != secondsShown) {
      secondsShown = seconds.count();
      progress.Show(
          Format("waiting for %s: %d of %d s", awaited, secondsShown, config.TimeoutSeconds));
    }

    Clock::duration sleep = deadline - now;
    if (wait.ShowProgress) {
      sleep = std::min<Clock::duration>(sleep, seconds + std::chrono::seconds(1) - elapsed);
    }
    if (!portsReady) sleep = std::min<Clock::duration>(sleep, kPortLookInterval);
    if (handle.Fd() < 0) sleep = std::min<Clock::duration>(sleep, kReadyPollInterval);
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    if (handle.Fd() >= 0) fds[count++] = {handle.Fd(), POLLIN, 0};
    int changes = -1;
    if (!logReady) {
      if (wait.Log->Behind()) sleep = Clock::duration::zero();
      changes = wait.Log->ChangeFd();
      if (changes >= 0) {
        fds[count++] = {changes, POLLIN, 0};
      } else {
        sleep = std::min<Clock::duration>(sleep, kReadyPollInterval);
      }
    }
    if (int signal = signals.Wait(fds.data(), count, sleep)) {
      return {ReadyOutcome::kInterrupted, std::nullopt, signal, {}};
    }
    mayHaveEnded = handle.Fd() < 0 || fds[0].revents != 0;
    if (changes >= 0 && (fds[count - 1].revents & POLLIN) != 0) wait.Log->Drain();
  }
  // A stop signal that came during the last look is taken here, not left
  // to the disposition put back at the end: it gives the wait up, since it
  // was sent to end it, unless the server has ended, which is told instead.
  int signal = signals.Collect();
  if (signal != 0 && result.Outcome != ReadyOutcome::kEnded) {
    return {ReadyOutcome::kInterrupted, std::nullopt, signal, {}};
  }
  return result;
}

}  // namespace launcher::process
