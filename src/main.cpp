// SPDX-License-Identifier: Apache-2.0
// The entry point: find the executable and the installation, resolve the
// options, open the pid file, run the command's handler, report an error
// once, and choose the exit status.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "args/args.h"
#include "args/java_execution.h"
#include "args/options.h"
#include "children/inheritance.h"
#include "children/start_report.h"
#include "commands/invocation.h"
#include "console.h"
#include "directory/file_system.h"
#include "directory/install_path.h"
#include "handlers.h"
#include "record/pid_file.h"
#include "sys/write_all.h"

#ifndef LAUNCHER_VERSION_STRING
#define LAUNCHER_VERSION_STRING ""
#endif

namespace launcher {
namespace {

// The version of this build, shown in the usage banner; an empty one shows
// none.
constexpr std::string_view kVersion = LAUNCHER_VERSION_STRING;

// Each way the launcher ends by its own choice, in the order of the
// README's table of exit statuses. Beside them, a broken pipe ends it by
// SIGPIPE where the write is made; as PID 1 it ends with 128 + n on a stop
// signal n, from the signal's handler, and a start whose wait for readiness
// a stop signal n gives up with 128 + n as well; the daemon child and a forked child
// whose exec fails end themselves; and `run` becomes Java, whose status is
// its own, or as PID 1 ends with Java's status as the init of Java.
enum class Ending {
  kDone,            // the command completed
  kHelpShown,       // "-help" or "-h": the usage was printed
  kNoArguments,     // no arguments at all: the usage was printed
  kError,           // any error, printed as one ERROR line
  kOptionError,     // an option error: its message and the usage were printed
  kStartUpFailed,   // a closed standard descriptor could not be opened on /dev/null
  kNotRunning,      // status: nothing runs
  kErrorUnwritten,  // an ERROR line could not be written
};

int exitStatus(Ending ending) {
  switch (ending) {
    case Ending::kDone:
    case Ending::kHelpShown:
      return 0;
    case Ending::kNoArguments:
    case Ending::kError:
      return 1;
    case Ending::kOptionError:
    case Ending::kStartUpFailed:
      return 2;
    case Ending::kNotRunning:
    case Ending::kErrorUnwritten:
      return 3;
  }
  return 1;
}

// Start-up cannot go on: the message goes straight to descriptor 2, which
// may be the very thing that is missing.
[[noreturn, gnu::cold]] void dieAtStartUp(const std::string& reason) {
  std::string message = "launcher: fatal: " + reason + "\n";
  ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
  _exit(exitStatus(Ending::kStartUpFailed));
}

// A process may be started with any of descriptors 0 to 2 closed (the
// daemon child always is); each is put on /dev/null so that no file the
// launcher opens later lands on a standard descriptor.
void reopenStandardDescriptors() {
  // One poll tells which are closed (POLLNVAL); should it fail, each is
  // asked on its own.
  pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  const bool polled = poll(standard, 3, 0) >= 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (polled ? (standard[fd].revents & POLLNVAL) == 0 : fcntl(fd, F_GETFD) != -1) continue;
    int err = polled ? EBADF : errno;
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
  // The usual path fits the stack buffer; a longer one is read again into
  // ever larger ones.
  char first[PATH_MAX];
  std::string buf;
  ssize_t n = readlink("/proc/self/exe", first, sizeof first);
  bool whole = n >= 0 && static_cast<size_t>(n) < sizeof first;
  if (whole) buf.assign(first, static_cast<size_t>(n));
  for (size_t size = 2 * sizeof first; n >= 0 && !whole; size *= 2) {
    buf.resize(size);
    n = readlink("/proc/self/exe", buf.data(), buf.size());
    whole = n >= 0 && static_cast<size_t>(n) < buf.size();
    if (whole) buf.resize(static_cast<size_t>(n));
  }
  if (n < 0) {
    return {"", Errorf("failed to determine the current executable name: %w",
                       SysError("readlink", "/proc/self/exe", errno))};
  }
  if (buf.size() >= kDeletedSuffix.size() && buf.ends_with(kDeletedSuffix)) {
    buf.resize(buf.size() - kDeletedSuffix.size());
  }
  return {buf, Error()};
}

// What this process takes, once, from the way it was started: owned here
// and handed to whatever needs it, never kept in a static.
struct startUp {
  Console console;
  // The channel of a daemon child, or none.
  process::StartReportChannel report;
  process::InheritedChildSignal childSignal;
};

// What the server of a failed start wrote to the launcher log, shown
// under the error: a line that names the log, then each of its lines
// indented, with what does not print escaped.
std::vector<std::string> serverLinesShown(const StartOutcome& outcome) {
  if (outcome.ServerLines.empty()) return {};
  std::vector<std::string> shown{Format("the server's last lines in %s:", outcome.LogPath)};
  for (const std::string& line : outcome.ServerLines) {
    shown.push_back("  " + EscapeUnprintable(line));
  }
  return shown;
}

// Every error ends here, after the lines that belong to it, if any. A
// daemon child also tells the process that started it, which reports it on
// its own console.
[[noreturn, gnu::cold]] void fail(startUp& taken, const Error& err,
                                  const std::vector<std::string>& detail = {}) {
  taken.report.ReportFailure(err.Text());
  Error unwritten = printError(taken.console, err.Text());
  // The ERROR line says what failed: lines that cannot follow it change
  // nothing of how the launcher ends.
  if (!unwritten && !detail.empty()) (void)printErrorDetail(taken.console, detail);
  _exit(exitStatus(unwritten ? Ending::kErrorUnwritten : Ending::kError));
}

// A start whose wait for readiness a stop signal `signal` gave up: the
// server runs on, recorded, and the launcher ends with 128 + `signal`.
[[gnu::cold]] int endGivenUpWait(const Console& console, const StartOutcome& outcome) {
  (void)printInfo(console, Format("stopped waiting: the server runs as %d and may not be ready yet",
                                  outcome.Server));
  return 128 + outcome.StopSignal;
}

// How a command line that ends in the usage ends; none for the others,
// which lead to a command or to an error.
std::optional<Ending> usageEnding(ArgsOutcome outcome) {
  switch (outcome) {
    case ArgsOutcome::kHelpOption:
      return Ending::kHelpShown;
    case ArgsOutcome::kNoArguments:
      return Ending::kNoArguments;
    case ArgsOutcome::kOptionError:
      return Ending::kOptionError;
    case ArgsOutcome::kCommand:
    case ArgsOutcome::kUnknownCommand:
      break;
  }
  return std::nullopt;
}

// A command line that leads to no command shows the usage, after the
// option parser's message where there is one; like the usage, a message
// that cannot be written changes nothing of how the launcher ends.
[[gnu::cold]] void showUsage(const ParsedOptions& parsed, const Invocation& self,
                             const Console& console) {
  if (parsed.outcome == ArgsOutcome::kOptionError) {
    (void)WriteAll(STDERR_FILENO, parsed.error.Text() + "\n");
  }
  PrintUsage(console, kVersion, self.ProgramName());
}

bool startsChildren(CommandCode code) {
  return code == CommandCode::kRun || code == CommandCode::kStart || code == CommandCode::kRestart;
}

// Only the commands that start a server create its pid file; the others
// find it missing as they would find it empty.
process::PidFileCreation pidFileCreation(CommandCode code) {
  return startsChildren(code) ? process::PidFileCreation::kCreate : process::PidFileCreation::kNone;
}

// How the command ended; an error outranks it. `start` and `restart` may
// tell more.
struct commandEnd {
  Ending ending = Ending::kDone;
  StartOutcome outcome;
};

commandEnd handleCommand(CommandCode code, const Options& options, const Invocation& self,
                         const startUp& taken) {
  // A server of this data directory and installation shows both.
  const process::ServerSite site{options.DataDir, ClassPath(options)};
  auto [pidFile, err] = process::OpenPidFile(options.PidFile, site, pidFileCreation(code));
  if (err) return {Ending::kError, err};
  const Console& console = taken.console;
  switch (code) {
    case CommandCode::kRun:
      return {Ending::kDone, run(*pidFile, options, taken.childSignal)};
    case CommandCode::kStart:
      return {Ending::kDone, start(*pidFile, options, self, console, taken.report)};
    case CommandCode::kStop:
      return {Ending::kDone, stop(*pidFile, options, console)};
    case CommandCode::kRestart:
      return {Ending::kDone, restart(*pidFile, options, self, console, taken.report)};
    case CommandCode::kKill:
      return {Ending::kDone, killServer(*pidFile, console)};
    case CommandCode::kStatus: {
      auto [state, statusErr] = status(*pidFile, console);
      return {state == ServerState::kRunning ? Ending::kDone : Ending::kNotRunning, statusErr};
    }
    case CommandCode::kHelp:
      PrintUsage(console, kVersion, self.ProgramName());
      return {Ending::kDone, Error()};
    case CommandCode::kNoCommand:
      break;
  }
  return {Ending::kError, Error::New("unrecognized command")};
}

int launcherMain(int argc, char** argv) {
  // First of all: a container's stop may come at any moment from here on.
  if (Error err = process::EndOnStopSignalsAsInit()) {
    dieAtStartUp("cannot set up the stop signals: " + err.Text());
  }
  reopenStandardDescriptors();
  startUp taken;
  taken.report = process::TakeStartReportChannel();
  taken.console = DecideConsole();

  Invocation self;
  for (int i = 0; i < argc; ++i) self.Args.emplace_back(argv[i]);
  auto [exe, exeErr] = executablePath();
  if (exeErr) fail(taken, exeErr);
  self.Executable = std::move(exe);

  OsFileSystem fs;
  auto [installPath, installErr] = FindInstallPath(fs, self.Executable);
  if (installErr) fail(taken, installErr);

  StringList rest;
  if (!self.Args.empty()) rest.assign(self.Args.begin() + 1, self.Args.end());
  ParsedOptions parsed = ParseOptions(fs, installPath, rest);
  if (std::optional<Ending> ending = usageEnding(parsed.outcome)) {
    showUsage(parsed, self, taken.console);
    return exitStatus(*ending);
  }
  if (parsed.error) fail(taken, parsed.error);
  // Only the commands that start and wait for children need SIGCHLD at its
  // default; no other one starts any.
  if (startsChildren(parsed.code)) {
    auto [childSignal, signalErr] = process::ResetChildSignal();
    if (signalErr) dieAtStartUp("cannot reset SIGCHLD: " + signalErr.Text());
    taken.childSignal = childSignal;
  }

  commandEnd end = handleCommand(parsed.code, parsed.options, self, taken);
  if (end.outcome.Err) fail(taken, end.outcome.Err, serverLinesShown(end.outcome));
  if (end.outcome.StopSignal != 0) return endGivenUpWait(taken.console, end.outcome);
  return exitStatus(end.ending);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) { return launcher::launcherMain(argc, argv); }
