// SPDX-License-Identifier: Apache-2.0
#include "children/capture.h"
#include "support/child_task.h"
#include "support/emulation.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace launcher::process {
namespace {

// A child that never ends, or a pipe that never reaches EOF, would
// otherwise hang the test run.
class RunCapturedTest : public ::testing::Test {
 protected:
  testing::Watchdog watchdog_;
};

// The whole script travels as one argument after -c, so its quotes, redirections and `$` are for
// the shell to read. The path and argv[0] are given apart, as "/bin/sh" and "sh".
CapturedRun shell(const std::string& script) {
  return RunCaptured("/bin/sh", {"sh", "-c", script});
}

// The order can survive only if descriptors 1 and 2 lead to one pipe. With two pipes, "one, three"
// and "two, four" would arrive with nothing to tell how they were interleaved.
TEST_F(RunCapturedTest, InterleavesOutputAndErrorInWriteOrder) {
  CapturedRun run = shell("echo one; echo two >&2; echo three; echo four >&2");
  EXPECT_FALSE(run.error) << run.error.Text();
  EXPECT_EQ(run.output, "one\ntwo\nthree\nfour\n");
}

// With `sh -c`, the first argument after the script becomes $0 and the next one $1. So "a b" shows
// up as $0 with its space intact, "c=d" as $1, and $# counts 1.
TEST_F(RunCapturedTest, PassesArgumentsUnsplit) {
  CapturedRun run = RunCaptured("/bin/sh", {"sh", "-c", "echo \"[$0][$1][$#]\"", "a b", "c=d"});
  EXPECT_FALSE(run.error) << run.error.Text();
  EXPECT_EQ(run.output, "[a b][c=d][1]\n");
}

// `read` returns 1 on immediate end of input. $$ is the shell's own pid, so the link printed is
// the shell's descriptor 0.
TEST_F(RunCapturedTest, StandardInputIsTheNullDevice) {
  CapturedRun run = shell("read line; echo \"read=$?\"; readlink /proc/$$/fd/0");
  EXPECT_FALSE(run.error) << run.error.Text();
  EXPECT_EQ(run.output, "read=1\n/dev/null\n");
}

// A pipe holds 65536 bytes by default on Linux, so `head` blocks in its write until someone reads.
// A run that waited for the exit first would never finish here.
TEST_F(RunCapturedTest, CollectsMoreThanAPipeBufferBeforeWaiting) {
  CapturedRun run = shell("head -c 300000 /dev/zero; echo end >&2");
  EXPECT_FALSE(run.error) << run.error.Text();
  // 300000 zero bytes and the four of "end\n". This has to be an ASSERT, because substr(300000)
  // throws when the output is shorter.
  ASSERT_EQ(run.output.size(), 300004u);
  EXPECT_EQ(run.output.substr(300000), "end\n");
}

TEST_F(RunCapturedTest, InheritsEnvironmentAndWorkingDirectory) {
  // The value holds a space and an equals sign, so a copy that split entries at either would show.
  // The variable is removed right after the run, before any check, to keep it out of later tests.
  ASSERT_EQ(setenv("CAPTURE_TEST_VALUE", "x y=z", 1), 0);
  CapturedRun run = shell("echo \"$CAPTURE_TEST_VALUE\"; pwd -P");
  unsetenv("CAPTURE_TEST_VALUE");
  EXPECT_FALSE(run.error) << run.error.Text();
  EXPECT_EQ(run.output, "x y=z\n" + std::filesystem::current_path().string() + "\n");
}

TEST_F(RunCapturedTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string error;
  };
  // Exit codes and signals need separate texts, since a wait status encodes them differently; 255
  // is the highest code a child can give. `kill $$` hits the shell itself, so the signal is what
  // ends the child being waited for.
  for (const Case& c : {
           Case{"echo out; exit 0", ""},
           Case{"echo out; exit 1", "exit status 1"},
           Case{"echo out; exit 255", "exit status 255"},
           Case{"echo out; kill -KILL $$", "signal: killed"},
           Case{"echo out; kill -TERM $$", "signal: terminated"},
           Case{"echo out; kill -SEGV $$", "signal: segmentation fault"},
       }) {
    CapturedRun run = shell(c.script);
    EXPECT_EQ(run.error.Text(), c.error) << c.script;
    // What the child wrote before it ended is kept in every case.
    EXPECT_EQ(run.output, "out\n") << c.script;
  }
}

