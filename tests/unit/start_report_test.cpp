// SPDX-License-Identifier: Apache-2.0
#include "children/start_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/child_task.h"
#include "support/watchdog.h"

namespace launcher::process {
namespace {

using launcher::testing::ChildTask;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
const std::string kVariable(kStartReportVariable);

class StartReportTest : public ::testing::Test {
 protected:
  // AwaitStart waits for the child without a bound of its own.
  testing::Watchdog watchdog_;
};

bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// The entry that binds `fd` to this process, as SpawnDetached's child has it.
std::string boundTo(int fd) { return std::to_string(fd) + ":" + std::to_string(::getpid()); }

// A daemon child: it gets the write end as SpawnDetached hands it over (inheritable,
// named in the environment), takes it as every launcher process does at
// start-up, then plays `scenario` with it.
pid_t forkReporter(StartReportPipe& pipe,
                   const std::function<void(StartReportChannel&)>& scenario) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pipe.Read.Reset();
    ::fcntl(pipe.Write.Get(), F_SETFD, 0);
    ::setenv(kVariable.c_str(), boundTo(pipe.Write.Get()).c_str(), 1);
    StartReportChannel channel = TakeStartReportChannel();
    scenario(channel);
    ::_exit(0);
  }
  // Only the child may hold the write end, or its end would go unseen.
  pipe.Write.Reset();
  return pid;
}

TEST_F(StartReportTest, AwaitStartSucceedsOnceTheChildHasExecutedAnotherImage) {
  auto [pipe, err] = NewStartReportPipe();
  ASSERT_FALSE(err) << err.Text();
  pid_t child = forkReporter(pipe, [](StartReportChannel& channel) {
    channel.ReportExecutingJava();
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    channel.ReportFailure("exec failed");
  });
  ASSERT_GT(child, 0);

  Child owned(child);
  Error startErr = AwaitStart(pipe.Read.Get(), owned);
  EXPECT_FALSE(startErr) << startErr.Text();
  (void)owned.Release();
  // The new image runs on, unreaped: had the report descriptor survived the
  // exec, the wait would have lasted as long as the image.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the new image has ended";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(StartReportTest, AwaitStartReturnsTheChildsTextOrHowItEndedAndReapsIt) {
  const std::string ended = "the daemon process ended before starting Java: ";
  const std::string longText(10000, 'e');
  struct Case {
    const char* name;
    std::function<void(StartReportChannel&)> scenario;
    std::string text;
  };
  const Case cases[] = {
      {"its error text",
       [](StartReportChannel& channel) { channel.ReportFailure("java is not installed"); },
       "java is not installed"},
      {"the executing marker, then the exec's failure",
       [](StartReportChannel& channel) {
         channel.ReportExecutingJava();
         ::execl("/nonexistent/bin/java", "java", nullptr);
         channel.ReportFailure("failed to exec the Java app: " + ErrnoText(errno));
       },
       "failed to exec the Java app: no such file or directory"},
      {"a text longer than one read",
       [&longText](StartReportChannel& channel) { channel.ReportFailure(longText); }, longText},
      {"exit status 3 unreported", [](StartReportChannel&) { ::_exit(3); },
       ended + "exit status 3"},
      {"exit status 0 unreported", [](StartReportChannel&) {}, ended + "exit status 0"},
      {"killed unreported", [](StartReportChannel&) { ::kill(::getpid(), SIGKILL); },
       ended + "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pipe, err] = NewStartReportPipe();
    ASSERT_FALSE(err) << err.Text();
    pid_t child = forkReporter(pipe, c.scenario);
    ASSERT_GT(child, 0);
    Child owned(child);
    Error startErr = AwaitStart(pipe.Read.Get(), owned);
    EXPECT_EQ(startErr ? startErr.Text() : "started", c.text);
    EXPECT_FALSE(owned.Owned());
    EXPECT_TRUE(reaped(child)) << "the child is left unreaped";
  }
}

// An invoking process that has gone (interrupted, or killed by a deploy
// tool's timeout) must not take the child with it: the child goes on to
// become Java or to log its error, with the disposition it had.
TEST_F(StartReportTest, ReportsToAReaderThatHasGoneAreDroppedWithoutSigpipe) {
  ChildTask task([] {
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe failed");
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_DFL);
    ::setenv(kVariable.c_str(), boundTo(fds[1]).c_str(), 1);
    StartReportChannel channel = TakeStartReportChannel();

    channel.ReportExecutingJava();
    channel.ReportFailure("failed");
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    return std::string(now.sa_handler == SIG_DFL ? "went on" : "SIGPIPE left changed");
  });
  EXPECT_EQ(task.Output(kDeadline), "went on") << "the child was ended by its report";
}

// The write end must land above 2, since the child execs the launcher with
// 0 to 2 closed, and neither end may leak into other programs.
TEST_F(StartReportTest, NewStartReportPipeIsAboveTheStandardDescriptorsAndCloseOnExec) {
  ChildTask task([] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    auto [pipe, err] = NewStartReportPipe();
    if (err) return err.Text();
    std::string problems;
    if (pipe.Write.Get() <= STDERR_FILENO) problems += "write end on a standard descriptor; ";
    for (int fd : {pipe.Read.Get(), pipe.Write.Get()}) {
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) problems += "inheritable end; ";
    }
    char c = 0;
    if (::write(pipe.Write.Get(), "x", 1) != 1 || ::read(pipe.Read.Get(), &c, 1) != 1 || c != 'x') {
      problems += "not one pipe";
    }
    return problems.empty() ? "ok" : problems;
  });
  EXPECT_EQ(task.Output(kDeadline), "ok");
}

