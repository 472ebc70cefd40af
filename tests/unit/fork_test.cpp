// SPDX-License-Identifier: Apache-2.0
#include "children/fork.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "children/start_report.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"
#include "sys/fd.h"

namespace launcher::process {
namespace {

using namespace std::chrono_literals;

using launcher::testing::ReadFile;
using launcher::testing::WriteFile;

// The exit status of child `pid`, or nothing when it has not ended in time
// (it is then killed, so that no test leaves a child behind).
std::optional<int> waitForExit(pid_t pid) {
  // A steady clock, so that a change of the system time can neither shorten nor stretch the ten
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    // This is the raw wait status; callers use WIFSIGNALED and the like on it.
    if (got == pid) return status;
    // A failed wait, for instance on a pid that is no child of ours, will not improve with time,
    // so there is no point in polling on.
    if (got < 0) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

bool hasChildren() {
  errno = 0;
  // Only ECHILD means there are none. A child that has already ended counts as one, but this call
  // reaps it, so a second call may answer differently.
  return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

// This process's descriptors that a new program would inherit.
std::set<std::string> inheritableFds() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::string name = entry.path().filename();
    int flags = ::fcntl(std::atoi(name.c_str()), F_GETFD);
    // A negative result means the descriptor has been closed since it was listed. The listing's
    // own descriptor is close-on-exec and drops out here.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(name);
  }
  return fds;
}

class SpawnDetachedTest : public ::testing::Test {
 protected:
  // The links under /proc show resolved paths, so a temporary directory reached through a symbolic
  // link would compare unequal without this.
  void SetUp() override { dir_ = std::filesystem::canonical(tmp_.Path()).string(); }

  // Fork waits for the child's exec; a broken report pipe would wait for
  // ever, so the whole test process has a bound.
  testing::Watchdog watchdog_;
  testing::TempDir tmp_{"fork"};
  std::string dir_;
};

// One field of /proc/PID/stat counted from the state, which follows the
// parenthesised command name: 0 state, 1 parent, 2 process group, 3 session.
std::string statField(pid_t pid, int index) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, so the search goes for the last one.
  // From "7 (a) b) S 1 7 7" the fields begin at S, and index 2 gives 7.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i <= index; ++i) fields >> field;
  return field;
}

std::set<std::string> fdsOf(pid_t pid) {
  std::set<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename());
  }
  return fds;
}

TEST_F(SpawnDetachedTest, ChildLeadsANewSessionInDirWithoutStandardDescriptors) {
  std::string work = dir_ + "/work";
  std::filesystem::create_directory(work);
  ASSERT_EQ(::setenv("LAUNCHER_FORK_TEST", "inherited", 1), 0);
  // Taken before the start, so a descriptor the child has beyond these was leaked by the start
  // itself.
  const std::set<std::string> inherited = inheritableFds();

  // argv[0] deliberately differs from the path: the checks on exe and cmdline then show that each
  // came from its own parameter.
  auto [spawned, err] = SpawnDetached("/bin/sleep", {"not-the-executable", "30"}, work);
  // Taken over before any check, so from here on the test itself must kill and reap the child.
  const pid_t pid = spawned.Release();
  ::unsetenv("LAUNCHER_FORK_TEST");
  ASSERT_FALSE(err) << err.Text();
  // SpawnDetached returns after the exec, so the image is sleep's from here on; it is
  // inspected once it sleeps, past its own start-up.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // State S is an interruptible sleep. On a timeout the loop just ends and the checks below
  // decide.
  while (statField(pid, 0) != "S" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), std::filesystem::canonical("/bin/sleep"));
  EXPECT_EQ(ReadFile(proc + "/cmdline"), std::string("not-the-executable") + '\0' + "30" + '\0');
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), work);
  // Entries are NUL-terminated; one before the first lets every entry be
  // found whole, framed by NULs.
  const std::string nul(1, '\0');
  const std::string environ = nul + ReadFile(proc + "/environ");
  EXPECT_NE(environ.find(nul + "LAUNCHER_FORK_TEST=inherited" + nul), std::string::npos);
  // No report descriptor was passed, so the child must not find a variable that names one.
  EXPECT_EQ(environ.find(nul + std::string(kStartReportVariable) + "="), std::string::npos);
  // Process group and session both equal to its own pid are what setsid leaves behind.
  EXPECT_EQ(statField(pid, 2), std::to_string(pid)) << "process group";
  EXPECT_EQ(statField(pid, 3), std::to_string(pid)) << "session";

  const std::set<std::string> fds = fdsOf(pid);
  for (const char* standard : {"0", "1", "2"}) EXPECT_EQ(fds.count(standard), 0u) << standard;
  for (const std::string& fd : fds) {
    EXPECT_EQ(inherited.count(fd), 1u) << "descriptor " << fd << " leaked into the child";
  }

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitForExit(pid).has_value());
}

