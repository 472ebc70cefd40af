// SPDX-License-Identifier: Apache-2.0
#include "handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

#include "args/app_symlinks.h"
#include "args/java_execution.h"
#include "children/fork.h"
#include "children/namespace_init.h"
#include "children/inheritance.h"
#include "children/server_output.h"
#include "children/start_report.h"
#include "children/wait_status.h"
#include "commands/commands.h"
#include "console.h"
#include "directory/utils.h"
#include "readiness/readiness.h"
#include "readiness/readiness_config.h"
#include "readiness/service_notify.h"
#include "readiness/stop_config.h"
#include "record/server_record.h"
#include "sys/fd.h"
#include "sys/own_pid.h"
#include "sys/pipe.h"
#include "sys/wait_pid.h"
#include "sys/working_dir.h"
#include "text/c_strings.h"
#include "text/path.h"

namespace launcher {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

Error redirectStdinToDevNull() {
  UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.Valid()) {
    return Errorf("failed to open /dev/null: %w", SysError("open", "/dev/null", errno));
  }
  if (dup3(devNull.Get(), STDIN_FILENO, 0) < 0) {
    return Errorf("failed to duplicate the standard input file descriptor: %w", ErrnoError(errno));
  }
  if (close(devNull.Release()) < 0) {
    return Errorf("failed to close the standard input file descriptor: %w", ErrnoError(errno));
  }
  return Error();
}

Error redirectOutput(int fd) {
  if (dup3(fd, STDOUT_FILENO, 0) < 0) {
    return Errorf("failed to duplicate the standard output file descriptor: %w", ErrnoError(errno));
  }
  if (dup3(fd, STDERR_FILENO, 0) < 0) {
    return Errorf("failed to duplicate the standard error file descriptor: %w", ErrnoError(errno));
  }
  return Error();
}

// Replaces this process with the program named by the first argument; it
// comes back only with the reason the exec failed.
Error execJava(const JavaCommand& java) {
  std::vector<char*> argv = CStringArray(java.Args);
  std::vector<char*> envp = CStringArray(java.Env);
  execve(argv[0], argv.data(), envp.data());
  return ErrnoError(errno);
}

// Where `run` is PID 1 of its pid namespace (a container without an init),
// a Java that became PID 1 would lose every signal it has no handler for
// yet, and leave every orphan that ends in the namespace a zombie: the
// launcher stays as the init, with Java as its child, held before its exec
// until the pid file names it and the service manager has heard of it.
Error runAsInit(process::LockablePidFile& pidFile, const JavaCommand& java,
                const process::ReadinessConfig& ready,
                const process::InheritedChildSignal& childSignal) {
  std::vector<char*> argv = CStringArray(java.Args);
  std::vector<char*> envp = CStringArray(java.Env);
  auto [child, err] = process::StartHeld(argv, envp, childSignal);
  if (err) return Errorf("failed to exec Java app: %w", err);
  const pid_t server = child.Pid();
  // The lock ends with the child's copy of its descriptor, at the exec.
  if (Error e = pidFile.WritePid(server)) return e;
  if (Error e = process::AnnounceReadiness(ready, server)) return e;
  if (Error e = child.Release()) return Errorf("failed to exec Java app: %w", e);
  process::SuperviseAsInit(server);
}

Error makeDataDir(const Options& options) {
  if (Error err = MakeDirs(options.DataDir))
    return Errorf("failed to create the data dir: %w", err);
  return Error();
}

Error enterDataDir(const Options& options) {
  if (chdir(options.DataDir.c_str()) < 0) {
    return Errorf("failed to change working dir to the data dir: %w",
                  SysError("chdir", options.DataDir, errno));
  }
  return Error();
}

using Clock = std::chrono::steady_clock;

// How long a JVM is given to write its thread dump, how long the log must
// then stay as it is for the dump to count as written, and how often it is
// looked at meanwhile.
constexpr auto kDumpLimit = std::chrono::seconds(5);
constexpr auto kDumpQuiet = std::chrono::milliseconds(300);
constexpr auto kDumpPoll = std::chrono::milliseconds(50);

// What `stop` does with a server that outlasts its limit: the keys, and the
// launcher log that its output goes to.
struct stopLimit {
  process::StopConfig Config;
  std::string Log;
};

