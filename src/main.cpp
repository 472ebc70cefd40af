// The entry point: find the executable and the installation, resolve the
// options, open the pid file, run the command's handler, and report an
// error once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "args/args.h"
#include "args/options.h"
#include "console.h"
#include "directory/file_system.h"
#include "directory/install_path.h"
#include "handlers.h"
#include "process/inheritance.h"
#include "process/process.h"
#include "process/start_report.h"

namespace launcher {
namespace {

// Start-up cannot go on: the message goes straight to descriptor 2, which
// may be the very thing that is missing, and the status is 2.
[[noreturn]] void dieAtStartUp(const std::string& reason) {
  std::string message = "launcher: fatal: " + reason + "\n";
  ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
  _exit(2);
}

// A process may be started with any of descriptors 0 to 2 closed (the
// daemon child always is); each is put on /dev/null so that no file the
// launcher opens later lands on a standard descriptor.
void reopenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int err = errno;
    int opened = -1;
    if (err == EBADF) {
      opened = open("/dev/null", O_RDWR);
      err = errno;
    }
    if (opened == fd) continue;
    dieAtStartUp(
        "cannot open descriptor " + std::to_string(fd) + " on /dev/null: " +
        (opened >= 0 ? "it landed on descriptor " + std::to_string(opened) : ErrnoText(err)));
  }
}

constexpr std::string_view kDeletedSuffix = " (deleted)";

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return {"", Errorf("failed to determine the current executable name: %w",
                         SysError("readlink", "/proc/self/exe", errno))};
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.size() >= kDeletedSuffix.size() && buf.ends_with(kDeletedSuffix)) {
    buf.resize(buf.size() - kDeletedSuffix.size());
  }
  return {buf, Error()};
}

Error handleCommand(CommandCode code, const Options& options) {
  auto [pidFile, err] = process::New(options.PidFile);
  if (err) return err;
  switch (code) {
    case kRun:
      return run(*pidFile, Options(options));
    case kStart:
      return start(*pidFile, Options(options));
    case kStop:
      return stop(*pidFile);
    case kRestart:
      return restart(*pidFile, Options(options));
    case kKill:
      return kill(*pidFile);
    case kStatus:
      return status(*pidFile);
    case kHelp:
      options.PrintUsage();
      return Error();
    default:
      return Error::New("unrecognized command");
  }
}

// Every error ends here. A daemon child also tells the process that
// started it, which reports it on its own console.
[[noreturn]] void fail(const Error& err) {
  process::ReportStartFailure(err.Text());
  exitError(1, err);
}

int launcherMain(int argc, char** argv) {
  // First of all: a container's stop may come at any moment from here on.
  if (Error err = process::EndOnStopSignalsAsInit()) {
    dieAtStartUp("cannot set up the stop signals: " + err.Text());
  }
  reopenStandardDescriptors();
  process::TakeStartReportChannel();
  if (Error err = process::ResetChildSignal()) dieAtStartUp("cannot reset SIGCHLD: " + err.Text());
  DecideColor();
  ErrNotRunning();

  StringList args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  SetProgramName(args.empty() ? "launcher" : args[0]);
  SetProcessArgs(args);

  auto [exe, exeErr] = executablePath();
  if (exeErr) fail(exeErr);
  SetExecutablePath(exe);

  OsFileSystem fs;
  auto [installPath, installErr] = FindInstallPath(fs, exe);
  if (installErr) fail(installErr);

  StringList rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  ParsedOptions parsed = ParseOptions(fs, installPath, rest);
  if (parsed.error) fail(parsed.error);

  if (Error err = handleCommand(parsed.code, *parsed.options)) fail(err);
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) { return launcher::launcherMain(argc, argv); }
