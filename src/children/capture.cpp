// SPDX-License-Identifier: Apache-2.0
#include "children/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "children/inheritance.h"
#include "children/wait_status.h"
#include "sys/exec_report.h"
#include "sys/fd.h"
#include "sys/pipe.h"
#include "sys/refused_call.h"
#include "sys/wait_pid.h"
#include "text/c_strings.h"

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

// What vfork gives when a system-call filter refuses it (written for a
// kernel without it, or denying what it does not know): the older fork is
// tried then. A real exec failure comes out of the exec itself.
bool spawnRefused(int err) { return CallRefused(err); }

// In a child that shares this process's memory until it execs: only
// async-signal-safe calls, nothing allocated, and nothing written but
// `*failed`. Every signal is blocked on entry; a handler of ours goes back
// to the default before the caller's mask returns, so that none can run
// here, and an ignored signal stays ignored, as for posix_spawn.
[[noreturn]] __attribute__((noinline)) void execShared(const char* program, char* const argv[],
                                                     int input, int output,
                                                     const sigset_t* mask,
                                                     volatile int* failed) {
  DefaultCaughtSignals();
  int err = 0;
  if (::sigprocmask(SIG_SETMASK, mask, nullptr) != 0 || ::dup2(input, STDIN_FILENO) < 0 ||
      ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) {
    err = errno;
  } else {
    ::execve(program, argv, environ);
    err = errno;
  }
  *failed = err != 0 ? err : EIO;
  ::_exit(127);
}

// How a start went: the child's pid, or the errno that stopped it.
struct started {
  pid_t pid = -1;
  int err = 0;
  bool refused = false;  // the call that makes a child was refused as such
};

// The child by vfork: this process waits, its memory lent to the child,
// until the child has exec'd or failed, which it then says in `failed`; a
// child that failed is reaped here.
started vforkCaptured(const char* program, char* const argv[], int input, int output) {
  sigset_t all;
  sigset_t mask;
  if (::sigfillset(&all) != 0 || ::sigprocmask(SIG_BLOCK, &all, &mask) != 0) {
    return {-1, errno, false};
  }
  volatile int failed = 0;
  pid_t pid = ::vfork();
  if (pid == 0) execShared(program, argv, input, output, &mask, &failed);
  const int vforkErr = errno;
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (pid < 0) return {-1, vforkErr, spawnRefused(vforkErr)};
  if (failed != 0) {
    (void)WaitPid(pid);
    return {-1, failed, false};
  }
  return {pid, 0, false};
}

// In the forked child (async-signal-safe calls only): no handler of ours
// may run in it, and an ignored signal stays ignored.
[[noreturn]] void execCaptured(const char* program, char* const argv[], int input, int output,
                               int report) {
  DefaultCaughtSignals();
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

// Where vfork is refused: fork and exec, the failure told through a pipe.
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

  // vfork starts the child without copying this process's memory, and this
  // process goes on only once the child has exec'd or failed. The
  // duplicates on 0 to 2 lose close-on-exec; everything else of ours keeps
  // it and so stays out of the child.
  started spawned =
      vforkCaptured(program.c_str(), argv.data(), devNull.Get(), output.value.Write.Get());
  if (spawned.refused) {
    auto forked = forkCaptured(program, argv.data(), devNull.Get(), output.value.Write.Get());
    spawned.pid = forked.value;
    spawned.err = !forked.error ? 0 : forked.error.SysErrno() != 0 ? forked.error.SysErrno() : EIO;
  }
  if (spawned.err != 0) {
    child.error_ = startError(program, spawned.err);
    return child;
  }
  pid_t pid = spawned.pid;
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
