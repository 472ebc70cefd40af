// SPDX-License-Identifier: Apache-2.0
#include "handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support/capture_fd.h"
#include "support/child_task.h"
#include "support/fake_pid_file.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using launcher::testing::CaptureFd;
using launcher::testing::ChildTask;
using launcher::testing::FakePidFile;
using launcher::testing::ReadFile;
using launcher::testing::WriteFile;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

using Handler = std::function<Error(process::LockablePidFile&, const Console&)>;

constexpr Console kPlain{false};

// `stop` with no stop keys: it waits for as long as the server takes.
Error stopUnlimited(process::LockablePidFile& pidFile, const Console& console) {
  return stop(pidFile, Options(), console);
}

Error statusError(process::LockablePidFile& pidFile, const Console& console) {
  return status(pidFile, console).error;
}

// A server stand-in that says "SIGTERM" when that signal ends its wait;
// SIGKILL ends it without a word. SIGTERM is blocked before the fork, so
// that it cannot come before the child waits for it.
class ServerChild {
 public:
  ServerChild() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &saved_);
    task_.emplace([term] {
      int sig = 0;
      sigwait(&term, &sig);
      return std::string(sig == SIGTERM ? "SIGTERM" : "other");
    });
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  pid_t Pid() const { return task_->Pid(); }
  std::optional<std::string> Said() { return task_->Output(10s); }

 private:
  sigset_t saved_{};
  std::optional<ChildTask> task_;
};

TEST(TerminateTest, StopAndKillEndTheRecordedServerThenClearItsRecord) {
  struct Case {
    std::string name;
    Handler handler;
    std::string verb;
    std::string said;  // what the server said as it ended
  };
  std::vector<Case> cases = {
      {"stop", stopUnlimited, "Stopped", "SIGTERM"},
      {"kill", killServer, "Killed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerChild server;
    const std::string pid = std::to_string(server.Pid());
    FakePidFile pidFile;
    pidFile.Servers = {{server.Pid(), Error()}};
    Error err;
    std::string out = CaptureFd(STDOUT_FILENO, [&] { err = c.handler(pidFile, kPlain); });
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, "INFO: " + c.verb + " " + pid + "\n");
    EXPECT_EQ(server.Said(), c.said);
    EXPECT_EQ(pidFile.Calls, (Calls{"FindServer", "ClearPidIf " + pid}));
  }
}

TEST(TerminateTest, AFailedClearIsTheErrorAndNoLineIsPrinted) {
  ServerChild server;
  FakePidFile pidFile;
  pidFile.Servers = {{server.Pid(), Error()}};
  pidFile.ClearError = Error::New("failed to truncate the pid file 'p': no");
  Error err;
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { err = stop(pidFile, Options(), kPlain); }), "");
  EXPECT_TRUE(err.Is(pidFile.ClearError));
  EXPECT_EQ(server.Said(), "SIGTERM");
}

TEST(HandlersTest, NothingRunningIsSuccessForStopAnErrorForKillAndTheirOwnStateForStatus) {
  struct Case {
    std::string name;
    Handler handler;
    std::string out;
    bool notRunningError;
  };
  std::vector<Case> cases = {
      {"stop", stopUnlimited, "INFO: Not running\n", false},
      {"kill", killServer, "", true},
      {"status", statusError, "INFO: Not running\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePidFile pidFile;
    Error err;
    EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { err = c.handler(pidFile, kPlain); }), c.out);
    EXPECT_EQ(err.Is(ErrNotRunning()), c.notRunningError);
    EXPECT_EQ(static_cast<bool>(err), c.notRunningError);
    EXPECT_EQ(pidFile.Calls, Calls{"FindServer"});
  }
  FakePidFile pidFile;
  (void)CaptureFd(STDOUT_FILENO,
                  [&] { EXPECT_EQ(status(pidFile, kPlain).value, ServerState::kNotRunning); });
}

TEST(HandlersTest, StatusReportsTheRunningServer) {
  FakePidFile pidFile;
  pidFile.Servers = {{::getppid(), Error()}};
  Result<ServerState> got;
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { got = status(pidFile, kPlain); }),
            "INFO: Running as " + std::to_string(::getppid()) + "\n");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.value, ServerState::kRunning);
}

