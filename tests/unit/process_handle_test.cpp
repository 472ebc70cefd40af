// SPDX-License-Identifier: Apache-2.0
#include "record/process_handle.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_task.h"
#include "support/emulation.h"
#include "support/files.h"
#include "support/user_process.h"
#include "sys/fd.h"

namespace launcher::process {
namespace {

using launcher::testing::ReadFile;

using namespace std::chrono_literals;
using testing::ChildTask;

constexpr auto kDeadline = 10s;  // bound on every wait expected to end

// The state letter of /proc/PID/stat, which is the leader thread's.
char leaderState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

TEST(ProcessIdentityTest, FormatAndParseRoundTripForTheSamePidOnly) {
  const ProcessIdentity identity{123456, "0f1e2d3c-aaaa-bbbb-cccc-000011112222"};
  const std::string text = FormatIdentity(4242, identity);
  EXPECT_EQ(text, "4242 123456 0f1e2d3c-aaaa-bbbb-cccc-000011112222");
  EXPECT_EQ(ParseIdentity(text, 4242), identity);
  EXPECT_EQ(ParseIdentity(text, 4243), std::nullopt) << "an identity kept for another pid";
  EXPECT_EQ(ParseIdentity(text, 424), std::nullopt);
}

TEST(ProcessIdentityTest, MalformedTextsGiveNone) {
  const char* const texts[] = {
      "",
      "42",
      "42 123",
      "42 123 ",
      "42  123 boot",
      " 42 123 boot",
      "42 123 boot extra",
      "x 123 boot",
      "42 x boot",
      "+42 123 boot",
      "-42 123 boot",
      "42 -1 boot",
      "42 99999999999999999999 boot",
  };
  for (const char* text : texts) {
    EXPECT_EQ(ParseIdentity(text, 42), std::nullopt) << Quote(text);
  }
}

// The short form keeps a part of the boot id; read back on this boot it is
// the identity IdentityOf gives, and the full form's parser, which the
// releases before share, finds none in it.
TEST(ProcessIdentityTest, TheShortFormNamesThisBootsProcessAndIsNoneToTheFullFormsParser) {
  std::optional<ProcessIdentity> own = IdentityOf(::getpid());
  ASSERT_TRUE(own);
  const std::string text = FormatShortIdentity(4242, *own);
  EXPECT_EQ(text, "4242:" + std::to_string(own->StartTime) + ":" + own->BootId.substr(0, 8));
  EXPECT_EQ(ParseShortIdentity(text, 4242), own);
  EXPECT_EQ(ParseShortIdentity(text, 4243), std::nullopt) << "an identity kept for another pid";
  EXPECT_EQ(ParseIdentity(text, 4242), std::nullopt);

  const ProcessIdentity another{own->StartTime, "0f1e2d3c-aaaa-bbbb-cccc-000011112222"};
  ASSERT_NE(own->BootId.substr(0, 8), "0f1e2d3c");
  std::optional<ProcessIdentity> read = ParseShortIdentity(FormatShortIdentity(42, another), 42);
  ASSERT_TRUE(read);
  EXPECT_NE(read, own) << "another boot's process";
  EXPECT_NE(read, another) << "what is kept of the id is not the whole";

  for (const char* malformed :
       {"", "42", "42:123", "42:123:", "42:123:0f1e2d3", "42:123:0f1e2d3cx", "42:x:0f1e2d3c",
        "x:123:0f1e2d3c", "42:123:0f1e 2d3", "42 123 0f1e2d3c"}) {
    EXPECT_EQ(ParseShortIdentity(malformed, 42), std::nullopt) << Quote(malformed);
  }
}

TEST(ProcessIdentityTest, IdentityOfReadsTheStartTimeAndTheBootId) {
  std::optional<ProcessIdentity> own = IdentityOf(::getpid());
  ASSERT_TRUE(own);
  std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  EXPECT_EQ(own->BootId, boot);

  // The command name may hold blanks and parentheses; the start time is
  // counted from the last one.
  char saved[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) b (c) 9 9 9"), 0);
  std::optional<ProcessIdentity> renamed = IdentityOf(::getpid());
  ::prctl(PR_SET_NAME, saved);
  EXPECT_EQ(renamed, own);

  // A process started later, by more than a clock tick, has a later start:
  // the child starts once the clock that start times count (clock ticks
  // since boot) has passed this process's.
  const auto ticksSinceBoot = [] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t ticks = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<uint64_t>(now.tv_sec) * ticks +
           static_cast<uint64_t>(now.tv_nsec) / (1'000'000'000 / ticks);
  };
  const auto ticked = std::chrono::steady_clock::now() + kDeadline;
  while (ticksSinceBoot() <= own->StartTime && std::chrono::steady_clock::now() < ticked) {
    std::this_thread::sleep_for(1ms);
  }
  ChildTask later([] {
    std::optional<ProcessIdentity> id = IdentityOf(::getpid());
    return id ? std::to_string(id->StartTime) + " " + id->BootId : std::string("none");
  });
  std::optional<std::string> out = later.Output(kDeadline);
  ASSERT_TRUE(out);
  std::optional<ProcessIdentity> child = ParseIdentity("1 " + *out, 1);
  ASSERT_TRUE(child) << *out;
  EXPECT_GT(child->StartTime, own->StartTime);
  EXPECT_EQ(child->BootId, own->BootId);

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_EQ(IdentityOf(gone), std::nullopt);
}

// What a process reads as its own identity is what any other process reads
// for it; under an emulator that answers a program's reads of its own /proc
// entries, too.
TEST(ProcessIdentityTest, OwnIdentityIsTheOneOthersSee) {
  std::optional<ProcessIdentity> own = IdentityOf(::getpid());
  ASSERT_TRUE(own);
  const pid_t parent = ::getpid();
  ChildTask other([parent] {
    std::optional<ProcessIdentity> id = IdentityOf(parent);
    return id ? std::to_string(id->StartTime) + " " + id->BootId : std::string("none");
  });
  std::optional<std::string> out = other.Output(kDeadline);
  ASSERT_TRUE(out);
  EXPECT_EQ(ParseIdentity("1 " + *out, 1), own) << *out;
}

// A process whose main thread has ended while a second thread goes on,
// as a JVM does on its way out; the thread ends the whole process once
// `release` is closed, `linger` later.
struct LeaderlessProcess {
  pid_t pid = -1;
  UniqueFd release;
};

struct lingerArgs {
  int fd;
  std::chrono::milliseconds linger;
};

void* waitForRelease(void* arg) {
  auto* args = static_cast<lingerArgs*>(arg);
  char byte;
  while (::read(args->fd, &byte, 1) != 0) {
  }
  std::this_thread::sleep_for(args->linger);
  ::_exit(0);
}

LeaderlessProcess startLeaderless(std::chrono::milliseconds linger) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    static lingerArgs args;
    args = {fds[0], linger};
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, waitForRelease, &args) != 0) ::_exit(1);
    // Ends this thread alone, as pthread_exit does, but without unwinding
    // into the test framework's handlers.
    ::syscall(SYS_exit, 0);
  }
  ::close(fds[0]);
  LeaderlessProcess process{pid, UniqueFd(fds[1])};
  // Only once the leader shows as a zombie is the case the one meant.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (leaderState(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return process;
}

