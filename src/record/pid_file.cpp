// SPDX-License-Identifier: Apache-2.0
#include "record/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <string_view>

#include "sys/fd.h"
#include "sys/own_pid.h"
#include "sys/refused_call.h"
#include "sys/safe_path.h"
#include "text/decimal.h"
#include "text/path.h"

namespace launcher::process {
namespace {

// Large enough for any pid and its newline; a longer first line is cut here.
constexpr size_t kReadBufferSize = 4096;

int flockRetrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool ownerMayReadAndWrite(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0600) == 0600;
}

// The advisory whole-file lock on the pid file's path. It works on a
// descriptor of its own, open only while a lock is held, so that the pid
// file handle never carries a lock and closing it never drops one.
class fileLock {
 public:
  // `pidFile` is the pid file's own descriptor, invalid while there is
  // none, and outlives this lock. `create`: whether the lock's open may
  // create a file that has gone from the path since the pid file was
  // opened.
  fileLock(std::string path, const UniqueFd& pidFile, bool create)
      : path_(std::move(path)), pidFile_(pidFile), create_(create) {}

  // `operation` is LOCK_SH or LOCK_EX; waits as long as it takes.
  Error Lock(int operation) {
    bool& held = operation == LOCK_EX ? exclusive_ : shared_;
    // An exclusive lock already covers reading; asking the kernel for a
    // shared one would downgrade it while the exclusive flag stays set.
    if (held || (operation == LOCK_SH && exclusive_)) return {};
    if (!fd_.Valid()) {
      if (Error err = open(O_RDONLY)) return err;
    }
    int err = flockRetrying(fd_.Get(), operation);
    if ((err == EIO || err == EBADF) && ownerMayReadAndWrite(path_)) {
      // Some file systems (NFS among them) refuse locks on descriptors
      // that are not open for writing. Closing the descriptor drops
      // whatever lock it held.
      shared_ = exclusive_ = false;
      fd_.Reset();
      if (Error openErr = open(O_RDWR)) return openErr;
      err = flockRetrying(fd_.Get(), operation);
    }
    if (err != 0) {
      if (!shared_ && !exclusive_) fd_.Reset();
      return SysError("flock", path_, err);
    }
    held = true;
    return {};
  }

  bool HoldsExclusive() const { return exclusive_; }

  // Opens the descriptor ahead of a lock request; Lock takes it as its own.
  bool Prepare() {
    if (!fd_.Valid()) (void)open(O_RDONLY);
    return fd_.Valid();
  }

  // Closing the descriptor ends the lock: no other descriptor shares its
  // open file, since every child of the launcher has exec'd (closing its
  // copies, which are close-on-exec) before the launcher goes on.
  Error Unlock() {
    if ((!shared_ && !exclusive_) || !fd_.Valid()) return {};
    shared_ = exclusive_ = false;
    // A close refused as a whole (by a system-call filter) leaves the
    // descriptor open, and the lock with it: LOCK_UN ends it then.
    const int fd = fd_.Release();
    if (::close(fd) != 0 && errno != EINTR && CallRefused(errno)) (void)flockRetrying(fd, LOCK_UN);
    return {};
  }

