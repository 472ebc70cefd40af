#include "process/start_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "process/wait_status.h"

namespace launcher::process {
namespace {

// The child writes this byte just before the exec of Java; an error text
// after it is the exec's failure.
constexpr char kExecuting = '\0';

int& reportFd() {
  static int fd = -1;
  return fd;
}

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

std::optional<int> parseDescriptor(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  int fd = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || fd > 100000000) return std::nullopt;
    fd = fd * 10 + (*c - '0');
  }
  return fd;
}

pid_t reap(pid_t pid, int* status) {
  pid_t got;
  do {
    got = ::waitpid(pid, status, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

void TakeStartReportChannel() {
  std::string name(kStartReportVariable);
  std::optional<int> fd = parseDescriptor(std::getenv(name.c_str()));
  // The entry goes whatever it says: it is meant for this process alone.
  (void)::unsetenv(name.c_str());
  struct stat st {};
  if (!fd || *fd <= STDERR_FILENO || ::fstat(*fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) return;
  reportFd() = *fd;
}

void ReportExecutingJava() {
  if (reportFd() >= 0) writeAll(reportFd(), std::string_view(&kExecuting, 1));
}

void ReportStartFailure(std::string_view text) {
  if (reportFd() < 0) return;
  writeAll(reportFd(), text);
  ::close(reportFd());
  reportFd() = -1;
}

Result<StartReportPipe> NewStartReportPipe() { return MakePipe(); }

Error AwaitStart(int fd, pid_t child) {
  std::string report;
  if (Error err = ReadToEnd(fd, report)) return Errorf("failed to read the start report: %w", err);
  bool executing = !report.empty() && report[0] == kExecuting;
  if (executing) report.erase(0, 1);
  // Java's image has started: its exec closed the report unwritten.
  if (executing && report.empty()) return Error();
  // Otherwise the child has ended or is about to; reaping it leaves no
  // zombie behind and tells how it ended.
  int status = 0;
  pid_t reaped = reap(child, &status);
  if (!report.empty()) return Error::New(report);
  if (reaped < 0) {
    return Errorf("the daemon process ended before starting Java: %w", ErrnoError(errno));
  }
  Error ended = WaitStatusError(status);
  if (!ended) ended = Error::New("exit status 0");
  return Errorf("the daemon process ended before starting Java: %w", ended);
}

}  // namespace launcher::process
