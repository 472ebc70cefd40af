#include "process/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <mutex>
#include <string_view>

#include "sys/fd.h"
#include "sys/path.h"
#include "sys/safe_path.h"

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
  explicit fileLock(std::string path) : path_(std::move(path)) {}

  // `operation` is LOCK_SH or LOCK_EX; waits as long as it takes.
  Error Lock(int operation) {
    std::lock_guard<std::mutex> guard(mu_);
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

  bool HoldsExclusive() {
    std::lock_guard<std::mutex> guard(mu_);
    return exclusive_;
  }

  Error Unlock() {
    std::lock_guard<std::mutex> guard(mu_);
    if ((!shared_ && !exclusive_) || !fd_.Valid()) return {};
    if (int err = flockRetrying(fd_.Get(), LOCK_UN)) return SysError("flock", path_, err);
    shared_ = exclusive_ = false;
    fd_.Reset();
    return {};
  }

 private:
  Error open(int access) {
    auto [fd, err] = safepath::OpenFile(path_, access | O_CREAT, 0600);
    if (err) return err;
    fd_ = std::move(fd);
    return {};
  }

  const std::string path_;
  UniqueFd fd_;
  bool exclusive_ = false;
  bool shared_ = false;
  std::mutex mu_;
};

Error syntaxError(std::string_view text) {
  return Error::New("parsing " + Quote(text) + ": invalid syntax");
}

Error rangeError(std::string_view text) {
  return Error::New("parsing " + Quote(text) + ": value out of range");
}

// A decimal 64-bit signed integer with an optional sign and nothing else;
// the reasons name the whole text as the standard number parsers do.
Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, syntaxError(text)};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, syntaxError(text)};
    auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (kMax - digit) / 10) return {0, rangeError(text)};
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return {0, rangeError(text)};
    return {static_cast<int64_t>(0 - magnitude), {}};
  }
  if (magnitude >= kLimit) return {0, rangeError(text)};
  return {static_cast<int64_t>(magnitude), {}};
}

// The first line of the file from its current position, without its
// newline and a carriage return right before it.
Result<std::string> readFirstLine(int fd, const std::string& path) {
  std::string buffer(kReadBufferSize, '\0');
  size_t filled = 0;
  size_t newline = std::string::npos;
  while (filled < buffer.size() && newline == std::string::npos) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", SysError("read", path, errno)};
    }
    if (n == 0) break;
    size_t end = filled + static_cast<size_t>(n);
    newline = std::string_view(buffer.data(), end).find('\n', filled);
    filled = end;
  }
  if (filled == 0) return {"", ErrEOF()};
  if (newline == std::string::npos) {
    buffer.resize(filled);
    return {buffer, {}};
  }
  buffer.resize(newline);
  if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
  return {buffer, {}};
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

// The process state letter of /proc/PID/stat; the command name before it
// is in parentheses and may itself contain ")" and blanks.
char processState(pid_t pid) {
  std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(statPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return '\0';
  std::string content;
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  size_t commEnd = content.rfind(')');
  if (commEnd == std::string::npos || commEnd + 2 >= content.size()) return '\0';
  return content[commEnd + 2];
}

// A process that has exited but is not yet reaped still takes signal 0,
// yet it runs no longer.
bool isZombie(pid_t pid) { return processState(pid) == 'Z'; }

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool pidfdSignalZero(int pidfd) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#else
  (void)pidfd;
  return false;
#endif
}

bool processRunning(int64_t pid) {
  // A larger value would be truncated into some other process's pid.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  auto id = static_cast<pid_t>(pid);
  UniqueFd pidfd(openPidfd(id));
  if (pidfd.Valid()) {
    // The handle pins the process: should the pid be reaped and reused
    // while its state is read, the signal through the handle fails.
    if (isZombie(id)) return false;
    return pidfdSignalZero(pidfd.Get());
  }
  if (::kill(id, 0) != 0) return false;
  return !isZombie(id);
}