TEST_F(SpawnDetachedTest, RelativeExecutableIsTakenInDirWithoutPathSearch) {
  std::string work = dir_ + "/work";
  std::filesystem::create_directory(work);
  WriteFile(work + "/tool", "#!/bin/sh\necho \"$0 $1\" > \"$1\"\n", 0755);

  // "tool" has no slash and exists only in the work directory, so it can start only if the change
  // of directory comes before the exec.
  auto [spawned, err] = SpawnDetached("tool", {"tool", dir_ + "/ran"}, work);
  const pid_t pid = spawned.Release();
  ASSERT_FALSE(err) << err.Text();
  // The script writes its file before it exits, so waiting first makes the read below dependable.
  ASSERT_TRUE(waitForExit(pid).has_value());
  EXPECT_EQ(ReadFile(dir_ + "/ran"), "tool " + dir_ + "/ran\n");

  // There is no "sh" in the work directory, so a start could only come from a search along PATH.
  auto [searchedChild, searchErr] = SpawnDetached("sh", {"sh", "-c", "true"}, work);
  EXPECT_FALSE(searchedChild.Owned());
  EXPECT_EQ(searchErr.Text(), "no such file or directory") << "found along PATH";
  EXPECT_FALSE(hasChildren());
}

TEST_F(SpawnDetachedTest, FailureToStartReturnsTheBareReasonAndLeavesNoChild) {
  WriteFile(dir_ + "/plain", "#!/bin/sh\n", 0644);
  struct Case {
    std::string executable;
    std::string dir;
    std::string reason;
    int errnum;
  };
  // In the first three cases the exec fails. In the last two the program is fine and the change of
  // directory fails, so that step has to be reported the same way.
  const Case cases[] = {
      {dir_ + "/missing", dir_, "no such file or directory", ENOENT},
      {dir_ + "/plain", dir_, "permission denied", EACCES},
      {dir_, dir_, "permission denied", EACCES},
      {"/bin/sh", dir_ + "/missing", "no such file or directory", ENOENT},
      {"/bin/sh", dir_ + "/plain", "not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable + " in " + c.dir);
    auto [spawned, err] = SpawnDetached(c.executable, {"launcher", "start"}, c.dir);
    EXPECT_FALSE(spawned.Owned());
    EXPECT_EQ(err.Text(), c.reason);
    EXPECT_EQ(err.SysErrno(), c.errnum);
    // Checked in each round, so a zombie is blamed on the case that left it.
    EXPECT_FALSE(hasChildren());
  }
}

// The open flags of descriptor `fd` of process `pid`, as /proc shows them.
long openFlagsOf(pid_t pid, int fd) {
  std::istringstream info(
      ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string value;
      info >> value;
      // The kernel prints these flags in octal: "0100000" means 32768, not a hundred thousand.
      return std::strtol(value.c_str(), nullptr, 8);
    }
  }
  return -1;
}

