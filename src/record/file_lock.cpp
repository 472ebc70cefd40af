// SPDX-License-Identifier: Apache-2.0
#include "record/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/refused_call.h"
#include "sys/safe_path.h"

namespace launcher::process {
namespace {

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

}  // namespace

Error FileLock::Lock(int operation) {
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

bool FileLock::Prepare() {
  if (!fd_.Valid()) (void)open(O_RDONLY);
  return fd_.Valid();
}

Error FileLock::Unlock() {
  if ((!shared_ && !exclusive_) || !fd_.Valid()) return {};
  shared_ = exclusive_ = false;
  // A close refused as a whole (by a system-call filter) leaves the
  // descriptor open, and the lock with it: LOCK_UN ends it then.
  const int fd = fd_.Release();
  if (::close(fd) != 0 && errno != EINTR && CallRefused(errno)) (void)flockRetrying(fd, LOCK_UN);
  return {};
}

Error FileLock::open(int access) {
  if (pidFile_.Valid()) {
    const std::string own = "/proc/self/fd/" + std::to_string(pidFile_.Get());
    UniqueFd reopened(::open(own.c_str(), access | O_CLOEXEC | O_NOCTTY));
    if (!reopened.Valid() && errno == EMFILE) return SysError("open", path_, errno);
    struct stat opened {
    }, named{};
    if (reopened.Valid() && ::fstat(reopened.Get(), &opened) == 0 &&
        ::lstat(path_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      fd_ = std::move(reopened);
      return {};
    }
  }
  auto [fd, err] = safepath::OpenOwnFile(path_, access | (create_ ? O_CREAT : 0), 0600,
                                        safepath::LinkPolicy::ForThisProcess());
  if (err) return err;
  fd_ = std::move(fd);
  return {};
}

}  // namespace launcher::process