 private:
  // While the path still names the pid file's own file, that file is
  // opened anew through /proc/self/fd: a descriptor of its own (and so a
  // lock of its own) with no second walk along the path, which without
  // openat2 takes descriptors that a low limit may not leave. Otherwise,
  // or without /proc, the path is walked, and what replaced the file is
  // judged as the first open judged it.
  Error open(int access) {
    if (pidFile_.Valid()) {
      const std::string own = "/proc/self/fd/" + std::to_string(pidFile_.Get());
      UniqueFd reopened(::open(own.c_str(), access | O_CLOEXEC | O_NOCTTY));
      if (!reopened.Valid() && errno == EMFILE) return SysError("open", path_, errno);
      struct stat opened {}, named {};
      if (reopened.Valid() && ::fstat(reopened.Get(), &opened) == 0 &&
          ::lstat(path_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
          opened.st_ino == named.st_ino) {
        fd_ = std::move(reopened);
        return {};
      }
    }
    auto [fd, err] = safepath::OpenOwnFile(path_, access | (create_ ? O_CREAT : 0), 0600);
    if (err) return err;
    fd_ = std::move(fd);
    return {};
  }

  const std::string path_;
  const UniqueFd& pidFile_;
  const bool create_;
  UniqueFd fd_;
  bool exclusive_ = false;
  bool shared_ = false;
};

// The first line of the file, read from its start, without its newline and
// a carriage return right before it, cut after its first kReadBufferSize
// bytes. One byte more is read than is kept, so that a CR LF whose CR is the
// last byte kept still ends the line there.
Result<std::string> readFirstLine(int fd, const std::string& path) {
  char buffer[kReadBufferSize + 1];
  size_t filled = 0;
  size_t newline = std::string_view::npos;
  while (filled < sizeof buffer && newline == std::string_view::npos) {
    ssize_t n = ::pread(fd, buffer + filled, sizeof buffer - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", SysError("read", path, errno)};
    }
    if (n == 0) break;
    size_t end = filled + static_cast<size_t>(n);
    newline = std::string_view(buffer, end).find('\n', filled);
    filled = end;
  }
  if (filled == 0) return {"", ErrEOF()};
  std::string_view line(buffer, newline == std::string_view::npos ? filled : newline);
  if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return {std::string(line.substr(0, kReadBufferSize)), {}};
}

Error writeAllAt(int fd, std::string_view text, const std::string& path) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n =
        ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

// An extended attribute of the file, none where it is missing or empty;
// an identity's text is far shorter than the room given.
std::optional<std::string> readAttribute(int fd, const char* name) {
  char value[256];
  ssize_t n = ::fgetxattr(fd, name, value, sizeof value);
  if (n <= 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

// The extended attribute that keeps the identity of the recorded process
// beside its pid, so that the file's content stays the pid alone.
constexpr const char* kIdentityAttribute = "user.launcher.identity";

// The modification time of the file as the identity's stamp: a program
// that rewrites the pid in place, keeping the attribute, moves it on, and
// the identity then no longer counts for the pid it finds. Only a rewrite
// that comes at least one tick of the file system's clock after ours is
// told apart: within the same tick the stamp stays what it was.
std::string modificationStamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The identity kept with `pid`, or none: no attribute, a file system
// without them, one kept for another pid, or one whose stamp is not the
// file's. Two forms are read, each with its stamp last:
// - "PID:STARTTIME:BOOT:STAMP", the short form written here for a record
//   that root does not seal;
// - "PID STARTTIME BOOTID STAMP", the form of the releases before, and the
//   one written here beside root's seal; without the stamp (set by hand)
//   the identity stands as it is.
std::optional<ProcessIdentity> readIdentity(int fd, int64_t pid, bool* present) {
  std::optional<std::string> value = readAttribute(fd, kIdentityAttribute);
  *present = value.has_value();
  if (!value) return std::nullopt;
  std::string_view text(*value);
  if (text.find(' ') == std::string_view::npos) {
    size_t last = text.rfind(':');
    if (last == std::string_view::npos || text.substr(last + 1) != modificationStamp(fd)) {
      return std::nullopt;
    }
    return ParseShortIdentity(text.substr(0, last), pid);
  }
  if (std::count(text.begin(), text.end(), ' ') == 3) {
    size_t last = text.rfind(' ');
    if (text.substr(last + 1) != modificationStamp(fd)) return std::nullopt;
    text = text.substr(0, last);
  }
  return ParseIdentity(text, pid);
}

// The identity's value for `pid`. On ext4 with 256-byte inodes the inode
// holds about 92 bytes of attributes, name and value of each entry rounded
// to 4 bytes and 16 of its own, and a longer set takes a block of the disk,
// which every record then allocates and every clear frees (waiting for a
// discard on a disk mounted with it): the short form, at most 49 bytes for
// any pid and a start time of years, keeps the identity in the inode. The
// releases before find no identity in it and go by the pid alone, which
// finds the caller's own server. Beside root's seal, which takes the
// inode's room alone, the older form costs no more, and keeps for those
// releases what a service user's command learns from it: that root's
// server, which it may not signal, runs.
std::string identityValue(int64_t pid, const ProcessIdentity& identity, bool sealed,
                          const std::string& stamp) {
  if (sealed) return FormatIdentity(pid, identity) + " " + stamp;
  return FormatShortIdentity(pid, identity) + ":" + stamp;
}

// Keeping the identity is best effort: without it the pid file works as
// it always has. An attribute that could not be replaced is removed, so
// that none outlives the pid it was kept for. Called once the pid is
// written, so that the stamp is that write's. Gives the identity it read.
std::optional<ProcessIdentity> writeIdentity(int fd, int64_t pid, bool sealed) {
  std::optional<ProcessIdentity> identity;
  if (pid <= std::numeric_limits<pid_t>::max()) identity = IdentityOf(static_cast<pid_t>(pid));
  std::string stamp = modificationStamp(fd);
  if (identity && !stamp.empty()) {
    std::string value = identityValue(pid, *identity, sealed, stamp);
    if (::fsetxattr(fd, kIdentityAttribute, value.data(), value.size(), 0) == 0) return identity;
  }
  (void)::fremovexattr(fd, kIdentityAttribute);
  return identity;
}

// Root's seal on a record that another user could write: the identity of
// the process that root recorded, in an attribute that only a privileged
// process may read or write, so that the file's owner can neither forge nor
// copy it. Its value is "PID STARTTIME BOOTID", as the releases before
// read it: the previous one finds root's server in such a file by nothing
// else. It counts only beside the identity that root wrote with it, the
// same process under a stamp that is still the file's: a rewrite of the
// pid by anyone else (an older release that knows nothing of the seal
// included) moves the file's modification time on, and leaves a seal that
// vouches for nothing.
constexpr const char* kSealAttribute = "trusted.launcher.identity";

std::optional<ProcessIdentity> readSeal(int fd, const PidRecord& record) {
  if (!record.Identity) return std::nullopt;
  std::optional<std::string> value = readAttribute(fd, kSealAttribute);
  if (!value) return std::nullopt;
  std::optional<ProcessIdentity> sealed = ParseIdentity(*value, record.Pid);
  if (!sealed || *sealed != *record.Identity) return std::nullopt;
  return sealed;
}

// Whether the file has the attribute `name` at all, whatever it holds.
bool hasAttribute(int fd, const char* name) { return ::fgetxattr(fd, name, nullptr, 0) >= 0; }

// Whose processes a record may name, for a launcher that runs as root.
struct recordScope {
  // Only root could have written the record (or this launcher is not
  // root): it may name any process.
  bool trusted = true;
  // Otherwise: the one user other than root who could have written it,
  // where there is one.
  std::optional<uid_t> writer;
  // Otherwise: the identity that root sealed into the record.
  std::optional<ProcessIdentity> sealed;
};

// Another user may write what that user owns, and anyone in the group or
// among the others may write a file that lets them; a file that cannot be
// looked at is trusted to no one.
recordScope scopeOf(int fd, const PidRecord& record) {
  if (!safepath::RunsAsRoot()) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {false, std::nullopt, readSeal(fd, record)};
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid == 0 && !othersWrite) return {};
  recordScope scope{false, std::nullopt, readSeal(fd, record)};
  if (!othersWrite) scope.writer = st.st_uid;
  return scope;
}

bool trustedByRoot(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether this launcher seals what it writes into the file: as root, into
// a record that another user could write.
bool sealsRecord(int fd) { return safepath::RunsAsRoot() && !trustedByRoot(fd); }

// Seals `identity`; a seal that cannot be kept, or no identity, leaves
// none behind.
void writeSeal(int fd, int64_t pid, const std::optional<ProcessIdentity>& identity) {
  if (identity) {
    std::string value = FormatIdentity(pid, *identity);
    if (::fsetxattr(fd, kSealAttribute, value.data(), value.size(), 0) == 0) return;
  }
  (void)::fremovexattr(fd, kSealAttribute);
}

// The error of a record that names a process of root's that could not be
// looked at: it may be the server, so nothing may act as if none ran.
Error unprovable(const std::string& path, pid_t pid, const Error& why) {
  return Errorf(
      "cannot tell whether process %d, which the pid file '%s' names, is the server of this "
      "data directory: %w; if it is, end it by hand, then empty the pid file",
      static_cast<int64_t>(pid), path, why);
}

// A handle on the process that `record` names, when it runs and is the one
// recorded, as far as `scope` lets the record name it.
Result<std::optional<ProcessHandle>> openRecorded(const PidRecord& record,
                                                  const recordScope& scope,
                                                  const ServerSite& site,
                                                  const std::string& path) {
  // A larger value would be truncated into some other process's pid.
  if (record.Pid <= 0 || record.Pid > std::numeric_limits<pid_t>::max()) return {};
  const auto pid = static_cast<pid_t>(record.Pid);
  // A record naming this very process signals no one else.
  const bool self = pid == OwnPid();
  const bool trusted = scope.trusted || self;
  // Without a site, only the writer's processes and the sealed one remain.
  if (!trusted && !scope.writer && !scope.sealed && !site.Known()) return {};
  auto [handle, err] = ProcessHandle::Open(pid);
  if (err || !handle.Running()) return {};
  // The handle pins the process: should it end and its pid be reused while
  // the identity and the user are read, the second test below finds it gone.
  std::optional<ProcessIdentity> actual;
  if (record.Identity || scope.sealed) actual = IdentityOf(pid);
  const bool sealed = scope.sealed && actual && *actual == *scope.sealed;
  // An identity that was read and differs names another process; the seal,
  // which only root can write, outranks an identity anyone could.
  if (!sealed && record.Identity && actual && *actual != *record.Identity) return {};
  bool proven = sealed || (record.Identity && actual);
  if (!trusted) {
    // Whoever could write the record could write its identity too, and
    // could link root's sealed record in from another tree: root's own
    // server shows itself to be this site's, which its writer cannot fake.
    const bool writers = !sealed && scope.writer && RunsOnlyAs(pid, *scope.writer) == true;
    if (!writers) {
      if (site.Known()) {
        auto [shown, whyNot] = ShowsServerOf(pid, 0, site);
        if (!handle.Running()) return {};
        if (whyNot) return {std::nullopt, unprovable(path, pid, whyNot)};
        if (!shown) return {};
        proven = true;
      } else if (!sealed) {
        return {};
      }
    }
  }
  // Only what was read about the process since the first test (its
  // identity, its user, what it shows) needs the handle's word that it is
  // still the one.
  const bool looked = record.Identity || scope.sealed || !trusted;
  if (looked && !handle.Running()) return {};
  if (!proven && handle.Signal(0)) return {};
  return {std::move(handle), Error()};
}

Error refuseForeign(const struct stat& opened, const std::string& path) {
  if (Error foreign = safepath::RefuseForeignFile(opened, path)) {
    return Errorf("refusing the pid file '%s' as root: %w; remove it once you know which server "
                  "it names",
                  path, foreign);
  }
  return Error();
}

// Opens the pid file, creating it and its directories where missing. Its
// directories are there nearly always, and an open that succeeds proves it;
// any failure is told as the directories' creation and the open tell it.
Result<UniqueFd> createPidFile(const std::string& path) {
  struct stat opened {};
  auto [fd, err] = safepath::OpenOwnFile(path, O_RDWR | O_CREAT, 0600, opened);
  if (err) {
    if (Error dirErr = safepath::MakeDirs(path::Dir(path), 0700);
        dirErr && dirErr.SysErrno() != EEXIST) {
      return {UniqueFd(),
              Errorf("failed to create directories for the pid file '%s': %w", path, dirErr)};
    }
    auto retried = safepath::OpenOwnFile(path, O_RDWR | O_CREAT, 0600, opened);
    if (retried.error) {
      return {UniqueFd(), Errorf("failed to open the pid file '%s': %w", path, retried.error)};
    }
    fd = std::move(retried.value);
  }
  if (Error foreign = refuseForeign(opened, path)) return {UniqueFd(), foreign};
  return {std::move(fd), Error()};
}

class lockablePidFile final : public LockablePidFile {
 public:
  // Without `pidFile`, the file was missing and is not to be created: the
  // object records nothing.
  lockablePidFile(const std::string& path, UniqueFd pidFile, ServerSite site, bool create)
      : path_(path),
        site_(std::move(site)),
        pidFile_(std::move(pidFile)),
        lock_(path, pidFile_, create),
        create_(create) {}

  Error AcquireLock() override { return lockExclusive(); }

  bool Alive() override { return FindServer().value.has_value(); }

  Result<std::optional<LiveServer>> FindServer() override {
    recordScope scope;
    bool unreadable = false;
    auto [record, err] = readRecord(&scope, &unreadable);
    // A record that holds no pid names nothing; one that could not be read
    // says nothing either way.
    if (err) return {std::nullopt, unreadable ? err : Error()};
    auto [handle, openErr] = openRecorded(record, scope, site_, path_);
    if (!handle) return {std::nullopt, openErr};
    return {LiveServer{std::move(record), std::move(*handle)}, Error()};
  }

  Error ClearPid() override {
    if (Error err = lockExclusive()) return err;
    if (Error err = truncate(attributes::kAny)) return err;
    return release();
  }

  Result<bool> ClearPidIf(const PidRecord& record) override {
    if (Error err = lockExclusive()) return {false, err};
    // Anything else found there (another pid, or none) was written by
    // someone else since, and is theirs to keep.
    auto [current, readErr] = readRecorded();
    bool same = !readErr && current.Pid == record.Pid &&
                (!current.Identity || current.Identity == record.Identity);
    if (same) {
      // The identity goes where one was found beside the pid just read.
      if (Error err = truncate(identityPresent_ ? attributes::kAny : attributes::kSealOnly)) {
        return {false, err};
      }
    }
    return {same, release()};
  }

  Result<int64_t> ReadPid() override {
    auto [record, err] = ReadRecord();
    return {record.Pid, err};
  }

  Result<PidRecord> ReadRecord() override { return readRecord(nullptr, nullptr); }

  Error ReleaseLock() override { return release(); }

  bool PrepareLock() override { return pidFile_.Valid() && lock_.Prepare(); }

  Error WritePid(int64_t pid) override {
    if (Error err = lockExclusive()) return err;
    // The pid goes over the old one and the file is then cut to its
    // length: the bytes of truncating first and writing, without handing
    // the file's block back and taking it again, which the flush below
    // would pay for. The exclusive lock keeps every reader out meanwhile.
    const std::string text = std::to_string(pid) + "\n";
    if (Error err = writeAllAt(pidFile_.Get(), text, path_)) {
      // As after a truncation: no pid, and no identity, rather than a
      // partly overwritten one.
      (void)truncate(attributes::kAny);
      return Errorf("failed to write to the pid file '%s': %w", path_, err);
    }
    if (::ftruncate(pidFile_.Get(), static_cast<off_t>(text.size())) != 0) {
      return Errorf("failed to truncate the pid file '%s': %w", path_,
                    SysError("truncate", path_, errno));
    }
    const bool sealed = sealsRecord(pidFile_.Get());
    std::optional<ProcessIdentity> identity = writeIdentity(pidFile_.Get(), pid, sealed);
    if (sealed) writeSeal(pidFile_.Get(), pid, identity);
    if (::fsync(pidFile_.Get()) != 0) {
      return Errorf("failed to sync the pid file '%s': %w", path_, SysError("sync", path_, errno));
    }
    return release();
  }

 private:
  Error lockExclusive() {
    if (!pidFile_.Valid() && create_) {
      auto [fd, err] = createPidFile(path_);
      if (err) return err;
      pidFile_ = std::move(fd);
    }
    Error err = pidFile_.Valid() ? lock_.Lock(LOCK_EX) : SysError("open", path_, ENOENT);
    if (err) {
      return Errorf("failed to acquire write lock on the pid file '%s': %w", path_, err);
    }
    return {};
  }

  // ReadRecord, with the scope of the record as root sees it, read under
  // the same lock. `unreadable` is set for an error that is not about what
  // the file holds.
  Result<PidRecord> readRecord(recordScope* scope, bool* unreadable) {
    // Under the exclusive lock of AcquireLock the read needs no lock of its
    // own, and must not end that one before the WritePid it is kept for.
    const bool underExclusive = lock_.HoldsExclusive();
    Error lockErr = pidFile_.Valid() ? lock_.Lock(LOCK_SH) : SysError("open", path_, ENOENT);
    // A file that is missing, or that has gone from its path since it was
    // opened by a command that creates nothing, records nothing.
    if (lockErr && (!create_ || !pidFile_.Valid()) && lockErr.SysErrno() == ENOENT) {
      return {{}, Errorf("failed reading from the pid file '%s': %w", path_, ErrEOF())};
    }
    if (Error err = lockErr) {
      if (unreadable) *unreadable = true;
      return {{}, Errorf("failed to acquire read lock on the pid file '%s': %w", path_, err)};
    }
    auto [record, err] = readRecorded(unreadable);
    if (err) return {{}, err};
    if (scope) *scope = scopeOf(pidFile_.Get(), record);
    if (underExclusive) return {record, Error()};
    return {record, lock_.Unlock()};
  }

  // What the file records, read under a lock the caller holds.
  Result<PidRecord> readRecorded(bool* unreadable = nullptr) {
    identityPresent_ = false;
    auto [line, readErr] = readFirstLine(pidFile_.Get(), path_);
    if (readErr && unreadable && !readErr.Is(ErrEOF())) *unreadable = true;
    if (readErr) return {{}, Errorf("failed reading from the pid file '%s': %w", path_, readErr)};
    auto [pid, parseErr] = ParseInt64(line);
    if (parseErr) return {{}, Errorf("failed parsing pid file '%s': %w", path_, parseErr)};
    if (pid <= 0) return {{}, Errorf("pid file '%s' contains an invalid pid: %d", path_, pid)};
    return {PidRecord{pid, readIdentity(pidFile_.Get(), pid, &identityPresent_)}, Error()};
  }

  // Which attributes a truncation may find to remove: any, or (after a read
  // that found no identity) only root's seal, which a read does not look at.
  enum class attributes { kAny, kSealOnly };

  Error truncate(attributes which) {
    if (::ftruncate(pidFile_.Get(), 0) != 0) {
      return Errorf("failed to truncate the pid file '%s': %w", path_,
                    SysError("truncate", path_, errno));
    }
    // An empty file records nothing, so no identity either; where the
    // file system keeps none there is nothing to remove. Removing is a
    // write of the file system's: it is made only for an attribute there.
    if (which == attributes::kAny) (void)::fremovexattr(pidFile_.Get(), kIdentityAttribute);
    if (safepath::RunsAsRoot() && hasAttribute(pidFile_.Get(), kSealAttribute)) {
      (void)::fremovexattr(pidFile_.Get(), kSealAttribute);
    }
    return {};
  }

  Error release() {
    if (Error err = lock_.Unlock()) {
      return Errorf("failed to release the lock on the pid file '%s': %w", path_, err);
    }
    return {};
  }

  const std::string path_;
  const ServerSite site_;
  UniqueFd pidFile_;
  fileLock lock_;
  const bool create_;
  // Whether the last read found an identity attribute, valid or not.
  bool identityPresent_ = false;
};

}  // namespace

Result<std::unique_ptr<LockablePidFile>> OpenPidFile(const std::string& path, ServerSite site,
                                                     PidFileCreation creation) {
  const bool create = creation == PidFileCreation::kCreate;
  struct stat opened {};
  auto [fd, err] = safepath::OpenOwnFile(path, O_RDWR, 0600, opened);
  // A missing file records nothing; a command that may create it does so
  // when it first writes, so that one which refuses to start leaves the
  // record as it found it.
  if (err && err.SysErrno() == ENOENT) {
    return {std::make_unique<lockablePidFile>(path, UniqueFd(), std::move(site), create), {}};
  }
  if (err && !create) return {nullptr, Errorf("failed to open the pid file '%s': %w", path, err)};
  if (err) {
    auto made = createPidFile(path);
    if (made.error) return {nullptr, made.error};
    fd = std::move(made.value);
  } else if (Error foreign = refuseForeign(opened, path)) {
    return {nullptr, foreign};
  }
  return {std::make_unique<lockablePidFile>(path, std::move(fd), std::move(site), create), {}};
}

}  // namespace launcher::process