// Both children are started before either is finished. The second start fails, yet that shows only
// in the result of its Finish.
TEST_F(RunCapturedTest, StartsNowAndFinishesLater) {
  CapturedChild child = StartCaptured("/bin/sh", {"sh", "-c", "echo early; exit 3"});
  CapturedChild failed = StartCaptured("/nonexistent/java", {"java", "-version"});
  CapturedRun run = child.Finish();
  EXPECT_EQ(run.output, "early\n");
  EXPECT_EQ(run.error.Text(), "exit status 3");
  run = failed.Finish();
  // Placed after both Finish calls and the first child's checks, so that emulation affects only
  // the expectations about the failed exec.
  LAUNCHER_SKIP_UNDER_QEMU(testing::qemu::kSpawnExecFailure);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error.Text(), "fork/exec /nonexistent/java: no such file or directory");
}

class TempDir : public RunCapturedTest {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }

  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement. An exec of a script still
    // open for writing could fail with "text file busy". The chmod comes afterwards and sets the
    // exact mode, whatever the umask left.
    std::ofstream(path) << content;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // The qualification is needed: inside this class, plain `TempDir` names the fixture itself.
  testing::TempDir tmp_{"capture"};
  std::string dir_;
};

using RunCapturedStartTest = TempDir;

TEST_F(RunCapturedStartTest, ReportsAFailedExecAsAStartError) {
  LAUNCHER_SKIP_UNDER_QEMU(testing::qemu::kSpawnExecFailure);
  std::string plain = write("plain", "#!/bin/sh\necho ran\n", 0644);
  std::string missing = dir_ + "/missing";
  struct Case {
    std::string program;
    std::string error;
  };
  // The missing file gives ENOENT; a file without an execute bit and a directory both give EACCES,
  // the former even for root. "sh" has no slash, so it is tried as a file in the working
  // directory.
  for (const Case& c : {
           Case{missing, "fork/exec " + missing + ": no such file or directory"},
           Case{plain, "fork/exec " + plain + ": permission denied"},
           Case{dir_, "fork/exec " + dir_ + ": permission denied"},
           // The program is never looked up along PATH.
           Case{"sh", "fork/exec sh: no such file or directory"},
       }) {
    CapturedRun run = RunCaptured(c.program, {c.program, "-version"});
    EXPECT_EQ(run.error.Text(), c.error);
    // A start error carries a system error number, which sets it apart from an error such as "exit
    // status 1".
    EXPECT_NE(run.error.SysErrno(), 0) << c.program;
    EXPECT_EQ(run.output, "") << c.program;
  }
}

// The audit architecture of the processor this test is built for, which a
// filter tests before it looks at call numbers.
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Byte order is part of the test because big-endian ppc64 has an audit value of its own.
constexpr unsigned kAuditArch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kAuditArch = AUDIT_ARCH_RISCV64;
#else
#error "no audit architecture known for this processor"
#endif

// Makes system call `nr` fail with `err` in this process from now on, as a
// container's or a service's filter written before the call existed does.
bool refuseSystemCall(unsigned nr, int err) {
  // Jump counts skip instructions. On another architecture the first jump falls through to ALLOW;
  // on ours it skips that one and loads the call number. If the number matches, the second jump
  // falls through to the ERRNO return; otherwise it skips 1 and lands on the last ALLOW. The
  // architecture goes first because the same number means different calls on different ones.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // The order matters: without no_new_privs, an unprivileged process may not install a filter.
  // Neither setting can be undone, and both pass through fork and exec, so call this only in a
  // process that is going to end.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A filter that refuses vfork, in any of the ways a filter written without
// it answers, leads to the older fork; a failed exec is still reported as
// such.
TEST_F(RunCapturedStartTest, StartsAndReportsAFailedExecWhenVforkIsRefused) {
  LAUNCHER_SKIP_UNDER_QEMU(testing::qemu::kNoSeccomp);
  constexpr unsigned kVfork = 58;
  std::string script = write("java", "#!/bin/sh\necho \"$# $1\"\n", 0755);
  std::string missing = dir_ + "/missing";
  for (int err : {ENOSYS, EPERM, EINVAL}) {
    SCOPED_TRACE(err);
    // Each errno gets a process of its own, since a filter stays for the life of the process that
    // installed it. The outcomes come back as one string and are compared in the parent.
    launcher::testing::ChildTask task([&] {
      if (!refuseSystemCall(kVfork, err)) return std::string("no filter");
      CapturedRun ran = RunCaptured(script, {script, "-version"});
      CapturedRun failed = RunCaptured(missing, {missing});
      return ran.output + (ran.error ? ran.error.Text() : "ok") + "; " + failed.error.Text();
    });
    // The script sees one argument, hence "1 -version" and its newline; "ok" stands for a run
    // without error, and the failed exec's text follows the semicolon.
    EXPECT_EQ(task.Output(std::chrono::seconds(20)),
              "1 -version\nok; fork/exec " + missing + ": no such file or directory");
  }
}

// The Sig lines of /proc/PID/status that the program started sees.
std::string signalState(const std::string& status) {
  std::string out;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
        line.starts_with("SigCgt:")) {
      // getline drops the newline, so it is put back. The lines keep the order they have in the
      // status file, which the expected text relies on.
      out += line + "\n";
    }
  }
  return out;
}