std::string describe(const ProcessHandle& handle) {
  return handle.Running() ? "running" : "not running";
}

// The life of a process as a handle sees it: a zombie, a process without
// its leader thread, its end, and its pid once reaped.
std::string lifecycle(bool pidfd) {
  std::string out;
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // Waits for the exit but leaves the child unreaped.
  if (::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT) != 0) return "waitid";
  auto [zombieHandle, zombieErr] = ProcessHandle::Open(zombie);
  out += "zombie: " + (zombieErr ? zombieErr.Text() : describe(zombieHandle)) + "\n";
  ::waitpid(zombie, nullptr, 0);

  LeaderlessProcess leaderless = startLeaderless(200ms);
  if (leaderState(leaderless.pid) != 'Z') return "the leader thread did not end";
  auto [handle, err] = ProcessHandle::Open(leaderless.pid);
  if (err) return out + "leaderless: " + err.Text() + "\n";
  out += "leaderless: " + describe(handle) +
         (handle.Signal(0) ? ", refuses signal 0\n" : ", takes signal 0\n");
  out += handle.WaitForExit(20ms) ? "ended while a thread ran\n" : "waits while a thread runs\n";

  leaderless.release.Reset();
  bool ended = false;
  if (pidfd) {
    // The end itself wakes the wait: a wait that slept its whole time
    // would outlast the test's deadline.
    ended = handle.WaitForExit(1h);
  } else {
    for (int i = 0; i < 100 && !ended; ++i) ended = handle.WaitForExit(100ms);
  }
  out += ended ? "ended: " + describe(handle) + "\n" : "never ended\n";

  ::waitpid(leaderless.pid, nullptr, 0);
  auto [reaped, reapedErr] = ProcessHandle::Open(leaderless.pid);
  out += "reaped: " + std::string(reapedErr.SysErrno() == ESRCH ? "no such process" : "opened");
  return out;
}