// How a descriptor would pass an exec: "closed", "close-on-exec" or
// "inheritable".
std::string stateOf(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return "closed";
  return (flags & FD_CLOEXEC) != 0 ? "close-on-exec" : "inheritable";
}

// Everything that can be read from `fd` without waiting, the executing
// marker shown as <0>, and whether the writers have all gone.
std::string drain(int fd) {
  std::string got;
  char chunk[256];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string shown;
    for (char c : got) shown += c == '\0' ? std::string("<0>") : std::string(1, c);
    return (got.empty() ? "nothing" : shown) + (n == 0 ? " then the end" : "");
  }
}

// Each case runs in its own child: the descriptors and the environment of
// the test process must stay clean. In a value, "SELF"
// stands for that child's pid and "PARENT" for another process's.
TEST_F(StartReportTest, TakeStartReportChannelTakesOnlyAPipeBoundToThisProcess) {
  enum Kind { kPipe, kFile, kPipeOpenedLater };
  struct Case {
    const char* name;
    std::optional<std::string> value;
    Kind kind;
    int at;
    std::string seen;  // state after the take; what the reports sent; state then
  };
  // A daemon child whose channel is unusable still knows what it is.
  const std::string unusable = "inheritable; nothing; inheritable; a daemon child";
  // Anything not bound to this process is the caller's, left as it was.
  const std::string callers = "inheritable; nothing; inheritable; the variable is kept";
  const Case cases[] = {
      {"a pipe", "47:SELF", kPipe, 47,
       "close-on-exec; <0>failed then the end; closed; a daemon child"},
      {"a regular file", "47:SELF", kFile, 47, unusable},
      {"a closed descriptor", "47:SELF", kPipeOpenedLater, 47,
       "closed; nothing; inheritable; a daemon child"},
      {"standard input", "0:SELF", kPipe, 0, unusable},
      {"standard output", "1:SELF", kPipe, 1, unusable},
      {"standard error", "2:SELF", kPipe, 2, unusable},
      {"no pid", "47", kPipe, 47, callers},
      {"another process's pid", "47:PARENT", kPipe, 47, callers},
      {"an empty pid", "47:", kPipe, 47, callers},
      {"trailing garbage", "47:SELFx", kPipe, 47, callers},
      {"a sign", "+47:SELF", kPipe, 47, callers},
      {"a space", " 47:SELF", kPipe, 47, callers},
      {"an empty value", "", kPipe, 47, callers},
      {"a number that wraps to 47", "4294967343:SELF", kPipe, 47, callers},
      {"no variable", std::nullopt, kPipe, 47, "inheritable; nothing; inheritable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t parent = ::getpid();
    ChildTask task([&c, parent] {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null) ::dup2(null, fd);
      }
      int readEnd = -1;
      auto place = [&] {
        int fds[2];
        if (c.kind == kFile) {
          fds[0] = fds[1] = ::memfd_create("report", MFD_CLOEXEC);
        } else if (::pipe2(fds, O_CLOEXEC) != 0) {
          return;
        }
        ::dup2(fds[1], c.at);
        if (fds[1] != fds[0] && fds[1] != c.at) ::close(fds[1]);
        readEnd = fds[0];
        ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
      };
      if (c.kind != kPipeOpenedLater) place();
      if (c.value) {
        std::string value = *c.value;
        for (auto [word, pid] : {std::pair{"SELF", ::getpid()}, std::pair{"PARENT", parent}}) {
          if (size_t at = value.find(word); at != std::string::npos) {
            value.replace(at, std::string_view(word).size(), std::to_string(pid));
          }
        }
        ::setenv(kVariable.c_str(), value.c_str(), 1);
      } else {
        ::unsetenv(kVariable.c_str());
      }

      StartReportChannel channel = TakeStartReportChannel();
      std::string seen = stateOf(c.at) + "; ";
      if (c.kind == kPipeOpenedLater) place();
      channel.ReportExecutingJava();
      channel.ReportFailure("failed");
      if (c.kind == kFile) ::lseek(readEnd, 0, SEEK_SET);
      std::string received = drain(readEnd);
      // A file's end is no sign of a closed writer.
      if (c.kind == kFile) received = received.substr(0, received.find(" then the end"));
      seen += received + "; " + stateOf(c.at);
      if (std::getenv(kVariable.c_str()) != nullptr) seen += "; the variable is kept";
      if (channel.IsDaemonChild()) seen += "; a daemon child";
      return seen;
    });
    EXPECT_EQ(task.Output(kDeadline), c.seen);
  }
}

// The forked child fills in its pid without allocating; the entry then
// reads as one bound to it, whatever the pid's length.
TEST_F(StartReportTest, StartReportEntryBindsToThePidWrittenIntoIt) {
  for (pid_t pid : {1, 42, 4194304, 2147483647}) {
    SCOPED_TRACE(pid);
    StartReportEntry entry(47);
    entry.BindTo(pid);
    EXPECT_EQ(std::string(entry.Text()), kVariable + "=47:" + std::to_string(pid));
  }
}

}  // namespace
}  // namespace launcher::process