// Waits for the end of the process of `handle`, until `deadline` where
// there is one; true once it has ended.
bool awaitEnd(const process::ProcessHandle& handle, std::optional<Clock::time_point> deadline) {
  for (;;) {
    std::chrono::milliseconds wait = kPollInterval;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = std::min(wait, left);
    }
    if (handle.WaitForExit(wait)) return true;
  }
}

// The size of the file at `path`, or none. A stat opens nothing, whatever
// the path names.
std::optional<off_t> fileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

// Waits until the log has grown and then stopped growing, at most
// kDumpLimit; true once the process of `handle` has ended meanwhile.
bool awaitDump(const process::ProcessHandle& handle, const std::string& log) {
  const Clock::time_point deadline = Clock::now() + kDumpLimit;
  std::optional<off_t> size = fileSize(log);
  std::optional<Clock::time_point> grown;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= deadline || (grown && now - *grown >= kDumpQuiet)) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (handle.WaitForExit(std::min<std::chrono::milliseconds>(kDumpPoll, left))) return true;
    if (std::optional<off_t> current = fileSize(log); current != size) {
      size = current;
      grown = Clock::now();
    }
  }
}

Error signalServer(const process::ProcessHandle& handle, int64_t pid, int signal) {
  if (Error err = handle.Signal(signal); err && err.SysErrno() != ESRCH) {
    return Errorf("signaling pid %d failed due to: %w", pid, err);
  }
  return Error();
}

// The end of a server that the limit has passed: a thread dump where one
// is asked for, then SIGKILL, and the wait for its end. A line that cannot
// be written stops none of it: the error comes back once the server has
// gone.
Error forceEnd(const process::ProcessHandle& handle, int64_t pid, const stopLimit& limit,
               const Console& console, Error& unwritten) {
  const int64_t seconds = *limit.Config.TimeoutSeconds;
  if (limit.Config.ThreadDump) {
    unwritten = printInfo(console, Format("the server did not stop within %d seconds: its "
                                          "threads are dumped in %s",
                                          seconds, limit.Log));
    if (Error err = signalServer(handle, pid, SIGQUIT)) return err;
    if (awaitDump(handle, limit.Log)) return Error();
  }
  Error line = printInfo(
      console, Format("the server did not stop within %d seconds: sending SIGKILL", seconds));
  if (!unwritten) unwritten = line;
  if (Error err = signalServer(handle, pid, SIGKILL)) return err;
  awaitEnd(handle, std::nullopt);
  return Error();
}

// The step that stop and kill share (unrelated to std::terminate, which it
// neither calls nor hides here). Signals the recorded server and waits for
// the end of that very process, whatever the pid file says meanwhile; the
// record is cleared only while it still names it, so that a server
// recorded since by another command keeps its record. With a `limit`, a
// server that outlasts it is ended by SIGKILL, through the same handle.
//
// A process proven the recorded one that may not be signalled fails here,
// its record untouched.
Error terminate(process::LockablePidFile& pidFile, const Console& console, int signal,
                std::string_view verb, const stopLimit* limit = nullptr) {
  auto [server, findErr] = pidFile.FindServer();
  if (findErr) return findErr;
  if (!server) return ErrNotRunning();
  const int64_t pid = server->Record.Pid;
  process::ProcessHandle& handle = server->Handle;
  if (Error err = signalServer(handle, pid, signal)) return err;
  std::optional<Clock::time_point> deadline;
  if (limit && limit->Config.TimeoutSeconds) {
    deadline = Clock::now() + std::chrono::seconds(*limit->Config.TimeoutSeconds);
  }
  // What does not depend on the end is made before the wait: the line to
  // print and the descriptor of the lock that the clear takes.
  const std::string done = Format("%s %d", verb, pid);
  const bool lockReady = pidFile.PrepareLock();
  Error unwritten;
  if (!awaitEnd(handle, deadline)) {
    if (Error err = forceEnd(handle, pid, *limit, console, unwritten)) return err;
  }
  // Without a descriptor readied, the handle's goes first: with few
  // descriptors left, the lock that the clear takes may need it.
  if (!lockReady) handle = process::ProcessHandle();
  if (auto [cleared, err] = pidFile.ClearPidIf(server->Record); err) return err;
  Error line = printInfo(console, done);
  return unwritten ? unwritten : line;
}

// The stop keys of the launcher configuration file, and the log that a
// thread dump goes to.
Result<stopLimit> stopLimitOf(const Options& options) {
  auto [config, err] = process::StopFromConfig(options.LauncherConfig, options.LauncherConfigPath);
  if (err) return {{}, err};
  return {{config, options.LauncherLog}, Error()};
}

