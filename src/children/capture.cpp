// SPDX-License-Identifier: Apache-2.0
#include "children/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "children/wait_status.h"
#include "sys/fd.h"
#include "sys/pipe.h"
#include "text/c_strings.h"

extern char** environ;

namespace launcher::process {

namespace {

Error startError(const std::string& program, int errnum) {
  return SysError("fork/exec", program, errnum);
}

// What the child needs, built before it starts: it may not allocate.
struct capturedProgram {
  const char* program;
  char* const* argv;
  int input;
  int output;
};

// In the child (async-signal-safe calls only): its standard input and
// output, then the program. The duplicates on 0 to 2 lose close-on-exec;
// everything else of ours keeps it and so stays out of the child.
int runCaptured(void* context) {
  const auto& c = *static_cast<const capturedProgram*>(context);
  if (::dup2(c.input, STDIN_FILENO) < 0 || ::dup2(c.output, STDOUT_FILENO) < 0 ||
      ::dup2(c.output, STDERR_FILENO) < 0) {
    return errno;
  }
  ::execve(c.program, c.argv, environ);
  return errno;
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

  // The child may share this process's memory until it execs: it only
  // moves descriptors and runs the program.
  capturedProgram context{program.c_str(), argv.data(), devNull.Get(), output.value.Write.Get()};
  auto [started, err] = StartChild({runCaptured, &context, true});
  if (err) {
    child.error_ = startError(program, err.SysErrno() != 0 ? err.SysErrno() : EIO);
    return child;
  }
  child.child_ = std::move(started);
  // The parent keeps only the read end, so that EOF comes when the child
  // (and whatever it passed the pipe on to) has closed its copies.
  if (Error dropErr = DropWriteEnd(output.value)) child.error_ = dropErr;
  child.output_ = std::move(output.value.Read);
  return child;
}


CapturedRun CapturedChild::Finish() {
  CapturedRun run;
  if (error_ || !child_.Owned()) {
    run.error = error_;
    return run;
  }
  Error readError = ReadToEnd(output_.Get(), run.output);
  // Closing the read end first lets a child blocked on a full pipe end by
  // SIGPIPE after a read error instead of being waited for forever.
  output_.Reset();

  auto waited = child_.Wait();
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
