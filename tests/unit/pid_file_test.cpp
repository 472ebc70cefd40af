// SPDX-License-Identifier: Apache-2.0
#include "record/pid_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_task.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/user_process.h"
#include "support/watchdog.h"
#include "sys/fd.h"

namespace launcher::process {
namespace {

using launcher::testing::ReadFile;
using launcher::testing::WriteFile;

using launcher::testing::ChildTask;

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;  // bound on every wait expected to end

unsigned permOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether another open description, in this process or another, would be
// refused the lock `operation` (LOCK_SH or LOCK_EX) on the file right now.
bool refused(const std::string& path, int operation) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  if (::flock(fd.Get(), operation | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

bool lockedByAnyone(const std::string& path) { return refused(path, LOCK_EX); }

// Whether process `pid` comes to wait for a lock within the deadline. The
// kernel lists a waiting request in /proc/locks with an arrow before it:
// "1: -> FLOCK  ADVISORY  WRITE 1234 fe:00:10953890 0 EOF".
bool comesToWaitForALock(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  do {
    std::istringstream locks(ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, arrow, kind, mode, access;
      pid_t owner = 0;
      if (fields >> number >> arrow >> kind >> mode >> access >> owner && arrow == "->" &&
          owner == pid) {
        return true;
      }
    }
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::set<int> openFds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

std::set<int> newFds(const std::set<int>& before) {
  std::set<int> added;
  for (int fd : openFds()) {
    if (!before.count(fd)) added.insert(fd);
  }
  return added;
}

bool closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::string errorText(const Error& err) { return err ? err.Text() : "ok"; }

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    path_ = dir_ + "/launcher.pid";
  }

  std::unique_ptr<LockablePidFile> open() {
    auto [pidFile, err] = OpenPidFile(path_);
    EXPECT_FALSE(err) << err.Text();
    return std::move(pidFile);
  }

  // A handle that waited on its own lock would hang the suite.
  testing::Watchdog watchdog_;
  testing::TempDir tmp_{"pidfile"};
  std::string dir_;
  std::string path_;
};

TEST_F(PidFileTest, ReaderWaitsForTheWriterAndReadsTheNewPid) {
  WriteFile(path_, "111\n");
  auto writer = open();
  // The reader is forked before the lock is taken, as another process would
  // be: a copy of the writer's lock descriptor would keep the lock alive
  // once the writer closes its own.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  UniqueFd goRead(go[0]);
  UniqueFd goWrite(go[1]);
  ChildTask reader([&] {
    goWrite.Reset();
    char byte = 0;
    if (::read(goRead.Get(), &byte, 1) != 1) return std::string("no go");
    auto [pidFile, err] = OpenPidFile(path_);
    if (err) return err.Text();
    auto [pid, readErr] = pidFile->ReadPid();
    return readErr ? readErr.Text() : std::to_string(pid);
  });
  goRead.Reset();
  ASSERT_FALSE(writer->AcquireLock());
  ASSERT_EQ(::write(goWrite.Get(), "g", 1), 1);
  EXPECT_TRUE(comesToWaitForALock(reader.Pid())) << "read while the exclusive lock was held";

  ASSERT_FALSE(writer->WritePid(4242));
  EXPECT_EQ(reader.Output(kDeadline), "4242");
}

TEST_F(PidFileTest, WriterWaitsWhileAnotherDescriptorHoldsASharedLock) {
  WriteFile(path_, "");
  auto pidFile = open();
  UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(reader.Get(), LOCK_SH), 0);

  ChildTask writer([&] {
    // The inherited copy would keep the shared lock alive in this process.
    reader.Reset();
    auto [child, err] = OpenPidFile(path_);
    return err ? err.Text() : errorText(child->WritePid(7));
  });
  EXPECT_TRUE(comesToWaitForALock(writer.Pid())) << "wrote under a shared lock";

  reader.Reset();
  EXPECT_EQ(writer.Output(kDeadline), "ok");
  EXPECT_EQ(ReadFile(path_), "7\n");
}

// Each sequence takes a lock that the next step needs again; a second
// descriptor of the same process would wait on the first for ever.
TEST_F(PidFileTest, LockHeldByTheSameHandleIsGrantedWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<Error(LockablePidFile&)> steps;
    const char* content;
  };
  const Case cases[] = {
      {"AcquireLock then WritePid",
       [](LockablePidFile& f) {
         if (Error err = f.AcquireLock()) return err;
         return f.WritePid(42);
       },
       "42\n"},
      {"AcquireLock then ClearPid",
       [](LockablePidFile& f) {
         if (Error err = f.AcquireLock()) return err;
         return f.ClearPid();
       },
       ""},
      {"failed ReadPid then WritePid",
       [](LockablePidFile& f) {
         auto [pid, err] = f.ReadPid();
         return err ? f.WritePid(42) : Error::New("garbage was read as " + std::to_string(pid));
       },
       "42\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, "garbage\n");
    ChildTask task([&] {
      auto [pidFile, err] = OpenPidFile(path_);
      if (err) return err.Text();
      if (Error stepErr = c.steps(*pidFile)) return stepErr.Text();
      return std::string(lockedByAnyone(path_) ? "still locked" : "released");
    });
    EXPECT_EQ(task.Output(kDeadline), "released");
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

TEST_F(PidFileTest, AcquireLockKeepsTheExclusiveLockUntilReleased) {
  WriteFile(path_, "garbage\n");
  auto pidFile = open();
  ASSERT_FALSE(pidFile->AcquireLock());
  EXPECT_TRUE(refused(path_, LOCK_SH));
  // The read's shared request must not weaken the lock that a later
  // WritePid relies on.
  EXPECT_TRUE(pidFile->ReadPid().error);
  EXPECT_TRUE(refused(path_, LOCK_SH)) << "readers let in after a failed ReadPid";
  // Nor may a read that succeeds end it: a start reads again under it.
  WriteFile(path_, std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(pidFile->Alive());
  EXPECT_EQ(pidFile->ReadPid().value, ::getpid());
  EXPECT_TRUE(refused(path_, LOCK_SH)) << "readers let in after a successful ReadPid";
  ASSERT_FALSE(pidFile->ReleaseLock());
  EXPECT_FALSE(lockedByAnyone(path_));
  EXPECT_FALSE(pidFile->ReleaseLock()) << "releasing an unlocked file";
}

TEST_F(PidFileTest, ReadPidParsesTheFirstLine) {
  const std::string longLine(5000, '1');
  // A pid padded with zeros to fill the read buffer, its CR LF at the edge.
  const std::string padded = std::string(4092, '0') + "123";
  struct Case {
    std::string content;
    int64_t pid;          // when no error is expected
    std::string message;  // format with the path as its one %s
  };
  const Case cases[] = {
      {"123\n", 123, ""},
      {"123", 123, ""},
      {"123\r\n", 123, ""},
      {"+123\n", 123, ""},
      {"123\n456\n", 123, ""},
      {"123\nnot a pid\n", 123, ""},
      {"9223372036854775807\n", 9223372036854775807, ""},
      {"", 0, "failed reading from the pid file '%s': EOF"},
      {" 123\n", 0, "failed parsing pid file '%s': parsing \" 123\": invalid syntax"},
      {"12x\n", 0, "failed parsing pid file '%s': parsing \"12x\": invalid syntax"},
      {"123\r", 0, "failed parsing pid file '%s': parsing \"123\\r\": invalid syntax"},
      {"\n123\n", 0, "failed parsing pid file '%s': parsing \"\": invalid syntax"},
      {"+\n", 0, "failed parsing pid file '%s': parsing \"+\": invalid syntax"},
      {"99999999999999999999\n", 0,
       "failed parsing pid file '%s': parsing \"99999999999999999999\": value out of range"},
      {"9223372036854775808\n", 0,
       "failed parsing pid file '%s': parsing \"9223372036854775808\": value out of range"},
      {longLine, 0,
       "failed parsing pid file '%s': parsing \"" + longLine.substr(0, 4096) +
           "\": value out of range"},
      {padded + "\r\n", 123, ""},
      {padded + "\n", 123, ""},
      {padded.substr(1) + "\r\n", 123, ""},
      {padded + "\r", 0,
       "failed parsing pid file '%s': parsing \"" + padded + "\\r\": invalid syntax"},
      {"0\n", 0, "pid file '%s' contains an invalid pid: 0"},
      {"-5\n", 0, "pid file '%s' contains an invalid pid: -5"},
      {"-9223372036854775808\n", 0, "pid file '%s' contains an invalid pid: -9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.content.substr(0, 40)));
    WriteFile(path_, c.content);
    auto pidFile = open();
    auto [pid, err] = pidFile->ReadPid();
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(pid, c.pid);
      EXPECT_FALSE(lockedByAnyone(path_)) << "shared lock kept after a successful read";
    } else {
      EXPECT_EQ(err.Text(), Format(c.message, path_));
    }
    if (c.content.empty()) {
      EXPECT_TRUE(err.Is(ErrEOF()));
    }
  }
}

TEST_F(PidFileTest, WritePidAndClearPidReplaceTheWholeContent) {
  WriteFile(path_, "1234567\n");
  auto pidFile = open();
  ASSERT_FALSE(pidFile->WritePid(42));
  EXPECT_EQ(ReadFile(path_), "42\n");
  EXPECT_FALSE(lockedByAnyone(path_));
  EXPECT_EQ(pidFile->ReadPid().value, 42);

  ASSERT_FALSE(pidFile->ClearPid());
  EXPECT_EQ(ReadFile(path_), "");
  EXPECT_FALSE(lockedByAnyone(path_));
}

TEST_F(PidFileTest, WriteFailureNamesTheStep) {
  auto pidFile = open();
  ASSERT_FALSE(pidFile->WritePid(123));
  // A file-size limit of zero lets the truncation pass and fails the write.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  Error err = pidFile->WritePid(1);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, savedHandler);
  EXPECT_EQ(errorText(err),
            "failed to write to the pid file '" + path_ + "': write " + path_ + ": file too large");
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(PidFileTest, AMissingFileRecordsNothingUntilTheFirstWriteCreatesItPrivately) {
  mode_t saved = ::umask(022);
  std::string path = dir_ + "/a/b/launcher.pid";
  for (PidFileCreation creation : {PidFileCreation::kNone, PidFileCreation::kCreate}) {
    auto [pidFile, err] = OpenPidFile(path, {}, creation);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(pidFile->Alive());
    auto [server, findErr] = pidFile->FindServer();
    EXPECT_FALSE(server || findErr) << findErr.Text();
    EXPECT_EQ(errorText(pidFile->ReadPid().error),
              "failed reading from the pid file '" + path + "': EOF");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/a"));
    if (creation == PidFileCreation::kNone) {
      EXPECT_EQ(errorText(pidFile->WritePid(7)),
                "failed to acquire write lock on the pid file '" + path + "': open " + path +
                    ": no such file or directory");
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/a"));
      continue;
    }
    ASSERT_FALSE(pidFile->AcquireLock());
    ASSERT_FALSE(pidFile->WritePid(7));
  }
  ::umask(saved);
  EXPECT_EQ(permOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(permOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(permOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), "7\n");
  EXPECT_FALSE(lockedByAnyone(path));
}

TEST_F(PidFileTest, NewReportsPathsThatCannotHoldThePidFile) {
  const std::string plain = dir_ + "/plain";
  const std::string underPlain = plain + "/run/launcher.pid";
  WriteFile(plain, "");
  std::filesystem::create_directory(path_);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string link = dir_ + "/link.pid";
  const std::string dangling = dir_ + "/dangling.pid";
  const std::string fifo = dir_ + "/fifo.pid";
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/nologin").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = [](const std::string& path, const std::string& reason) {
    return "failed to open the pid file '" + path + "': open " + path + ": " + reason;
  };
  const Case cases[] = {
      {path_, refused(path_, "is a directory")},
      {underPlain, "failed to create directories for the pid file '" + underPlain + "': mkdir " +
                       plain + ": not a directory"},
      {link, refused(link, "is a symbolic link")},
      {dangling, refused(dangling, "is a symbolic link")},
      {fifo, refused(fifo, "not a regular file")},
      {"/dev/full", refused("/dev/full", "not a regular file")},
  };
  for (const Case& c : cases) {
    auto [pidFile, err] = OpenPidFile(c.path);
    EXPECT_EQ(err.Text(), c.message);
    EXPECT_EQ(pidFile, nullptr);
  }
  EXPECT_EQ(ReadFile(plain), "") << "a link's target is left alone";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nologin")) << "nothing is created through a link";
}

// The lock opens the path once more, later: what stands there by then is
// refused as New refuses it, without waiting on a FIFO.
TEST_F(PidFileTest, TheLockRefusesWhatReplacedThePidFile) {
  const std::string target = dir_ + "/target";
  WriteFile(target, "777\n");
  struct Case {
    std::function<int()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {[&] { return ::symlink(target.c_str(), path_.c_str()); }, "is a symbolic link"},
      {[&] { return ::mkfifo(path_.c_str(), 0600); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    WriteFile(path_, "");
    auto pidFile = open();
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ASSERT_EQ(c.plant(), 0);
    const std::string inner = "open " + path_ + ": " + c.reason;
    EXPECT_EQ(pidFile->ReadPid().error.Text(),
              "failed to acquire read lock on the pid file '" + path_ + "': " + inner);
    EXPECT_EQ(errorText(pidFile->WritePid(1)),
              "failed to acquire write lock on the pid file '" + path_ + "': " + inner);
    EXPECT_FALSE(pidFile->Alive());
    // That is no verdict on the server.
    EXPECT_EQ(pidFile->FindServer().error.Text(),
              "failed to acquire read lock on the pid file '" + path_ + "': " + inner);
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
  EXPECT_EQ(ReadFile(target), "777\n");
}

// The pid file handle lives as long as the process; the lock descriptor only
// while a lock is held. Neither may reach a program that replaces it.
TEST_F(PidFileTest, DescriptorsAreCloseOnExecAndTheLockOneIsClosedOnUnlock) {
  WriteFile(path_, "");
  const std::set<int> before = openFds();
  auto pidFile = open();
  const std::set<int> handle = newFds(before);
  ASSERT_EQ(handle.size(), 1u);
  EXPECT_TRUE(closeOnExec(*handle.begin()));

  ASSERT_FALSE(pidFile->AcquireLock());
  std::set<int> locked = newFds(before);
  ASSERT_EQ(locked.size(), 2u) << "the lock needs a descriptor of its own";
  for (int fd : locked) EXPECT_TRUE(closeOnExec(fd)) << fd;

  ASSERT_FALSE(pidFile->WritePid(getpid()));
  EXPECT_EQ(newFds(before), handle);
  EXPECT_TRUE(pidFile->Alive());
  EXPECT_EQ(newFds(before), handle);
}

pid_t forkExitingChild() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  return pid;
}

TEST_F(PidFileTest, AliveOnlyForARunningProcess) {
  auto pidFile = open();
  ASSERT_FALSE(pidFile->WritePid(getpid()));
  EXPECT_TRUE(pidFile->Alive());
  EXPECT_FALSE(lockedByAnyone(path_));

  ASSERT_FALSE(pidFile->ClearPid());
  EXPECT_FALSE(pidFile->Alive()) << "empty file";
  EXPECT_FALSE(pidFile->FindServer().error) << "an empty file names nothing";

  pid_t dead = forkExitingChild();
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  ASSERT_FALSE(pidFile->WritePid(dead));
  EXPECT_FALSE(pidFile->Alive()) << "reaped child " << dead;

  // Cut to the width of a pid this would be 1, the init process.
  ASSERT_FALSE(pidFile->WritePid((int64_t{1} << 32) + 1));
  EXPECT_FALSE(pidFile->Alive());
}

TEST_F(PidFileTest, ZombieIsNotAlive) {
  pid_t zombie = forkExitingChild();
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  // Waits for the exit but leaves the child unreaped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  auto pidFile = open();
  ASSERT_FALSE(pidFile->WritePid(zombie));
  EXPECT_EQ(::kill(zombie, 0), 0) << "the zombie should still take signal 0";
  EXPECT_FALSE(pidFile->Alive());
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

// The extended attribute that keeps the identity of the recorded process.
constexpr const char* kIdentityAttribute = "user.launcher.identity";

std::optional<std::string> identityAttribute(const std::string& path) {
  char value[256];
  ssize_t n = ::getxattr(path.c_str(), kIdentityAttribute, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

// The file's modification time as the identity's stamp reads it.
std::string mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Gives the pid file `content` and, where there is one, `attribute`.
void writeRecord(const std::string& path, const std::string& content,
                 const std::optional<std::string>& attribute) {
  WriteFile(path, content);
  ::removexattr(path.c_str(), kIdentityAttribute);
  if (attribute) {
    ASSERT_EQ(::setxattr(path.c_str(), kIdentityAttribute, attribute->data(), attribute->size(), 0),
              0)
        << ErrnoText(errno);
  }
}

pid_t reapedChild() {
  pid_t pid = forkExitingChild();
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  return pid;
}

// The cases where the pid file keeps an identity; skipped on a file system
// without extended attributes.
class PidRecordTest : public PidFileTest {
 protected:
  void SetUp() override {
    PidFileTest::SetUp();
    WriteFile(path_, "");
    if (::setxattr(path_.c_str(), kIdentityAttribute, "x", 1, 0) != 0) {
      GTEST_SKIP() << "no extended attributes here: " << ErrnoText(errno);
    }
    ::removexattr(path_.c_str(), kIdentityAttribute);
    std::optional<ProcessIdentity> identity = IdentityOf(self_);
    ASSERT_TRUE(identity);
    own_ = *identity;
  }

  const pid_t self_ = ::getpid();
  ProcessIdentity own_;
};

TEST_F(PidRecordTest, WritePidKeepsTheIdentityBesideThePid) {
  auto pidFile = open();
  ASSERT_FALSE(pidFile->WritePid(self_));
  EXPECT_EQ(ReadFile(path_), std::to_string(self_) + "\n");
  // The short form, which an inode's room for attributes holds.
  EXPECT_EQ(identityAttribute(path_), FormatShortIdentity(self_, own_) + ":" + mtimeOf(path_));
  EXPECT_EQ(pidFile->ReadRecord().value, (PidRecord{self_, own_}));

  // Another program that rewrites the same pid in place keeps the
  // attribute but not the stamp: the pid then stands without identity. The
  // rewrite is given a later modification time, which a clock that has not
  // ticked since the stamp would not give it.
  struct stat stamped {};
  ASSERT_EQ(::stat(path_.c_str(), &stamped), 0);
  WriteFile(path_, std::to_string(self_) + "\n");
  const timespec rewritten[2] = {{0, UTIME_OMIT},
                                 {stamped.st_mtim.tv_sec + 1, stamped.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), rewritten, 0), 0) << ErrnoText(errno);
  EXPECT_EQ(pidFile->ReadRecord().value, (PidRecord{self_, std::nullopt}));

  // A pid whose process cannot be read gets no identity, and the previous
  // pid's identity does not stay behind.
  const pid_t gone = reapedChild();
  ASSERT_FALSE(pidFile->WritePid(gone));
  EXPECT_EQ(ReadFile(path_), std::to_string(gone) + "\n");
  EXPECT_EQ(identityAttribute(path_), std::nullopt);
  EXPECT_EQ(pidFile->ReadRecord().value, (PidRecord{gone, std::nullopt}));

  ASSERT_FALSE(pidFile->WritePid(self_));
  ASSERT_FALSE(pidFile->ClearPid());
  EXPECT_EQ(ReadFile(path_), "");
  EXPECT_EQ(identityAttribute(path_), std::nullopt) << "ClearPid kept the identity";
}

TEST_F(PidRecordTest, ClearPidIfClearsOnlyTheRecordItIsGiven) {
  const std::string pid = std::to_string(self_) + "\n";
  const std::string kept = FormatIdentity(self_, own_);
  const std::string otherBoot = FormatIdentity(self_, {own_.StartTime, "another-boot"});
  const std::string earlier = FormatIdentity(self_, {own_.StartTime - 1, own_.BootId});
  const std::string otherPid = std::to_string(self_ + 1) + "\n";
  const std::string otherKept = FormatIdentity(self_ + 1, own_);
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> attribute;
    PidRecord stopped;
    bool cleared;
  };
  const Case cases[] = {
      {"the same record", pid, kept, {self_, own_}, true},
      {"the same pid written by hand", pid, std::nullopt, {self_, std::nullopt}, true},
      {"another pid", otherPid, std::nullopt, {self_, std::nullopt}, false},
      {"another pid with an identity", otherPid, otherKept, {self_, own_}, false},
      {"the same pid from another boot", pid, otherBoot, {self_, own_}, false},
      {"the same pid started earlier", pid, earlier, {self_, own_}, false},
      {"an identity now where none was", pid, kept, {self_, std::nullopt}, false},
      {"nothing recorded", "", std::nullopt, {self_, own_}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecord(path_, c.content, c.attribute);
    auto pidFile = open();
    auto [cleared, err] = pidFile->ClearPidIf(c.stopped);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cleared, c.cleared);
    EXPECT_EQ(ReadFile(path_), c.cleared ? "" : c.content);
    EXPECT_EQ(identityAttribute(path_), c.cleared ? std::nullopt : c.attribute);
    EXPECT_FALSE(lockedByAnyone(path_));
  }
}

TEST_F(PidRecordTest, AliveOnlyForTheRecordedProcessWhereAnIdentityIsKept) {
  const std::string pid = std::to_string(self_) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> attribute;
    bool alive;
    std::optional<ProcessIdentity> recorded;  // when alive
  };
  const Case cases[] = {
      {"no identity", std::nullopt, true, std::nullopt},
      {"its own identity", FormatIdentity(self_, own_), true, own_},
      {"another boot", FormatIdentity(self_, {own_.StartTime, "another-boot"}), false, {}},
      {"an earlier start", FormatIdentity(self_, {own_.StartTime - 1, own_.BootId}), false, {}},
      {"a later start", FormatIdentity(self_, {own_.StartTime + 1, own_.BootId}), false, {}},
      {"an identity kept for another pid", FormatIdentity(self_ + 1, {1, "another-boot"}), true,
       std::nullopt},
      {"an unreadable identity", "garbage", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecord(path_, pid, c.attribute);
    auto pidFile = open();
    EXPECT_EQ(pidFile->Alive(), c.alive);
    std::optional<LiveServer> server = pidFile->FindServer().value;
    ASSERT_EQ(server.has_value(), c.alive);
    if (server) {
      EXPECT_EQ(server->Record, (PidRecord{self_, c.recorded}));
      EXPECT_EQ(server->Handle.Pid(), self_);
    }
    EXPECT_FALSE(lockedByAnyone(path_));
  }
}

// Root's view of a record that another user could have written: only that
// user's processes, or the one root sealed, are the server.
TEST_F(PidRecordTest, RootTrustsAnotherUsersRecordOnlyForThatUsersProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Root of a user namespace other than the machine's (a container's, or the
  // one that runs the tests under qemu) may not set trusted.* attributes.
  WriteFile(path_, "");
  const bool trusted = ::setxattr(path_.c_str(), "trusted.launcher.probe", "1", 1, 0) == 0;
  ::removexattr(path_.c_str(), "trusted.launcher.probe");
  if (!trusted) GTEST_SKIP() << "trusted.* attributes need CAP_SYS_ADMIN in the machine's user namespace";
  constexpr uid_t kUser = 65534;
  constexpr const char* kSeal = "trusted.launcher.identity";
  enum How { byHand, forged, byRoot, rewrittenByTheOwner, samePidRewritten, identityRemoved };
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool usersProcess;  // else root's
    How how;
    bool found;
  };
  const Case cases[] = {
      {"root's own file", 0, 0600, false, byHand, true},
      {"another user's file naming root's process", kUser, 0600, false, byHand, false},
      {"the same with a forged identity", kUser, 0600, false, forged, false},
      {"another user's file naming that user's process", kUser, 0600, true, byHand, true},
      {"root's file that others may write", 0, 0606, false, byHand, false},
      {"root's file that the group may write", 0, 0620, true, byHand, false},
      {"another user's file that root wrote", kUser, 0600, false, byRoot, true},
      {"the same once its owner wrote another pid", kUser, 0600, false, rewrittenByTheOwner, false},
      // The seal counts only beside the identity root wrote with it.
      {"the same once its owner wrote the same pid", kUser, 0600, false, samePidRewritten, false},
      {"the same once its owner removed the identity", kUser, 0600, false, identityRemoved, false},
  };
  testing::UserProcess root(0, 0, 0);
  testing::UserProcess other(0, 0, 0);
  testing::UserProcess user(kUser, kUser, kUser);
  ASSERT_GT(root.Pid(), 0);
  ASSERT_GT(other.Pid(), 0);
  ASSERT_GT(user.Pid(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t server = c.usersProcess ? user.Pid() : root.Pid();
    writeRecord(path_, "", std::nullopt);
    ::removexattr(path_.c_str(), kSeal);
    // The file's directory is its owner's, as root takes no other user's
    // file in a directory of root's.
    ASSERT_EQ(::chown(dir_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chown(path_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    const std::string pid = std::to_string(server) + "\n";
    switch (c.how) {
      case byHand:
        WriteFile(path_, pid);
        break;
      case forged: {
        WriteFile(path_, pid);
        std::optional<ProcessIdentity> identity = IdentityOf(server);
        ASSERT_TRUE(identity);
        writeRecord(path_, pid, FormatIdentity(server, *identity) + " " + mtimeOf(path_));
        break;
      }
      case byRoot:
      case rewrittenByTheOwner:
      case samePidRewritten:
      case identityRemoved: {
        ASSERT_FALSE(open()->WritePid(server));
        // What the releases before read: the identity stamped, and the
        // seal without a stamp.
        std::optional<ProcessIdentity> identity = IdentityOf(server);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identityAttribute(path_),
                  FormatIdentity(server, *identity) + " " + mtimeOf(path_));
        char seal[256];
        ssize_t n = ::getxattr(path_.c_str(), kSeal, seal, sizeof seal);
        ASSERT_GT(n, 0) << ErrnoText(errno);
        EXPECT_EQ(std::string(seal, static_cast<size_t>(n)), FormatIdentity(server, *identity));
        if (c.how == rewrittenByTheOwner) WriteFile(path_, std::to_string(other.Pid()) + "\n");
        if (c.how == samePidRewritten) {
          struct stat sealed {};
          ASSERT_EQ(::stat(path_.c_str(), &sealed), 0);
          WriteFile(path_, pid);
          // Later than root's write, which a clock that has not ticked
          // since would not make it.
          const timespec later[2] = {{0, UTIME_OMIT},
                                     {sealed.st_mtim.tv_sec + 1, sealed.st_mtim.tv_nsec}};
          ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), later, 0), 0) << ErrnoText(errno);
        }
        if (c.how == identityRemoved) {
          ASSERT_EQ(::removexattr(path_.c_str(), kIdentityAttribute), 0) << ErrnoText(errno);
        }
        break;
      }
    }
    auto [found, err] = open()->FindServer();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(found.has_value(), c.found);
  }
}

}  // namespace
}  // namespace launcher::process
