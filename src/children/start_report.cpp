// SPDX-License-Identifier: Apache-2.0
#include "children/start_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "children/wait_status.h"
#include "sys/own_pid.h"
#include "text/decimal.h"
#include "sys/wait_pid.h"

namespace launcher::process {
namespace {

// The child writes this byte just before the exec of Java; an error text
// after it is the exec's failure.
constexpr char kExecuting = '\0';

// Room for the largest pid_t in decimal.
constexpr size_t kPidRoom = 10;

void writeAll(int fd, std::string_view text) {
  // An invoking process that has gone must not end the child by SIGPIPE:
  // the child goes on to become Java or to log its error. Should the
  // disposition not change, the write is made all the same.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  const bool ignoring =
      ::sigemptyset(&ignore.sa_mask) == 0 && ::sigaction(SIGPIPE, &ignore, &saved) == 0;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A report that cannot be written leaves the invoking process to say
    // how the child ended.
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Giving back a disposition just read cannot fail.
  if (ignoring) (void)::sigaction(SIGPIPE, &saved, nullptr);
}

// A decimal number of at most nine digits, nothing else.
std::optional<int> parseNumber(std::string_view text) {
  std::optional<uint64_t> value = ParseDigits(text, 9);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

struct boundEntry {
  int Fd = -1;
  pid_t Pid = 0;
};

// "FD:PID", or none for anything else.
std::optional<boundEntry> parseEntry(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view value(text);
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<int> fd = parseNumber(value.substr(0, colon));
  std::optional<int> pid = parseNumber(value.substr(colon + 1));
  if (!fd || !pid) return std::nullopt;
  return boundEntry{*fd, static_cast<pid_t>(*pid)};
}

}  // namespace

StartReportEntry::StartReportEntry(int fd)
    : text_(std::string(kStartReportVariable) + "=" + std::to_string(fd) + ":"),
      pidAt_(text_.size()) {
  text_.append(kPidRoom + 1, '\0');
}

void StartReportEntry::BindTo(pid_t pid) {
  char digits[kPidRoom];
  size_t n = 0;
  auto value = static_cast<unsigned long>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < kPidRoom);
  for (size_t i = 0; i < n; ++i) text_[pidAt_ + i] = digits[n - 1 - i];
  text_[pidAt_ + n] = '\0';
}

StartReportChannel StartReportChannel::ForDaemonChild(UniqueFd fd) {
  StartReportChannel channel;
  channel.daemonChild_ = true;
  channel.fd_ = std::move(fd);
  return channel;
}

void StartReportChannel::ReportExecutingJava() const {
  if (fd_.Valid()) writeAll(fd_.Get(), std::string_view(&kExecuting, 1));
}

void StartReportChannel::ReportFailure(std::string_view text) {
  if (!fd_.Valid()) return;
  writeAll(fd_.Get(), text);
  fd_.Reset();
}

StartReportChannel TakeStartReportChannel() {
  std::string name(kStartReportVariable);
  std::optional<boundEntry> entry = parseEntry(std::getenv(name.c_str()));
  // An entry for another process is no concern of this one: it was set by
  // whoever started it, and its descriptor is theirs.
  if (!entry || entry->Pid != OwnPid()) return StartReportChannel();
  (void)::unsetenv(name.c_str());
  struct stat st {};
  if (entry->Fd <= STDERR_FILENO || ::fstat(entry->Fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
      ::fcntl(entry->Fd, F_SETFD, FD_CLOEXEC) != 0) {
    return StartReportChannel::ForDaemonChild(UniqueFd());
  }
  return StartReportChannel::ForDaemonChild(UniqueFd(entry->Fd));
}

Result<StartReportPipe> NewStartReportPipe() { return MakePipe(); }

Error AwaitStart(int fd, Child& child) {
  std::string report;
  if (Error err = ReadToEnd(fd, report)) return Errorf("failed to read the start report: %w", err);
  bool executing = !report.empty() && report[0] == kExecuting;
  if (executing) report.erase(0, 1);
  // Java's image has started: its exec closed the report unwritten.
  if (executing && report.empty()) return Error();
  // Otherwise the child has ended or is about to; reaping it leaves no
  // zombie behind and tells how it ended.
  auto [status, waitErr] = child.Wait();
  if (!report.empty()) return Error::New(report);
  if (waitErr) return Errorf("the daemon process ended before starting Java: %w", waitErr);
  Error ended = WaitStatusError(status);
  if (!ended) ended = Error::New("exit status 0");
  return Errorf("the daemon process ended before starting Java: %w", ended);
}

}  // namespace launcher::process
