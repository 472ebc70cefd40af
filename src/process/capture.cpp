#include "process/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "process/wait_status.h"
#include "sys/fd.h"

extern char** environ;

namespace launcher::process {

namespace {

// Keeps a new descriptor away from 0 to 2, so that the child's dup2 calls
// onto the standard descriptors cannot overwrite one another even when the
// launcher was started with some of them closed.
Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.Get() > STDERR_FILENO) return {std::move(fd), Error()};
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return {UniqueFd(), ErrnoError(errno)};
  return {UniqueFd(moved), Error()};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Pipe(), ErrnoError(errno)};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  auto r = aboveStdio(std::move(readEnd));
  if (r.error) return {Pipe(), r.error};
  auto w = aboveStdio(std::move(writeEnd));
  if (w.error) return {Pipe(), w.error};
  return {Pipe{std::move(r.value), std::move(w.value)}, Error()};
}

// Runs in the forked child: only async-signal-safe calls until exec. The
// errno of a failure goes up the status pipe, whose close-on-exec flag
// otherwise tells the parent that exec succeeded.
[[noreturn]] void execChild(const char* program, char* const* argv, int devNull, int output,
                            int status) {
  if (::dup2(devNull, STDIN_FILENO) >= 0 && ::dup2(output, STDOUT_FILENO) >= 0 &&
      ::dup2(output, STDERR_FILENO) >= 0) {
    ::execve(program, argv, environ);
  }
  int err = errno;
  ssize_t ignored = ::write(status, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The errno the child sent before exec failed, or 0 when exec succeeded.
Result<int> readExecErrno(int fd) {
  int childErrno = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&childErrno);
  while (got < sizeof childErrno) {
    ssize_t n = ::read(fd, bytes + got, sizeof childErrno - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, ErrnoError(errno)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {got == sizeof childErrno ? childErrno : 0, Error()};
}

Error readAll(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return Error();
    out.append(buffer, static_cast<size_t>(n));
  }
}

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

CapturedRun RunCaptured(const std::string& program, const StringList& args) {
  CapturedRun run;

  // Everything the child needs is prepared before fork: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.Valid()) {
    run.error = SysError("open", "/dev/null", errno);
    return run;
  }
  auto lifted = aboveStdio(std::move(devNull));
  if (lifted.error) {
    run.error = lifted.error;
    return run;
  }
  devNull = std::move(lifted.value);
  auto output = makePipe();
  if (output.error) {
    run.error = output.error;
    return run;
  }
  auto status = makePipe();
  if (status.error) {
    run.error = status.error;
    return run;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    run.error = startError(program, errno);
    return run;
  }
  if (pid == 0) {
    execChild(program.c_str(), argv.data(), devNull.Get(), output.value.write.Get(),
              status.value.write.Get());
  }

  // The parent keeps only the read ends, so that EOF comes when the child
  // (and whatever it passed the pipe on to) has closed its copies.
  devNull.Reset();
  output.value.write.Reset();
  status.value.write.Reset();

  auto execErrno = readExecErrno(status.value.read.Get());
  Error readError = execErrno.error;
  if (!readError && execErrno.value == 0) readError = readAll(output.value.read.Get(), run.output);
  // Closing the read end first lets a child blocked on a full pipe end by
  // SIGPIPE after a read error instead of being waited for forever.
  output.value.read.Reset();

  auto waited = waitFor(pid);
  if (execErrno.value != 0) {
    run.error = startError(program, execErrno.value);
  } else if (readError) {
    run.error = readError;
  } else if (waited.error) {
    run.error = waited.error;
  } else {
    run.error = WaitStatusError(waited.value);
  }
  return run;
}

}  // namespace launcher::process