// True once the daemon child has ended; it is reaped then, and its status
// kept in `status` when the reap tells it. Whether it has ended is the
// handle's to say: a wait that is refused tells nothing.
bool hasExited(process::Child& child, const process::ProcessHandle& handle,
               std::optional<int>& status) {
  if (child.Ended(&status)) return true;
  return handle.Pid() == 0 || !handle.Running();
}

// A failed start's error, and the server's last lines in the launcher log
// at `logPath` for the entry point to show after it.
StartOutcome withServerLines(Error err, const process::ServerOutput& output,
                             const std::string& logPath) {
  StartOutcome failed(std::move(err));
  failed.ServerLines = output.LastLines();
  if (!failed.ServerLines.empty()) failed.LogPath = logPath;
  return failed;
}

// Waits until the server that the daemon child became is ready. One that
// ends first loses its record; one not ready in time keeps it and runs on.
// A wait that a stop signal gives up leaves it running and recorded. A
// server that ended or was not ready in time shows what it wrote to the
// launcher log, `output`.
StartOutcome awaitReady(process::LockablePidFile& pidFile, const process::PidRecord& record,
                        const process::ReadinessConfig& ready,
                        const process::ProcessHandle& handle, std::optional<int> reapedStatus,
                        process::LogFollower* log, const process::ServerOutput& output,
                        const std::string& logPath) {
  process::ReadyWait wait;
  wait.Config = &ready;
  wait.Server = static_cast<pid_t>(record.Pid);
  wait.Handle = handle.Pid() != 0 ? &handle : nullptr;
  wait.ReapedStatus = reapedStatus;
  wait.Log = log;
  wait.ShowProgress = isatty(STDERR_FILENO) == 1;
  process::ReadyResult result = process::AwaitReady(wait);
  switch (result.Outcome) {
    case process::ReadyOutcome::kReady:
      return Error();
    case process::ReadyOutcome::kEnded: {
      (void)pidFile.ClearPidIf(record);
      Error ended = result.WaitStatus ? process::WaitStatusError(*result.WaitStatus)
                                      : Error::New("its exit status is unknown");
      if (!ended) ended = Error::New("exit status 0");
      return withServerLines(Errorf("the server ended before it was ready: %w", ended), output,
                             logPath);
    }
    case process::ReadyOutcome::kTimedOut:
      // A log that could not be followed is why the line was never seen.
      if (log != nullptr && log->Problem()) {
        return withServerLines(
            Errorf("the server did not become ready within %d seconds; the launcher log "
                   "could not be read: %w",
                   ready.TimeoutSeconds, log->Problem()),
            output, logPath);
      }
      return withServerLines(Error::New(Format("the server did not become ready within %d seconds",
                                               ready.TimeoutSeconds)),
                             output, logPath);
    case process::ReadyOutcome::kFailed:
      return result.Failure;
    case process::ReadyOutcome::kInterrupted: {
      StartOutcome interrupted;
      interrupted.StopSignal = result.Signal;
      interrupted.Server = record.Pid;
      return interrupted;
    }
  }
  return Error();
}

// What a server of this data directory and installation shows of itself.
process::ServerSite serverSite(const Options& options) {
  return {options.DataDir, ClassPath(options)};
}

// The readiness keys of the launcher configuration file.
Result<process::ReadinessConfig> readiness(const Options& options) {
  return process::ReadinessFromConfig(options.LauncherConfig, options.LauncherConfigPath);
}