// An unreadable record says nothing of the server, and an INFO line that
// cannot be written is an error too: either comes back for the entry point
// to print, never taken for "nothing runs".
TEST(HandlersTest, UnreadableRecordAndUnwrittenLineComeBackAsTheError) {
  const Error unreadable = Error::New("failed to acquire read lock on the pid file 'p': no");
  for (const auto& [name, handler] : std::vector<std::pair<std::string, Handler>>{
           {"stop", stopUnlimited}, {"kill", killServer}, {"status", statusError}}) {
    SCOPED_TRACE(name);
    FakePidFile unreadablePidFile;
    unreadablePidFile.Servers = {{std::nullopt, unreadable}};
    Error err;
    const Handler& call = handler;  // a lambda may not capture a structured binding
    EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { err = call(unreadablePidFile, kPlain); }), "");
    EXPECT_TRUE(err.Is(unreadable));
  }
  for (const auto& [name, handler] :
       std::vector<std::pair<std::string, Handler>>{{"stop", stopUnlimited}, {"status", statusError}}) {
    SCOPED_TRACE(name);
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(full, STDOUT_FILENO);
    FakePidFile pidFile;
    Error err = handler(pidFile, kPlain);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(full);
    EXPECT_EQ(err ? err.Text() : "", "write /dev/stdout: no space left on device");
  }
}

// start and run below change the working directory, the standard
// descriptors and the signal dispositions, and may become another program:
// each case runs in a ChildTask of its own.

// A tree in which start and run find all they need: the installation is
// the data directory, its etc directory inside it, so no link is placed;
// and a stand-in java that answers the version query and otherwise notes,
// in the file "ran", how it was started.
class LaunchTree {
 public:
  LaunchTree() {
    ::mkdir(dir_.Path().c_str(), 0755);
    ::mkdir((dir_ / "etc").c_str(), 0755);
    ::mkdir((dir_ / "jvm").c_str(), 0755);
    ::mkdir((dir_ / "jvm/bin").c_str(), 0755);
    // Python, since a shell puts an ignored SIGCHLD back to its default.
    WriteFile(dir_ / "jvm/bin/java",
              "#!/usr/bin/env python3\n"
              "import os, sys\n"
              "if sys.argv[-1] == '-version':\n"
              "    sys.exit(print('openjdk version \"17.0.15\" 2025-04-15', file=sys.stderr))\n"
              "ign = [int(l.split()[1], 16) for l in open('/proc/self/status')\n"
              "       if l.startswith('SigIgn:')][0]\n"
              "with open(os.path.join(os.path.dirname(sys.argv[0]), '../../ran'), 'w') as f:\n"
              "    f.write(f'pid {os.getpid()}\\nstdin {os.readlink(\"/proc/self/fd/0\")}\\n'\n"
              "            f'SIGCHLD ignored {ign >> 16 & 1}\\n')\n",
              0755);
    options_.InstallPath = options_.DataDir = dir_.Path();
    options_.EtcDir = dir_ / "etc";
    options_.JvmDir = dir_ / "jvm";
    options_.PidFile = dir_ / "var/run/launcher.pid";
    options_.LauncherLog = dir_ / "var/log/launcher.log";
    options_.ServerLog = dir_ / "var/log/server.log";
    options_.LauncherConfig.insert_or_assign("main-class", "Main");
  }