// The program starts with the caller's signal mask and ignored signals, and
// no handler; the caller's mask is as it was before.
TEST_F(RunCapturedStartTest, TheChildGetsTheCallersMaskAndIgnoredSignals) {
  LAUNCHER_SKIP_UNDER_QEMU(testing::qemu::kSignalState);
  // Mask and dispositions belong to the whole process, so they are changed in a child task and the
  // test process keeps its own.
  launcher::testing::ChildTask task([] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, while a caught one goes back to its default,
    // because the handler's code is gone. SIGUSR2 must therefore appear in SigIgn, and SIGTERM
    // nowhere.
    ignore.sa_handler = SIG_IGN;
    struct sigaction handle {};
    handle.sa_handler = [](int) {};
    if (sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0 ||
        sigaction(SIGUSR2, &ignore, nullptr) != 0 || sigaction(SIGTERM, &handle, nullptr) != 0) {
      return std::string("no signal set-up");
    }
    // `cat` reads its own status with no shell in between, which might change signal settings
    // itself.
    CapturedRun run = RunCaptured("/bin/cat", {"cat", "/proc/self/status"});
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &after);
    bool same = true;
    // SIGUSR1 must still be blocked and every other signal unblocked, so a mask left wider or
    // narrower than before is noticed.
    for (int sig = 1; sig < NSIG; ++sig) same = same && sigismember(&after, sig) == (sig == SIGUSR1);
    return signalState(run.output) + (run.error ? run.error.Text() : "ok") +
           (same ? "" : " mask changed");
  });
  // Signal n is bit n - 1 of these masks: SIGUSR1 is 10, so 1 << 9 = 0x200, and SIGUSR2 is 12, so
  // 1 << 11 = 0x800.
  EXPECT_EQ(task.Output(std::chrono::seconds(20)),
            "SigBlk:\t0000000000000200\nSigIgn:\t0000000000000800\nSigCgt:\t0000000000000000\nok");
}

TEST_F(RunCapturedStartTest, RunsAScriptByItsPath) {
  std::string script = write("java", "#!/bin/sh\necho \"$# $1\"\n", 0755);
  CapturedRun run = RunCaptured(script, {script, "-version"});
  EXPECT_FALSE(run.error) << run.error.Text();
  EXPECT_EQ(run.output, "1 -version\n");
}

// Descriptors of this process that an exec would pass on.
std::set<std::string> inheritableDescriptors() {
  std::set<std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int fd = std::stoi(name);
    // The descriptor of this listing is closed on return, so it is not one a later child could
    // get.
    if (fd == dirfd(dir)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(name);
  }
  closedir(dir);
  return fds;
}

TEST_F(RunCapturedTest, PassesOnlyTheStandardDescriptorsOfItsOwn) {
  std::set<std::string> expected = inheritableDescriptors();
  // A child has 0, 1 and 2 whether or not this process has them open and inheritable; the set
  // absorbs duplicates.
  expected.insert({"0", "1", "2"});
  // The shell expands $$, so `ls` lists the shell's descriptors and not its own. If output and
  // error went to different places, "differ" would become an extra entry and break the comparison.
  CapturedRun run = shell(
      "ls /proc/$$/fd; "
      "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] || echo differ; exit 0");
  EXPECT_FALSE(run.error) << run.error.Text();
  std::set<std::string> got;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) got.insert(line);
  EXPECT_EQ(got, expected) << run.output;
}

}  // namespace
}  // namespace launcher::process