// The invoking side of a daemon start: start the child, record it, and
// wait until it has become Java or failed.
StartOutcome startChild(process::LockablePidFile& pidFile, const Options& options,
                        const std::string& workingDir, const Invocation& self,
                        const Console& console, const process::ReadinessConfig& ready) {
  if (Error err = process::LockAgainstConcurrentStart(pidFile)) return err;
  // What the log holds before the child exists does not count.
  std::optional<process::LogFollower> log;
  if (ready.Configured() && !ready.LogLine.empty()) log.emplace(options.LauncherLog, ready.LogLine);
  process::ServerOutput output;
  if (ready.Configured()) output = process::ServerOutput::Mark(options.LauncherLog);
  // No report pipe, no child: that failure keeps the text of a failed fork,
  // the one fixed message for a daemon child that could not be started.
  auto [report, pipeErr] = process::NewStartReportPipe();
  if (pipeErr) return Errorf("failed to fork the current process: %w", pipeErr);
  // Until it is released, a child dropped on the way out is killed and
  // reaped: the daemon child never outlives a start that failed.
  auto [child, err] = process::SpawnDetached(self.Executable, RewriteArgs(self.Args), workingDir,
                                             report.Write.Get());
  if (err) return Errorf("failed to fork the current process: %w", err);
  const pid_t pid = child.Pid();
  // Only the child may hold the write end, or its end would go unseen.
  if (Error dropErr = DropWriteEnd(report)) {
    return Errorf("failed to fork the current process: %w", dropErr);
  }
  // Read while the child is alive and unreaped, so that its pid names it.
  process::PidRecord record{pid, process::IdentityOf(pid)};
  // Should the handle not be had (no descriptor left), the wait opens one
  // on the pid, which this unreaped child keeps.
  process::ProcessHandle handle = process::ProcessHandle::Open(pid).value;
  // The child would find someone else's record, or none, and fail; it is
  // not left to say so.
  if (Error writeErr = pidFile.WritePid(pid)) return writeErr;
  if (Error startErr = process::AwaitStart(report.Read.Get(), child)) {
    // The dead child's record goes; a server recorded meanwhile by another
    // command stays. Should the clear fail, the record names a process
    // that is gone, which every command takes for nothing running.
    (void)pidFile.ClearPidIf(record);
    return startErr;
  }
  // The child found itself recorded before its exec; a record replaced
  // since, while this Java runs, leaves it out of every command's reach,
  // and it goes. A record cleared because a concurrent stop or kill has
  // already ended it (it has exited, and is reaped here) is that command's
  // doing, after this start. A record that cannot be read now proves
  // nothing either way.
  std::optional<int> reapedStatus;
  if (auto [now, readErr] = pidFile.ReadRecord();
      !readErr && !process::NamesProcess(now, pid, record.Identity) &&
      !hasExited(child, handle, reapedStatus)) {
    return process::NotRecorded(options.PidFile, pid);
  }
  // The server is recorded: from here it runs on whatever this start says.
  (void)child.Release();
  if (ready.Configured()) {
    output.Begun();
    StartOutcome waited = awaitReady(pidFile, record, ready, handle, reapedStatus,
                                     log ? &*log : nullptr, output, options.LauncherLog);
    if (waited.Err || waited.StopSignal != 0) return waited;
  }
  return printInfo(console, Format("started as %d", pid));
}

// The daemon child: its output goes to the launcher log, then it becomes Java.
Error becomeDaemonServer(const Options& options, const process::StartReportChannel& report) {
  auto [log, err] = OpenAppend(options.LauncherLog);
  if (err) return Errorf("failed to open the launcher log for appending: %w", err);
  if (Error redirectErr = redirectOutput(log.Get())) {
    return Errorf("failed to redirect the standard output and error to the launcher log: %w",
                  redirectErr);
  }
  JavaCommand java = JavaExecution(options, JavaMode::kDaemon);
  if (java.error) return java.error;
  report.ReportExecutingJava();
  return Errorf("failed to exec the Java app: %w", execJava(java));
}

}  // namespace

const Error& ErrNotRunning() {
  static const Error kNotRunning = Error::New("Not running");
  return kNotRunning;
}

Error run(process::LockablePidFile& pidFile, const Options& options,
          const process::InheritedChildSignal& childSignal) {
  auto [ready, readyErr] = readiness(options);
  if (readyErr) return readyErr;
  process::ExtendStartTimeout(ready);
  if (Error e = process::RefuseIfRunning(pidFile)) return e;
  if (Error e = CheckJavaCommand(options, JavaMode::kForeground)) return e;
  // The data directory comes first: the links are placed inside it.
  if (Error e = makeDataDir(options)) return e;
  if (Error e = CreateAppSymlinks(options)) return e;
  if (Error e = enterDataDir(options)) return e;
  // Java answers its version query while the lock is taken and the pid
  // written and flushed: it is asked from the data directory with the links
  // in place, as it would be at the Java command, and the answer is looked
  // at only then. A run that goes no further drops the query.
  VersionQuery versionQuery = PrestartJavaExecution(options);
  // The look for a server that the record does not name, which visits
  // every process, goes on while Java answers; a run that it refuses
  // drops the query.
  if (Error e = process::RefuseIfUnrecordedRuns(pidFile, serverSite(options))) return e;
  if (Error e = process::LockAgainstConcurrentStart(pidFile)) return e;
  const pid_t self = OwnPid();
  if (self <= 0) {
    (void)pidFile.ReleaseLock();
    return Error::New("failed to learn the launcher's own pid, which the pid file must record");
  }
  // As PID 1 of its pid namespace the launcher stays, as the init of a
  // Java child whose pid is written once it is known; the lock is held
  // until then.
  const bool asInit = self == 1;
  if (!asInit) {
    if (Error e = pidFile.WritePid(self)) return e;
  }
  if (Error e = redirectStdinToDevNull()) {
    return Errorf("failed to redirect the standard input to /dev/null: %w", e);
  }
  JavaCommand java = JavaExecution(options, JavaMode::kForeground, std::move(versionQuery));
  if (java.error) return java.error;
  if (asInit) return runAsInit(pidFile, java, ready, childSignal);
  if (Error e = process::AnnounceReadiness(ready, self)) return e;
  // Java gets the SIGCHLD disposition that the launcher was given, as it
  // gets its descriptors and signal mask.
  if (Error e = process::RestoreChildSignal(childSignal))
    return Errorf("failed to exec Java app: %w", e);
  return Errorf("failed to exec Java app: %w", execJava(java));
}