TEST_F(SpawnDetachedTest, ReportDescriptorIsInheritedUnderTheNumberItsEnvironmentNames) {
  auto [report, pipeErr] = NewStartReportPipe();
  ASSERT_FALSE(pipeErr) << pipeErr.Text();
  const int fd = report.Write.Get();
  // The write end is close-on-exec at this point and so is not in the set; the loop at the end
  // leaves it out by number.
  const std::set<std::string> inherited = inheritableFds();

  // A caller's own entry must not be what the child finds.
  const std::string name = std::string(kStartReportVariable);
  ASSERT_EQ(::setenv(name.c_str(), "3", 1), 0);
  auto [spawned, err] = SpawnDetached("/bin/sleep", {"sleep", "30"}, dir_, fd);
  const pid_t pid = spawned.Release();
  ::unsetenv(name.c_str());
  ASSERT_FALSE(err) << err.Text();
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string nul(1, '\0');
  const std::string environ = nul + ReadFile(proc + "/environ");
  // The value is the descriptor, a colon and the child's pid: descriptor 7 in child 4321 gives
  // "7:4321".
  const std::string entry = name + "=" + std::to_string(fd) + ":" + std::to_string(pid);
  EXPECT_NE(environ.find(nul + entry + nul), std::string::npos) << "not bound to the child";
  EXPECT_EQ(environ.find(nul + name + "=3" + nul), std::string::npos) << "the caller's entry stayed";
  // A pipe's link reads "pipe:[inode]", so equal links mean the very same pipe and not merely some
  // descriptor of that number.
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)),
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)));
  long flags = openFlagsOf(pid, fd);
  // Needed before the mask test: the -1 for "not found" has every bit set and would look like
  // O_CLOEXEC.
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & O_CLOEXEC, 0) << "the report would not survive the exec";
  // The flag must be cleared in the child alone; otherwise programs this process starts later
  // would inherit the pipe too.
  EXPECT_EQ((::fcntl(fd, F_GETFD) & FD_CLOEXEC), FD_CLOEXEC) << "the caller's end changed";
  for (const std::string& other : fdsOf(pid)) {
    if (other != std::to_string(fd)) {
      EXPECT_EQ(inherited.count(other), 1u) << "descriptor " << other << " leaked into the child";
    }
  }

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitForExit(pid).has_value());
}

// A stop may signal the child as soon as its pid is recorded, before it
// could reset anything itself.
TEST_F(SpawnDetachedTest, ChildStartsWithDefaultDispositionsAndAnEmptyMask) {
  // Both an ignored signal and a blocked one survive an exec, so without a reset before it sleep
  // would start with SIGTERM ignored and SIGUSR1 blocked.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedTerm {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &savedTerm), 0);
  sigset_t usr1, savedMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &usr1, &savedMask), 0);
  auto [spawned, err] = SpawnDetached("/bin/sleep", {"sleep", "30"}, dir_);
  const pid_t pid = spawned.Release();
  ::sigaction(SIGTERM, &savedTerm, nullptr);
  ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  ASSERT_FALSE(err) << err.Text();
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  // The newlines on both sides pin the match to one whole line.
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
  ::kill(pid, SIGTERM);
  std::optional<int> ended = waitForExit(pid);
  ASSERT_TRUE(ended.has_value());
  // Death by this very signal shows that the default action was in force, beyond what the status
  // file says.
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM);
}

TEST_F(SpawnDetachedTest, StandardDescriptorIsRefusedAsReportDescriptor) {
  // The child closes 0 to 2, so a report descriptor among them could not reach the new program.
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    auto [spawned, err] = SpawnDetached("/bin/true", {"true"}, dir_, fd);
    EXPECT_FALSE(spawned.Owned());
    EXPECT_EQ(err.SysErrno(), EINVAL);
    EXPECT_FALSE(hasChildren());
  }
}

// A caller whose own standard descriptors are closed gets a report pipe on
// them; the child's closing of 0 to 2 must not cut that report short.
TEST_F(SpawnDetachedTest, FailureIsReportedWhenTheCallerHasNoStandardDescriptors) {
  // Opened while the standard descriptors are normally still in use, so these ends get higher
  // numbers and survive the closing in the helper.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  // A helper does this, because the test process needs its own standard descriptors for its
  // output.
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    // With 0 to 2 free, a new pipe gets the lowest numbers, that is, the ones the started child is
    // going to close.
    auto [spawned, err] = SpawnDetached(dir_ + "/missing", {"launcher"}, dir_);
    (void)spawned;
    std::string text = err ? err.Text() : "started";
    ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  pollfd p{readEnd.Get(), POLLIN, 0};
  // The write end here is closed, so a helper that dies without writing also wakes the poll. The
  // read then gives 0 and the comparison fails on an empty text instead of hanging.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buffer[128];
  ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
  ASSERT_TRUE(waitForExit(helper).has_value());
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "no such file or directory");
}

}  // namespace
}  // namespace launcher::process
