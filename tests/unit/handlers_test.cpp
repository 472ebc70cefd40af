#include "handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support/capture_fd.h"
#include "support/child_task.h"
#include "support/fake_pid_file.h"

namespace launcher {
namespace {

using launcher::testing::CaptureFd;
using launcher::testing::ChildTask;
using launcher::testing::FakePidFile;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

using Handler = std::function<Error(process::LockablePidFile&, const Console&)>;

constexpr Console kPlain{false};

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
      {"stop", stop, "Stopped", "SIGTERM"},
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
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { err = stop(pidFile, kPlain); }), "");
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
      {"stop", stop, "INFO: Not running\n", false},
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
           {"stop", stop}, {"kill", killServer}, {"status", statusError}}) {
    SCOPED_TRACE(name);
    FakePidFile unreadablePidFile;
    unreadablePidFile.Servers = {{std::nullopt, unreadable}};
    Error err;
    const Handler& call = handler;  // a lambda may not capture a structured binding
    EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { err = call(unreadablePidFile, kPlain); }), "");
    EXPECT_TRUE(err.Is(unreadable));
  }
  for (const auto& [name, handler] :
       std::vector<std::pair<std::string, Handler>>{{"stop", stop}, {"status", statusError}}) {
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

}  // namespace
}  // namespace launcher
