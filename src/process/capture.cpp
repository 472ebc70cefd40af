#include "process/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "process/wait_status.h"
#include "sys/fd.h"
#include "sys/pipe.h"

extern char** environ;

namespace launcher::process {

namespace {

Result<int> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {0, ErrnoError(errno)};
  }
  return {status, Error()};
}

Error startError(const std::string& program, int errnum) {
  return SysError("fork/exec", program, errnum);
}

}  // namespace

CapturedChild StartCaptured(const std::string& program, const StringList& args) {
  CapturedChild child;

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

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
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
    child.error_ = ErrnoError(err);
    return child;
  }
  int err = ::posix_spawn_file_actions_adddup2(&actions, devNull.Get(), STDIN_FILENO);
  if (err == 0) {
    err = ::posix_spawn_file_actions_adddup2(&actions, output.value.Write.Get(), STDOUT_FILENO);
  }
  if (err == 0) {
    err = ::posix_spawn_file_actions_adddup2(&actions, output.value.Write.Get(), STDERR_FILENO);
  }
  if (err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    child.error_ = ErrnoError(err);
    return child;
  }
  pid_t pid = -1;
  err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    child.error_ = startError(program, err);
    return child;
  }
  child.pid_ = pid;
  // The parent keeps only the read end, so that EOF comes when the child
  // (and whatever it passed the pipe on to) has closed its copies.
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