StartOutcome start(process::LockablePidFile& pidFile, const Options& options,
                   const Invocation& self, const Console& console,
                   const process::StartReportChannel& report) {
  const bool daemonChild = report.IsDaemonChild();
  // Only the invoking process waits; the child becomes the server.
  process::ReadinessConfig ready;
  if (!daemonChild) {
    auto [config, err] = readiness(options);
    if (err) return err;
    ready = std::move(config);
  }
  if (daemonChild) {
    if (Error e = process::FindOwnRecord(pidFile, options.PidFile)) return e;
    if (Error e = process::DropInheritance()) {
      return Errorf("failed to reset the descriptors and signals inherited: %w", e);
    }
  } else {
    // An invoking process whose own pid happens to be recorded (a stale
    // record of an earlier life) is no server: only a child holds a channel.
    if (Error e = process::RefuseIfAnyRuns(pidFile, serverSite(options))) return e;
    if (Error e = CheckJavaCommand(options, JavaMode::kDaemon)) return e;
  }
  std::string logDir = path::Dir(options.LauncherLog);
  if (Error e = MakeDirs(logDir)) return Errorf("failed to create the launcher log dir: %w", e);
  if (Error e = makeDataDir(options)) return e;
  if (Error e = CreateAppSymlinks(options)) return e;
  auto [workingDir, wdErr] = path::Getwd();
  if (wdErr) return Errorf("failed to detect current working dir: %w", wdErr);
  if (Error e = enterDataDir(options)) return e;
  if (!daemonChild) return startChild(pidFile, options, workingDir, self, console, ready);
  return becomeDaemonServer(options, report);
}

Error stop(process::LockablePidFile& pidFile, const Options& options, const Console& console) {
  auto [limit, limitErr] = stopLimitOf(options);
  if (limitErr) return limitErr;
  Error err = terminate(pidFile, console, SIGTERM, "Stopped", &limit);
  if (err.Is(ErrNotRunning())) return printInfo(console, ErrNotRunning().Text());
  return err;
}

Error killServer(process::LockablePidFile& pidFile, const Console& console) {
  return terminate(pidFile, console, SIGKILL, "Killed");
}

StartOutcome restart(process::LockablePidFile& pidFile, const Options& options,
                     const Invocation& self, const Console& console,
                     const process::StartReportChannel& report) {
  // A malformed readiness or stop key stops nothing.
  if (auto [ready, err] = readiness(options); err) return err;
  if (auto [limit, err] = stopLimitOf(options); err) return err;
  // A server that could not start again is not stopped.
  if (Error err = CheckJavaCommand(options, JavaMode::kDaemon)) return err;
  if (Error err = stop(pidFile, options, console)) return err;
  return start(pidFile, options, self, console, report);
}

Result<ServerState> status(process::LockablePidFile& pidFile, const Console& console) {
  // One read serves both the liveness test and the pid reported. A record
  // that could not be read says nothing of the server: that is an error,
  // not "Not running".
  auto [server, err] = pidFile.FindServer();
  if (err) return {ServerState::kNotRunning, err};
  if (!server) return {ServerState::kNotRunning, printInfo(console, ErrNotRunning().Text())};
  return {ServerState::kRunning, printInfo(console, Format("Running as %d", server->Record.Pid))};
}

}  // namespace launcher
