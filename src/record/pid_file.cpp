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

#include "record/file_lock.h"
#include "record/record_attributes.h"
#include "record/root_trust.h"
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

// Opens the pid file, creating it and its directories where missing. Its
// directories are there nearly always, and an open that succeeds proves it;
// any failure is told as the directories' creation and the open tell it.
Result<UniqueFd> createPidFile(const std::string& path) {
  // As root, only root's links lead to it.
  const safepath::LinkPolicy policy = safepath::LinkPolicy::ForThisProcess();
  struct stat opened {};
  auto [fd, err] = safepath::OpenOwnFile(path, O_RDWR | O_CREAT, 0600, opened, policy);
  if (err) {
    if (Error dirErr = safepath::MakeDirs(path::Dir(path), 0700, policy);
        dirErr && dirErr.SysErrno() != EEXIST) {
      return {UniqueFd(),
              Errorf("failed to create directories for the pid file '%s': %w", path, dirErr)};
    }
    auto retried = safepath::OpenOwnFile(path, O_RDWR | O_CREAT, 0600, opened, policy);
    if (retried.error) {
      return {UniqueFd(), Errorf("failed to open the pid file '%s': %w", path, retried.error)};
    }
    fd = std::move(retried.value);
  }
  if (Error foreign = RefusePidFileOf(opened, path)) return {UniqueFd(), foreign};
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
    RecordScope scope;
    bool unreadable = false;
    auto [record, err] = readRecord(&scope, &unreadable);
    // A record that holds no pid names nothing; one that could not be read
    // says nothing either way.
    if (err) return {std::nullopt, unreadable ? err : Error()};
    auto [handle, openErr] = OpenRecorded(record, scope, site_, path_);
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
    const bool sealed = SealsRecord(pidFile_.Get());
    std::optional<ProcessIdentity> identity = WriteIdentity(pidFile_.Get(), pid, sealed);
    if (sealed) WriteSeal(pidFile_.Get(), pid, identity);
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
  Result<PidRecord> readRecord(RecordScope* scope, bool* unreadable) {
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
    if (scope) *scope = ScopeOf(pidFile_.Get(), record);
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
    return {PidRecord{pid, ReadIdentity(pidFile_.Get(), pid, &identityPresent_)}, Error()};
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
    if (safepath::RunsAsRoot() && HasAttribute(pidFile_.Get(), kSealAttribute)) {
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
  FileLock lock_;
  const bool create_;
  // Whether the last read found an identity attribute, valid or not.
  bool identityPresent_ = false;
};

}  // namespace

Result<std::unique_ptr<LockablePidFile>> OpenPidFile(const std::string& path, ServerSite site,
                                                     PidFileCreation creation) {
  const bool create = creation == PidFileCreation::kCreate;
  struct stat opened {};
  auto [fd, err] = safepath::OpenOwnFile(path, O_RDWR, 0600, opened, safepath::LinkPolicy::ForThisProcess());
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
  } else if (Error foreign = RefusePidFileOf(opened, path)) {
    return {nullptr, foreign};
  }
  return {std::make_unique<lockablePidFile>(path, std::move(fd), std::move(site), create), {}};
}

}  // namespace launcher::process
