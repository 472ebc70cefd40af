// SPDX-License-Identifier: Apache-2.0
#include "process/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "process/wait_status.h"
#include "sys/c_strings.h"
#include "sys/exec_report.h"
#include "sys/fd.h"
#include "sys/pipe.h"
#include "sys/refused_call.h"
#include "sys/wait_pid.h"

extern char** environ;

namespace launcher::process {

namespace {

Result<int> waitFor(pid_t pid) {
  int status = 0;
  if (WaitPid(pid, &status) < 0) return {0, ErrnoError(errno)};
  return {status, Error()};
}

Error startError(const std::string& program, int errnum) {
  return SysError("fork/exec", program, errnum);
}

// What posix_spawn gives when the call that makes its child is refused: a
// kernel without clone3 says ENOSYS, which the C library handles itself; a
// filter written before clone3 existed says EPERM or EINVAL, which it
// passes on. A real exec failure of that kind comes out again below.
bool spawnRefused(int err) { return CallRefused(err); }

// The file actions of one posix_spawn, destroyed exactly once.
class spawnFileActions {
 public:
  spawnFileActions() { initErr_ = ::posix_spawn_file_actions_init(&actions_); }
  ~spawnFileActions() {
    if (initErr_ == 0) (void)::posix_spawn_file_actions_destroy(&actions_);
  }
  spawnFileActions(const spawnFileActions&) = delete;
  spawnFileActions& operator=(const spawnFileActions&) = delete;

  // The errno of a failed init, 0 when the actions can be used.
  int InitError() const { return initErr_; }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int initErr_;
};

// In the forked child (async-signal-safe calls only): no handler of ours
// may run in it, and an ignored signal stays ignored, as posix_spawn does.
[[noreturn]] void execCaptured(const char* program, char* const argv[], int input, int output,
                               int report) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN ||
        current.sa_handler == SIG_DFL) {
      continue;
    }
    current.sa_handler = SIG_DFL;
    current.sa_flags = 0;
    (void)::sigaction(sig, &current, nullptr);
  }
  int err = 0;
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(output, STDERR_FILENO) < 0) {
    err = errno;
  } else {
    ::execve(program, argv, environ);
    err = errno;
  }
  ReportExecFailure(report, err);
}

// The older way, posix_spawn's result by fork and exec: the pid, or the
// errno of the dup2 or exec that failed, that child reaped.
Result<pid_t> forkCaptured(const std::string& program, char* const argv[], int input, int output) {
  auto [report, err] = MakePipe();
  if (err) return {-1, err};
  pid_t pid = ::fork();
  if (pid < 0) return {-1, ErrnoError(errno)};
  if (pid == 0) execCaptured(program.c_str(), argv, input, output, report.Write.Get());
  if (Error dropErr = DropWriteEnd(report)) {
    (void)::kill(pid, SIGKILL);
    (void)waitFor(pid);
    return {-1, dropErr};
  }
  return AwaitExec(pid, report.Read.Get());
}

}  // namespace

CapturedChild StartCaptured(const std::string& program, const StringList& args) {
  CapturedChild child;

  std::vector<char*> argv = CStringArray(args);

  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.Valid()) {
    child.error_ = SysError("open", "/dev/null", errno);
    return child;
  }
  auto lifted = AboveStdio(std::move(devNull));
  if (lifted.error) {
    child.error_ = lifted.error;
    return child;
  }
  devNull = std::move(lifted.value);
  auto output = MakePipe();
  if (output.error) {
    child.error_ = output.error;
    return child;
  }

  // posix_spawn starts the child without copying this process's memory (a
  // clone that shares it until the exec), and reports a failed exec, or a
  // failed dup2 before it, by its result, having reaped that child itself.
  // The duplicates on 0 to 2 lose close-on-exec; everything else of ours
  // keeps it and so stays out of the child.
  spawnFileActions actions;
  const int input = devNull.Get();
  const int out = output.value.Write.Get();
  int err = actions.InitError();
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions.Get(), input, STDIN_FILENO);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions.Get(), out, STDOUT_FILENO);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions.Get(), out, STDERR_FILENO);
  if (err != 0) {
    child.error_ = ErrnoError(err);
    return child;
  }
  pid_t pid = -1;
  err = ::posix_spawn(&pid, program.c_str(), actions.Get(), nullptr, argv.data(), environ);
  if (spawnRefused(err)) {
    auto forked = forkCaptured(program, argv.data(), input, out);
    pid = forked.value;
    err = !forked.error ? 0 : forked.error.SysErrno() != 0 ? forked.error.SysErrno() : EIO;
  }
  if (err != 0) {
    child.error_ = startError(program, err);
    return child;
  }
  child.pid_ = pid;
  // The parent keeps only the read end, so that EOF comes when the child
  // (and whatever it passed the pipe on to) has closed its copies.
  if (Error dropErr = DropWriteEnd(output.value)) child.error_ = dropErr;
  child.output_ = std::move(output.value.Read);
  return child;
}

CapturedChild::CapturedChild(CapturedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

CapturedChild& CapturedChild::operator=(CapturedChild&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

CapturedChild::~CapturedChild() { abandon(); }

// The answer is not wanted. The child is still unreaped, so its pid names
// it and no other process; one that has ended already is reaped the same.
void CapturedChild::abandon() {
  if (pid_ < 0) return;
  output_.Reset();
  (void)::kill(pid_, SIGKILL);
  (void)waitFor(std::exchange(pid_, -1));
}

CapturedRun CapturedChild::Finish() {
  CapturedRun run;
  if (error_ || pid_ < 0) {
    run.error = error_;
    return run;
  }
  Error readError = ReadToEnd(output_.Get(), run.output);
  // Closing the read end first lets a child blocked on a full pipe end by
  // SIGPIPE after a read error instead of being waited for forever.
  output_.Reset();

  auto waited = waitFor(std::exchange(pid_, -1));
  if (readError) {
    run.error = readError;
  } else if (waited.error) {
    run.error = waited.error;
  } else {
    run.error = WaitStatusError(waited.value);
  }
  return run;
}

CapturedRun RunCaptured(const std::string& program, const StringList& args) {
  return StartCaptured(program, args).Finish();
}

}  // namespace launcher::process
