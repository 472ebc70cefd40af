// SPDX-License-Identifier: Apache-2.0
#include "children/inheritance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_task.h"

namespace launcher::process {
namespace {

using launcher::testing::ChildTask;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// A field of this process's /proc status, such as "SigIgn", as its text.
std::string statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream value(line.substr(name.size() + 1));
      std::string text;
      value >> text;
      return text;
    }
  }
  return "missing";
}

std::string errorText(const Error& err) { return err ? err.Text() : "ok"; }

// Every descriptor above 2 must not reach Java, but it must stay usable
// until then: the start report is written just before the exec.
TEST(DropInheritanceTest, DescriptorsAboveTwoBecomeCloseOnExecAndStayOpen) {
  ChildTask task([] {
    std::string problems;
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd != null) ::dup2(null, fd);
    }
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe failed");
    int high = ::fcntl(fds[1], F_DUPFD, 700);
    if (high < 0) return std::string("dup failed");
    const int inherited[] = {fds[0], fds[1], high};

    if (Error err = DropInheritance()) return err.Text();
    for (int fd : inherited) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) problems += "descriptor " + std::to_string(fd) + " was closed; ";
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        problems += "descriptor " + std::to_string(fd) + " is still inherited; ";
      }
    }
    for (int fd = 0; fd <= 2; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
        problems += "standard descriptor " + std::to_string(fd) + " is lost; ";
      }
    }
    if (::write(high, "x", 1) != 1) problems += "the pipe cannot be written; ";
    return problems.empty() ? "ok" : problems;
  });
  EXPECT_EQ(task.Output(kDeadline), "ok");
}

TEST(DropInheritanceTest, EveryDispositionGoesBackToDefaultAndTheMaskIsEmptied) {
  ChildTask task([] {
    std::string problems;
    sigset_t all;
    ::sigfillset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, nullptr) != 0) return std::string("sigprocmask failed");
    for (int sig = 1; sig < NSIG; ++sig) {
      // KILL and STOP cannot be ignored, nor can the C library's own.
      (void)::signal(sig, SIG_IGN);
    }
    for (int sig : {SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) {
      struct sigaction action {};
      ::sigaction(sig, nullptr, &action);
      if (action.sa_handler != SIG_IGN) return "could not ignore " + std::to_string(sig);
    }

    if (Error err = DropInheritance()) return err.Text();
    // An exec keeps exactly these two sets; handlers go by themselves.
    if (statusField("SigIgn") != "0000000000000000") problems += "ignored " + statusField("SigIgn");
    if (statusField("SigBlk") != "0000000000000000")
      problems += " blocked " + statusField("SigBlk");
    return problems.empty() ? "ok" : problems;
  });
  EXPECT_EQ(task.Output(kDeadline), "ok");
}

// An ignored SIGCHLD, or SA_NOCLDWAIT, has the kernel reap children unseen;
// after the reset a child's status can be waited for, and the restore gives
// back exactly what was inherited.
TEST(ChildSignalTest, ResetLetsChildrenBeWaitedForAndRestoreGivesBackTheInherited) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  const Case cases[] = {
      {"ignored", SIG_IGN, 0},
      {"default without zombies", SIG_DFL, SA_NOCLDWAIT},
      {"default", SIG_DFL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildTask task([&c] {
      struct sigaction inherited {};
      inherited.sa_handler = c.handler;
      inherited.sa_flags = c.flags;
      ::sigemptyset(&inherited.sa_mask);
      if (::sigaction(SIGCHLD, &inherited, nullptr) != 0) return std::string("sigaction failed");

      auto [kept, err] = ResetChildSignal();
      if (err) return err.Text();
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(7);
      int status = 0;
      pid_t got = ::waitpid(pid, &status, 0);
      std::string result = got == pid && WIFEXITED(status)
                               ? "exit " + std::to_string(WEXITSTATUS(status))
                               : "wait: " + ErrnoText(errno);

      std::string restored = errorText(RestoreChildSignal(kept));
      struct sigaction now {};
      ::sigaction(SIGCHLD, nullptr, &now);
      if (now.sa_handler != c.handler || (now.sa_flags & SA_NOCLDWAIT) != c.flags) {
        restored = "not the inherited disposition";
      }
      return result + ", restore " + restored;
    });
    EXPECT_EQ(task.Output(kDeadline), "exit 7, restore ok");
  }
}

}  // namespace
}  // namespace launcher::process