// Makes the system call `number` fail with `err` for this process and the
// processes it starts, as a filter written before the call existed does.
bool refuseCall(long number, int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes pidfd_open fail as on a kernel without it.
bool refusePidfds() {
  return refuseCall(SYS_pidfd_open, ENOSYS) && ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 &&
         errno == ENOSYS;
}

// A child that waits to be signalled, and how it ended.
pid_t startPausing() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

std::string howItEnded(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "not reaped";
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exited";
}

TEST(ProcessHandleTest, RunningWhileAnyThreadLives) {
  const std::string expected =
      "zombie: not running\n"
      "leaderless: running, takes signal 0\n"
      "waits while a thread runs\n"
      "ended: not running\n"
      "reaped: no such process";
  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "with a pidfd" : "through /proc");
    // Only a filter makes a kernel with pidfds act as one without.
    if (!pidfd && launcher::testing::UnderQemu()) continue;
    ChildTask task([pidfd] {
      if (!pidfd && !refusePidfds()) return std::string("pidfd_open still works");
      return lifecycle(pidfd);
    });
    EXPECT_EQ(task.Output(kDeadline), expected);
  }
  LAUNCHER_SKIP_UNDER_QEMU(launcher::testing::qemu::kNoSeccomp) << " (the way through /proc)";
}

TEST(ProcessHandleTest, OpenRefusesPidsWithoutAProcess) {
  for (pid_t pid : {0, -1}) {
    EXPECT_EQ(ProcessHandle::Open(pid).error.SysErrno(), ESRCH) << pid;
  }
  ProcessHandle none;
  EXPECT_FALSE(none.Running());
}

TEST(ProcessHandleTest, SignalGoesToThePidWhereAFilterRefusesThePidfdCall) {
  LAUNCHER_SKIP_UNDER_QEMU(launcher::testing::qemu::kNoSeccomp);
  for (int err : {ENOSYS, EPERM, EINVAL}) {
    SCOPED_TRACE(ErrnoText(err));
    ChildTask task([err] {
      if (!refuseCall(SYS_pidfd_send_signal, err)) return std::string("no filter");
      pid_t child = startPausing();
      auto [handle, openErr] = ProcessHandle::Open(child);
      if (openErr) return "open: " + openErr.Text();
      Error probe = handle.Signal(0);
      Error term = handle.Signal(SIGTERM);
      return (probe ? probe.Text() : "signal 0 taken") + ", " + (term ? term.Text() : "sent") +
             ", " + howItEnded(child);
    });
    EXPECT_EQ(task.Output(kDeadline), "signal 0 taken, sent, signal 15");
  }
}

TEST(ProcessHandleTest, WhatCannotBeReadLeavesThePidToDecide) {
  LAUNCHER_SKIP_UNDER_QEMU(launcher::testing::qemu::kNoSeccomp);
  // No pidfd, and then no descriptor left for /proc either.
  ChildTask task([] {
    if (!refusePidfds()) return std::string("pidfd_open still works");
    pid_t live = startPausing();
    pid_t gone = startPausing();
    auto [handle, err] = ProcessHandle::Open(live);
    auto [goneHandle, goneErr] = ProcessHandle::Open(gone);
    if (err || goneErr) return std::string("open failed");
    ::kill(gone, SIGKILL);
    howItEnded(gone);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    std::string out = std::string(handle.Running() ? "live: running" : "live: not running") +
                      (goneHandle.Running() ? ", reaped: running" : ", reaped: not running") +
                      (IdentityOf(live) ? ", identity read" : ", no identity");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    out += IdentityOf(live) ? ", then read" : ", still none";
    ::kill(live, SIGKILL);
    howItEnded(live);
    return out;
  });
  EXPECT_EQ(task.Output(kDeadline), "live: running, reaped: not running, no identity, then read");
}

TEST(ProcessIdentityTest, RunsOnlyAsLooksAtEveryUserId) {
  EXPECT_EQ(RunsOnlyAs(::getpid(), ::getuid()), std::optional<bool>(true));
  EXPECT_EQ(RunsOnlyAs(::getpid(), ::getuid() + 1), std::optional<bool>(false));
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_EQ(RunsOnlyAs(gone, ::getuid()), std::nullopt);
  if (::geteuid() != 0) GTEST_SKIP() << "processes of other users need root";

  constexpr uid_t kUser = 65534;
  struct Case {
    const char* name;
    uid_t real, effective, saved;
    bool only;
  };
  const Case cases[] = {
      {"every id the user's", kUser, kUser, kUser, true},
      {"root kept as the saved id", kUser, kUser, 0, false},
      {"root as the real id", 0, kUser, kUser, false},
      {"root as the effective id", kUser, 0, kUser, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UserProcess process(c.real, c.effective, c.saved);
    ASSERT_GT(process.Pid(), 0);
    EXPECT_EQ(RunsOnlyAs(process.Pid(), kUser), std::optional<bool>(c.only));
  }
}

}  // namespace
}  // namespace launcher::process