  const Options& options() const { return options_; }
  Options& options() { return options_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  launcher::testing::TempDir dir_;
  Options options_;
};

std::string joined(const Calls& calls) {
  std::string out;
  for (const std::string& call : calls) out += (out.empty() ? "" : ", ") + call;
  return out;
}

std::string errorText(const Error& err) { return err ? err.Text() : "no error"; }

// `text` with every `value` of `words` shown as its word, so that an
// expected text can name what only the run decides.
std::string withWords(std::string text,
                      std::initializer_list<std::pair<std::string, std::string>> words) {
  for (const auto& [word, value] : words) {
    for (size_t at; (at = text.find(value)) != std::string::npos;)
      text.replace(at, value.size(), word);
  }
  return text;
}

// Every byte a pipe's read end yields until its last writer has gone.
std::string drainPipe(int fd) {
  std::string got;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  return got;
}

const process::StartReportChannel kInvokingProcess;
const Invocation kNoChild{"/nonexistent/launcher", {"launcher", "start"}};

// Both commands that start a server refuse one recorded already, before
// they change anything; a process whose own pid the record names is no
// server that runs.
TEST(StartAndRunTest, ARecordedServerIsRefusedBeforeAnythingIsMade) {
  using Starter = std::function<Error(process::LockablePidFile&, const Options&)>;
  const Starter startIt = [](process::LockablePidFile& pidFile, const Options& options) {
    return start(pidFile, options, kNoChild, kPlain, kInvokingProcess).Err;
  };
  const Starter runIt = [](process::LockablePidFile& pidFile, const Options& options) {
    return run(pidFile, options, process::InheritedChildSignal{});
  };
  struct Case {
    const char* name;
    const Starter& starter;
    bool ownPid;             // the record names the very process that starts
    bool recordedMeanwhile;  // found only by the test under the lock
    std::string seen;
  };
  // The test process, which each case's process records as the other one.
  const std::string other = std::to_string(::getpid());
  const Case cases[] = {
      {"start", startIt, false, false,
       "already running as " + other + "; FindServer; nothing made"},
      {"run", runIt, false, false, "already running as " + other + "; FindServer; nothing made"},
      {"start, recorded meanwhile", startIt, false, true,
       "already running as " + other + "; FindServer, AcquireLock, FindServer, ReleaseLock"},
      {"run, recorded meanwhile", runIt, false, true,
       "already running as " + other + "; FindServer, AcquireLock, FindServer, ReleaseLock"},
      {"start, its own pid recorded", startIt, true, false, "no lock; FindServer, AcquireLock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchTree tree;
    tree.options().DataDir = tree / "data";
    ChildTask task([&] {
      FakePidFile pidFile;
      const pid_t recorded = c.ownPid ? ::getpid() : ::getppid();
      pidFile.Servers = {{recorded, Error()}};
      if (c.recordedMeanwhile) pidFile.Servers = {{std::nullopt, Error()}, {recorded, Error()}};
      if (c.ownPid) pidFile.LockError = Error::New("no lock");
      std::string seen = errorText(c.starter(pidFile, tree.options()));
      seen += "; " + joined(pidFile.Calls);
      struct stat st {};
      if (::stat(tree.options().DataDir.c_str(), &st) != 0) seen += "; nothing made";
      return seen;
    });
    EXPECT_EQ(task.Output(10s), c.seen);
  }
}

// The invoking start: the child it starts (a shell standing in for the
// launcher, its report descriptor in the entry the launcher would read)
// is recorded, and what becomes of it decides the outcome.
TEST(StartTest, TheInvokingProcessReportsWhatBecameOfItsChild) {
  const std::string fd = "fd=${LAUNCHER_START_REPORT_FD%%:*}; ";
  const std::string executes = fd + "printf '\\0' >&$fd; eval \"exec $fd>&-\"; exec sleep 30";
  struct Case {
    const char* name;
    std::string script;
    std::optional<process::PidRecord> recordAfter;  // what ReadRecord reads at the end
    Error writeError;
    std::string seen;  // CHILD stands for the child's pid
  };
  const Case cases[] = {
      {"its error text",
       fd + "printf 'java is not installed' >&$fd; exit 1",
       std::nullopt,
       {},
       "java is not installed; ClearPidIf CHILD; gone"},
      {"an end without a word",
       "exit 3",
       std::nullopt,
       {},
       "the daemon process ended before starting Java: exit status 3; ClearPidIf CHILD; gone"},
      {"Java started, its record unreadable now",
       executes,
       std::nullopt,
       {},
       "INFO: started as CHILD\n; ReadRecord; running"},
      {"Java started, another process recorded since",
       executes,
       process::PidRecord{1, {}},
       {},
       "the pid file 'PIDFILE' does not name the daemon process CHILD; ReadRecord; gone"},
      {"the record not written", executes, std::nullopt, Error::New("no space"),
       "no space; no call after it; gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchTree tree;
    ChildTask task([&] {
      FakePidFile pidFile;
      if (c.recordAfter) pidFile.Records = {{*c.recordAfter, Error()}};
      pidFile.WriteError = c.writeError;
      const Invocation self{"/bin/bash", {"bash", "-c", c.script}};
      Error err;
      std::string out = CaptureFd(STDOUT_FILENO, [&] {
        err = start(pidFile, tree.options(), self, kPlain, kInvokingProcess).Err;
      });
      // The calls up to the child's record are the guard's; what follows
      // it is the outcome's.
      const Calls expectedStart = {"FindServer", "AcquireLock", "FindServer"};
      if (pidFile.Calls.size() < 4 ||
          !std::equal(expectedStart.begin(), expectedStart.end(), pidFile.Calls.begin())) {
        return "calls: " + joined(pidFile.Calls);
      }
      const std::string child = pidFile.Calls[3].substr(std::string("WritePid ").size());
      std::string seen = errorText(err);
      if (!out.empty()) seen = out;
      const Calls after(pidFile.Calls.begin() + 4, pidFile.Calls.end());
      seen += "; " + (after.empty() ? std::string("no call after it") : joined(after));
      const pid_t pid = static_cast<pid_t>(std::stol(child));
      const bool gone = ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
      seen += gone ? "; gone" : "; running";
      if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      return withWords(seen, {{"PIDFILE", tree.options().PidFile}, {"CHILD", child}});
    });
    EXPECT_EQ(task.Output(20s), c.seen);
  }
}

// The daemon child asks the record only whether it names itself, and
// writes nothing on its channel when it fails: the entry point reports
// that failure once, with the text of its ERROR line.
TEST(StartTest, TheDaemonChildGoesOnOnlyWhenTheRecordNamesIt) {
  struct Case {
    const char* name;
    bool namesSelf;
    Error readError;
    bool javaInstalled;
    std::string seen;  // SELF stands for the child's pid
  };
  const Case cases[] = {
      {"another process recorded",
       false,
       {},
       true,
       "the pid file 'PIDFILE' does not name the daemon process SELF; ReadRecord; reported "
       "nothing"},
      {"an unreadable record", false, ErrEOF(), true,
       "the daemon process SELF cannot read its record: EOF; ReadRecord; reported nothing"},
      {"recorded, but no java",
       true,
       {},
       false,
       "java is not installed; ReadRecord; reported nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchTree tree;
    if (!c.javaInstalled) tree.options().JvmDir.clear();
    ChildTask task([&] {
      ::setenv("PATH", "", 1);
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe2 failed");
      UniqueFd readEnd(fds[0]);
      auto report = process::StartReportChannel::ForDaemonChild(UniqueFd(fds[1]));
      FakePidFile pidFile;
      const pid_t self = ::getpid();
      pidFile.Records = {{process::PidRecord{c.namesSelf ? self : ::getppid(), {}}, c.readError}};
      Error err = start(pidFile, tree.options(), kNoChild, kPlain, report).Err;
      report = process::StartReportChannel();
      std::string reported = drainPipe(readEnd.Get());
      std::string seen = errorText(err) + "; " + joined(pidFile.Calls) + "; " +
                         (reported.empty() ? "reported nothing" : "reported " + reported);
      return withWords(seen, {{"PIDFILE", tree.options().PidFile}, {"SELF", std::to_string(self)}});
    });
    EXPECT_EQ(task.Output(10s), c.seen);
  }
}

// Recorded, the daemon child says it executes Java and becomes it: the
// exec closes its channel, and its output goes to the launcher log.
TEST(StartTest, TheDaemonChildRecordedBecomesJava) {
  LaunchTree tree;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  std::optional<ChildTask> task;
  {
    UniqueFd writeEnd(fds[1]);
    task.emplace([&] {
      auto report = process::StartReportChannel::ForDaemonChild(std::move(writeEnd));
      FakePidFile pidFile;
      pidFile.Records = {{process::PidRecord{::getpid(), {}}, Error()}};
      Error err = start(pidFile, tree.options(), kNoChild, kPlain, report).Err;
      return "came back: " + errorText(err);
    });
  }
  const std::string pid = std::to_string(task->Pid());
  EXPECT_EQ(drainPipe(readEnd.Get()), std::string(1, '\0'));
  EXPECT_EQ(task->Output(10s), "");
  EXPECT_TRUE(ReadFile(tree / "ran").starts_with("pid " + pid + "\n")) << ReadFile(tree / "ran");
  struct stat log {};
  EXPECT_EQ(::stat((tree / "var/log/launcher.log").c_str(), &log), 0);
}

// run records its own pid and becomes Java, which gets standard input on
// /dev/null and the SIGCHLD disposition that the launcher was given; a
// failure after the record comes back as the error.
TEST(RunTest, RecordsItselfThenBecomesJavaWithTheInheritedChildSignal) {
  {
    LaunchTree tree;
    ChildTask task([&] {
      ::signal(SIGCHLD, SIG_IGN);
      auto [inherited, err] = process::ResetChildSignal();
      if (err) return err.Text();
      FakePidFile pidFile;
      Error runErr = run(pidFile, tree.options(), inherited);
      return "came back: " + errorText(runErr) + "; " + joined(pidFile.Calls);
    });
    const std::string pid = std::to_string(task.Pid());
    EXPECT_EQ(task.Output(10s), "");
    EXPECT_EQ(ReadFile(tree / "ran"), "pid " + pid + "\nstdin /dev/null\nSIGCHLD ignored 1\n");
  }
  LaunchTree tree;
  tree.options().LauncherConfig = PropertyMap();
  ChildTask task([&] {
    FakePidFile pidFile;
    Error err = run(pidFile, tree.options(), process::InheritedChildSignal{});
    return errorText(err) + "; " + joined(pidFile.Calls);
  });
  const std::string pid = std::to_string(task.Pid());
  EXPECT_EQ(task.Output(10s),
            "launcher config is missing 'main-class' property; FindServer, AcquireLock, "
            "FindServer, WritePid " +
                pid);
}
}  // namespace
}  // namespace launcher
