// SPDX-License-Identifier: Apache-2.0
#include "readiness/readiness.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>

#include "console.h"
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
// that one that comes between two looks ends the next sleep at once.
class StopSignals {
 public:
  // The calls below take only valid signal numbers and sets, for which
  // they cannot fail.
  StopSignals() {
    gotSignal = 0;
    sigset_t block;
    sigemptyset(&block);
    for (int signal : kStopSignals) sigaddset(&block, signal);
    sigprocmask(SIG_BLOCK, &block, &saved_mask_);
    sleepMask_ = saved_mask_;
    for (int signal : kStopSignals) sigdelset(&sleepMask_, signal);
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      sigaction(kStopSignals[i], &action, &saved_[i]);
    }
  }
  ~StopSignals() {
    for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], &saved_[i], nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Sleeps at most `timeout` with the stop signals let through; the
  // signal's number once one came, 0 otherwise.
  int Sleep(std::chrono::nanoseconds timeout) {
    if (gotSignal == 0) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
      timespec ts{static_cast<time_t>(seconds.count()),
                  static_cast<long>((timeout - seconds).count())};
      ::ppoll(nullptr, 0, &ts, &sleepMask_);
    }
    return gotSignal;
  }

 private:
  sigset_t saved_mask_{};
  sigset_t sleepMask_{};
  std::array<struct sigaction, kStopSignals.size()> saved_{};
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
    std::string out = "\r" + text;
    // What is left of a longer line before is blanked.
    if (text.size() < shown_) out.append(shown_ - text.size(), ' ');
    shown_ = std::max(shown_, text.size());
    (void)WriteAll(STDERR_FILENO, out);
  }

  void Clear() {
    if (!on_ || shown_ == 0) return;
    (void)WriteAll(STDERR_FILENO, "\r" + std::string(shown_, ' ') + "\r");
    shown_ = 0;
  }

 private:
  bool on_;
  size_t shown_ = 0;
};

}  // namespace

ReadyResult AwaitReady(const ReadyWait& wait) {
  const ReadinessConfig& config = *wait.Config;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline = begin + std::chrono::seconds(config.TimeoutSeconds);
  StopSignals signals;
  ProgressLine progress(wait.ShowProgress);
  const std::string waitingFor =
      "waiting for the server to be ready: " + DescribeReadiness(config, wait.Log != nullptr);
  std::optional<ListenProbe> ports;
  if (!config.Ports.empty()) ports.emplace(wait.Server, config.Ports);
  ProcessHandle handle;
  if (!wait.ServerIsChild) handle = ProcessHandle::Open(wait.Server).value;
  int64_t secondsShown = -1;

  for (;;) {
    if (wait.ServerIsChild) {
      int status = 0;
      pid_t reaped = WaitPid(wait.Server, &status, WNOHANG);
      if (reaped > 0) return {ReadyOutcome::kEnded, status, 0};
      // No such child any more: it has gone without a status to tell.
      if (reaped < 0) return {ReadyOutcome::kEnded, std::nullopt, 0};
    } else if (handle.Pid() == 0 || !handle.Running()) {
      return {ReadyOutcome::kEnded, std::nullopt, 0};
    }
    // Each test is made until it passes; once passed, it stays passed.
    bool portsReady = !ports || ports->Ready();
    bool logReady = wait.Log == nullptr || (portsReady && wait.Log->Seen());
    if (portsReady && logReady) return {ReadyOutcome::kReady, std::nullopt, 0};

    Clock::time_point now = Clock::now();
    if (now >= deadline) return {ReadyOutcome::kTimedOut, std::nullopt, 0};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - begin).count();
    if (seconds != secondsShown) {
      secondsShown = seconds;
      progress.Show(waitingFor + " (" + std::to_string(seconds) + " s)");
    }
    auto sleep = std::min<Clock::duration>(kReadyPollInterval, deadline - now);
    if (int signal = signals.Sleep(sleep)) return {ReadyOutcome::kInterrupted, std::nullopt, signal};
  }
}

void EndInterruptedWait(const Console& console, int signal, pid_t server) {
  (void)printInfo(console, Format("stopped waiting: the server runs as %d and may not be ready yet",
                         static_cast<int64_t>(server)));
  _exit(128 + signal);
}

}  // namespace launcher::process
