// SPDX-License-Identifier: Apache-2.0
#include "record/server_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_pid_file.h"
#include "support/temp_dir.h"

namespace launcher::process {
namespace {

using launcher::testing::FakePidFile;
using Calls = std::vector<std::string>;

// A live process that is not this one and that these tests never signal.
pid_t otherProcess() { return ::getppid(); }

// A process that shows itself a server of `dir` and `classPath`: it runs
// there with "-cp" and the class path on its command line.
class showingProcess {
 public:
  // Forks a shell and returns once its command line shows the class path. The arguments after the
  // "-c" script become the shell's $0 and $1, which the script never uses; they are there only to
  // be seen in /proc.
  showingProcess(const std::string& dir, const std::string& classPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that its sleep goes with it.
      if (::setpgid(0, 0) != 0 || ::chdir(dir.c_str()) != 0) ::_exit(1);
      // The second command keeps the shell from replacing itself with sleep.
      ::execl("/bin/sh", "sh", "-c", "sleep 30; :", "-cp", classPath.c_str(), nullptr);
      ::_exit(127);
    }
    // Until the exec, the child still shows the test program's own command line. Seeing the class
    // path there proves that the exec happened, and with it the setpgid and chdir that come before
    // it; without this wait a search could run too early. The wait is bounded at 500 rounds of 10
    // ms, about 5 seconds, after which the constructor returns regardless.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(cmdline);
      // Arguments in cmdline are separated by NUL bytes. The stream iterators carry them into the
      // string, so the search reaches past the first argument.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(classPath) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The negative pid signals the whole group, so the shell and its sleep end together; waitpid
  // then reaps the shell, which would otherwise stay a zombie.
  ~showingProcess() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Two of the three processes each match in one respect only: strayPath has the class path but runs
// elsewhere, strayDir runs in the data directory with another class path. A search that tested
// just one of the two could return the wrong pid.
TEST(FindServerOfTest, FindsOnlyAProcessInTheDataDirectoryWithTheClassPath) {
  launcher::testing::TempDir data("server-look");
  launcher::testing::TempDir elsewhere("server-look");
  // The asterisk stays literal, since execl passes it on without any shell expansion.
  const std::string classPath = data.Path() + "/lib/*";
  showingProcess server(data.Path(), classPath);
  showingProcess strayPath(elsewhere.Path(), classPath);
  showingProcess strayDir(data.Path(), elsewhere.Path() + "/lib/*");
  ASSERT_GT(server.Pid(), 0);
  EXPECT_EQ(FindServerOf({data.Path(), classPath}, ::getpid()), server.Pid());
  // The second argument is a pid to leave out of the search. With the server's own pid there,
  // nothing else matches and the result is 0.
  EXPECT_EQ(FindServerOf({data.Path(), classPath}, server.Pid()), 0) << "found itself";
  EXPECT_EQ(FindServerOf({data.Path() + "/missing", classPath}, ::getpid()), 0);
  EXPECT_EQ(FindServerOf({elsewhere.Path(), data.Path() + "/other/*"}, ::getpid()), 0);
}

// The record is consulted first, then the running processes, and after a process is found the
// record once more. That second look decides the wording: a server that has recorded itself in the
// meantime is reported like any recorded one.
TEST(RefuseIfAnyRunsTest, AServerOutsideTheRecordIsRefusedAndOneRecordedMeanwhileAsRecorded) {
  launcher::testing::TempDir data("server-look");
  const ServerSite site{data.Path(), data.Path() + "/lib/*"};
  showingProcess server(site.DataDir, site.ClassPath);
  const std::string pid = std::to_string(server.Pid());

  FakePidFile lost;
  EXPECT_EQ(RefuseIfAnyRuns(lost, site).Text(),
            "already running as " + pid + ", which the pid file does not record");
  EXPECT_EQ(lost.Calls, (Calls{"FindServer", "FindServer"}));

  FakePidFile recordedMeanwhile;
  // The fake's answers are taken in order: nothing recorded at the first look, the server's pid at
  // the second.
  recordedMeanwhile.Servers = {{std::nullopt, Error()}, {server.Pid(), Error()}};
  EXPECT_EQ(RefuseIfAnyRuns(recordedMeanwhile, site).Text(), "already running as " + pid);

  FakePidFile recorded;
  recorded.Servers = {{otherProcess(), Error()}};
  EXPECT_EQ(RefuseIfAnyRuns(recorded, site).Text(),
            "already running as " + std::to_string(otherProcess()));
  EXPECT_EQ(recorded.Calls, (Calls{"FindServer"})) << "looked with a server recorded";

  FakePidFile none;
  EXPECT_FALSE(RefuseIfAnyRuns(none, {data.Path() + "/missing", site.ClassPath}));
}

TEST(LockAgainstConcurrentStartTest, KeepsTheLockOnlyWhenNoOtherServerIsRecordedUnderIt) {
  const Error unreadable = Error::New("failed to acquire read lock on the pid file 'p': no");
  struct Case {
    std::string name;
    // What the fake answers when the record is read with the lock already held.
    Result<std::optional<pid_t>> underLock;
    std::string want;  // the error's text, empty for none
    Calls calls;
  };
  const std::string other = std::to_string(otherProcess());
  std::vector<Case> cases = {
      {"nothing recorded", {std::nullopt, Error()}, "", {"AcquireLock", "FindServer"}},
      {"this very process recorded", {::getpid(), Error()}, "", {"AcquireLock", "FindServer"}},
      {"another server recorded since the first test",
       {otherProcess(), Error()},
       "already running as " + other,
       {"AcquireLock", "FindServer", "ReleaseLock"}},
      {"record unreadable under the lock",
       {std::nullopt, unreadable},
       unreadable.Text(),
       {"AcquireLock", "FindServer", "ReleaseLock"}},
  };
  // The expected calls pin the order as well as the outcome. The record is read after the lock is
  // taken, so a server recorded since an earlier test is still noticed, and ReleaseLock follows
  // only when the start is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePidFile pidFile;
    pidFile.Servers = {c.underLock};
    Error err = LockAgainstConcurrentStart(pidFile);
    EXPECT_EQ(err ? err.Text() : "", c.want);
    EXPECT_EQ(pidFile.Calls, c.calls);
  }
}

// The record would name another server, yet the lock's own error must come back. No ReleaseLock is
// expected, because no lock was obtained.
TEST(LockAgainstConcurrentStartTest, RefusedLockLooksAtNoRecord) {
  FakePidFile pidFile;
  pidFile.LockError = Error::New("failed to acquire write lock on the pid file 'p': no");
  pidFile.Servers = {{otherProcess(), Error()}};
  EXPECT_TRUE(LockAgainstConcurrentStart(pidFile).Is(pidFile.LockError));
  EXPECT_EQ(pidFile.Calls, Calls{"AcquireLock"});
}

// A pid alone can be reused, so a kept identity has to match too; a record without one is accepted
// on its pid.
TEST(FindOwnRecordTest, TheDaemonChildGoesOnOnlyWhenTheRecordNamesItself) {
  const pid_t self = ::getpid();
  std::optional<ProcessIdentity> identity = IdentityOf(self);
  ASSERT_TRUE(identity) << "no identity of this process in /proc";
  ProcessIdentity later = *identity;
  // Same pid, start time one higher: this stands for a different process that once had this pid.
  later.StartTime += 1;
  const std::string notNamed =
      "the pid file '/run/p.pid' does not name the daemon process " + std::to_string(self);
  struct Case {
    std::string name;
    Result<PidRecord> record;
    std::string want;
  };
  std::vector<Case> cases = {
      {"its pid and identity", {PidRecord{self, identity}, Error()}, ""},
      {"its pid, no identity kept", {PidRecord{self, std::nullopt}, Error()}, ""},
      {"its pid reused: another identity", {PidRecord{self, later}, Error()}, notNamed},
      {"another pid", {PidRecord{self + 1, std::nullopt}, Error()}, notNamed},
      {"unreadable",
       {PidRecord{}, Error::New("failed reading from the pid file '/run/p.pid': EOF")},
       "the daemon process " + std::to_string(self) +
           " cannot read its record: failed reading from the pid file '/run/p.pid': EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePidFile pidFile;
    pidFile.Records = {c.record};
    Error err = FindOwnRecord(pidFile, "/run/p.pid");
    EXPECT_EQ(err ? err.Text() : "", c.want);
    // It reads under the lock its invoking process holds, and takes none.
    EXPECT_EQ(pidFile.Calls, Calls{"ReadRecord"});
  }
}

}  // namespace
}  // namespace launcher::process