class lockablePidFile final : public LockablePidFile {
 public:
  lockablePidFile(const std::string& path, UniqueFd pidFile)
      : path_(path), pidFile_(std::move(pidFile)), lock_(path) {}

  Error AcquireLock() override {
    if (Error err = lock_.Lock(LOCK_EX)) {
      return Errorf("failed to acquire write lock on the pid file '%s': %w", path_, err);
    }
    return {};
  }

  bool Alive() override {
    auto [pid, err] = ReadPid();
    return !err && processRunning(pid);
  }

  Error ClearPid() override {
    if (Error err = lock_.Lock(LOCK_EX)) {
      return Errorf("failed to acquire write lock on the pid file '%s': %w", path_, err);
    }
    if (Error err = truncate()) return err;
    return release();
  }

  Result<int64_t> ReadPid() override {
    // Under the exclusive lock of AcquireLock the read needs no lock of its
    // own, and must not end that one before the WritePid it is kept for.
    const bool underExclusive = lock_.HoldsExclusive();
    if (Error err = lock_.Lock(LOCK_SH)) {
      return {0, Errorf("failed to acquire read lock on the pid file '%s': %w", path_, err)};
    }
    auto [pid, err] = readRecorded();
    if (err) return {0, err};
    if (underExclusive) return {pid, Error()};
    return {pid, lock_.Unlock()};
  }

  Error ReleaseLock() override { return release(); }

  Error WritePid(int64_t pid) override {
    if (Error err = lock_.Lock(LOCK_EX)) {
      return Errorf("failed to acquire write lock on the pid file '%s': %w", path_, err);
    }
    if (Error err = truncate()) return err;
    if (Error err = writeAllAt(pidFile_.Get(), std::to_string(pid) + "\n", path_)) {
      return Errorf("failed to write to the pid file '%s': %w", path_, err);
    }
    if (::fsync(pidFile_.Get()) != 0) {
      return Errorf("failed to sync the pid file '%s': %w", path_, SysError("sync", path_, errno));
    }
    return release();
  }

 private:
  // The pid the file records, read under a lock the caller holds.
  Result<int64_t> readRecorded() {
    if (Error err = rewind()) return {0, err};
    auto [line, readErr] = readFirstLine(pidFile_.Get(), path_);
    if (readErr) return {0, Errorf("failed reading from the pid file '%s': %w", path_, readErr)};
    auto [pid, parseErr] = parseInt64(line);
    if (parseErr) return {0, Errorf("failed parsing pid file '%s': %w", path_, parseErr)};
    if (pid <= 0) return {0, Errorf("pid file '%s' contains an invalid pid: %d", path_, pid)};
    return {pid, Error()};
  }

  Error rewind() {
    if (::lseek(pidFile_.Get(), 0, SEEK_SET) < 0) {
      return Errorf("failed to seek to the beginning of the pid file '%s': %w", path_,
                    SysError("seek", path_, errno));
    }
    return {};
  }

  Error truncate() {
    if (Error err = rewind()) return err;
    if (::ftruncate(pidFile_.Get(), 0) != 0) {
      return Errorf("failed to truncate the pid file '%s': %w", path_,
                    SysError("truncate", path_, errno));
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
  UniqueFd pidFile_;
  fileLock lock_;
};

}  // namespace

Result<std::unique_ptr<LockablePidFile>> New(const std::string& path) {
  if (Error err = safepath::MakeDirs(path::Dir(path), 0700); err && err.SysErrno() != EEXIST) {
    return {nullptr, Errorf("failed to create directories for the pid file '%s': %w", path, err)};
  }
  auto [fd, err] = safepath::OpenFile(path, O_RDWR | O_CREAT, 0600);
  if (err) return {nullptr, Errorf("failed to open the pid file '%s': %w", path, err)};
  return {std::make_unique<lockablePidFile>(path, std::move(fd)), {}};
}

}  // namespace launcher::process
