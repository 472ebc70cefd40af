// SPDX-License-Identifier: Apache-2.0
#include "record/server_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_pid_file.h"

namespace launcher::process {
namespace {

using launcher::testing::FakePidFile;
using Calls = std::vector<std::string>;

// A live process that is not this one and that these tests never signal.
pid_t otherProcess() { return ::getppid(); }

TEST(LockAgainstConcurrentStartTest, KeepsTheLockOnlyWhenNoOtherServerIsRecordedUnderIt) {
  const Error unreadable = Error::New("failed to acquire read lock on the pid file 'p': no");
  struct Case {
    std::string name;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePidFile pidFile;
    pidFile.Servers = {c.underLock};
    Error err = LockAgainstConcurrentStart(pidFile);
    EXPECT_EQ(err ? err.Text() : "", c.want);
    EXPECT_EQ(pidFile.Calls, c.calls);
  }
}

TEST(LockAgainstConcurrentStartTest, RefusedLockLooksAtNoRecord) {
  FakePidFile pidFile;
  pidFile.LockError = Error::New("failed to acquire write lock on the pid file 'p': no");
  pidFile.Servers = {{otherProcess(), Error()}};
  EXPECT_TRUE(LockAgainstConcurrentStart(pidFile).Is(pidFile.LockError));
  EXPECT_EQ(pidFile.Calls, Calls{"AcquireLock"});
}

TEST(FindOwnRecordTest, TheDaemonChildGoesOnOnlyWhenTheRecordNamesItself) {
  const pid_t self = ::getpid();
  std::optional<ProcessIdentity> identity = IdentityOf(self);
  ASSERT_TRUE(identity) << "no identity of this process in /proc";
  ProcessIdentity later = *identity;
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
