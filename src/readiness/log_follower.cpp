// SPDX-License-Identifier: Apache-2.0
#include "readiness/log_follower.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "sys/safe_path.h"
#include "text/path.h"

namespace launcher::process {
namespace {

// The path that reopens, or watches, what descriptor `fd` holds, without
// a walk along any name.
std::string ownDescriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Closes every descriptor but `keep` and `other`, or none: false then.
bool closeAllBut(int keep, int other) {
  int low = std::min(keep, other);
  int high = std::max(keep, other);
  auto closeRange = [](int first, int last) {
    return first > last || ::syscall(SYS_close_range, first, last, 0) == 0;
  };
  return closeRange(0, low - 1) && closeRange(low + 1, high - 1) && closeRange(high + 1, INT32_MAX);
}

// The kernel's release of an inotify instance waits until every watch that
// was freed on the machine just before is gone (a grace period of
// read-copy-update, up to tens of milliseconds on a busy machine), and an
// exit waits for the release of what the process holds. A child that holds
// the instance too, until this process's end of `pipe` closes, takes that
// wait instead, so that the launcher ends as soon as the line is seen. A
// child that cannot be had changes nothing but the time.
UniqueFd shareRelease(int instance) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  pid_t holder = ::fork();
  if (holder < 0) return UniqueFd();
  if (holder == 0) {
    // Nothing else of the launcher's stays with it: not the pid file's lock.
    if (closeAllBut(instance, read.Get())) {
      char byte;
      while (::read(read.Get(), &byte, 1) != 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  return write;
}

constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ONLYDIR;
constexpr uint32_t kFileEvents = IN_MODIFY;

}  // namespace

LogFollower::LogFollower(std::string path, std::string text)
    : path_(std::move(path)), name_(path::Base(path_)), text_(std::move(text)) {
  auto [dir, err] = safepath::OpenDir(path::Dir(path_), safepath::LinkPolicy::ForThisProcess());
  if (err) {
    problem_ = err;
    return;
  }
  if (::fstat(dir.Get(), &dirStatus_) != 0) {
    problem_ = SysError("stat", path::Dir(path_), errno);
    return;
  }
  dir_ = std::move(dir);
  watch();
  if (!openCurrent()) return;
  struct stat st {};
  if (::fstat(fd_.Get(), &st) == 0) offset_ = st.st_size;
}

void LogFollower::watch() {
  changes_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!changes_.Valid()) return;
  if (::inotify_add_watch(changes_.Get(), ownDescriptor(dir_.Get()).c_str(), kDirEvents) < 0) {
    changes_.Reset();
    return;
  }
  releaseHolder_ = shareRelease(changes_.Get());
}

bool LogFollower::openCurrent() {
  // A descriptor that opens nothing comes first, so that what stands at
  // the name is known before any open: a FIFO's or a device's open acts.
  UniqueFd found(::openat(dir_.Get(), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found.Valid()) {
    // No log yet is no problem: the server has not written one.
    problem_ = errno == ENOENT ? Error() : SysError("open", path_, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(found.Get(), &st) != 0) {
    problem_ = SysError("stat", path_, errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    problem_ = Error::New("open " + path_ + ": is a symbolic link");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    problem_ = Error::New("open " + path_ + ": not a regular file");
    return false;
  }
  // What root writes its log into and nothing else: a second link may lead
  // to any file of root's, and a third user's file is not this tree's.
  if (safepath::RunsAsRoot()) {
    if (st.st_nlink != 1) {
      problem_ =
          Errorf("refusing %q as root: it has %d links", path_, static_cast<int64_t>(st.st_nlink));
      return false;
    }
    if (st.st_uid != 0 && st.st_uid != dirStatus_.st_uid) {
      problem_ =
          Errorf("refusing %q as root: it belongs to user %d, and its directory to user %d", path_,
                 static_cast<int64_t>(st.st_uid), static_cast<int64_t>(dirStatus_.st_uid));
      return false;
    }
  }
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(::open(ownDescriptor(found.Get()).c_str(), kFlags));
  // Without /proc, the name is opened once more, and the file kept only
  // when it is the one looked at.
  if (!fd.Valid() && errno == ENOENT)
    fd.Reset(::openat(dir_.Get(), name_.c_str(), kFlags | O_NOFOLLOW));
  if (!fd.Valid()) {
    problem_ = SysError("open", path_, errno);
    return false;
  }
  struct stat opened {};
  if (::fstat(fd.Get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    problem_ = Error::New("open " + path_ + ": replaced while it was opened");
    return false;
  }
  if (changes_.Valid()) {
    if (fileWatch_ >= 0) (void)::inotify_rm_watch(changes_.Get(), fileWatch_);
    fileWatch_ = ::inotify_add_watch(changes_.Get(), ownDescriptor(fd.Get()).c_str(), kFileEvents);
  }
  fd_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  carry_.clear();
  problem_ = Error();
  return true;
}

void LogFollower::read() {
  behind_ = false;
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) {
    problem_ = SysError("stat", path_, errno);
    return;
  }
  // Truncated in place (a copy-and-truncate rotation): what follows starts
  // at its beginning.
  if (st.st_size < offset_) {
    offset_ = 0;
    carry_.clear();
  }
  char chunk[65536];
  off_t left = kLookBytes;
  while (!seen_) {
    if (left == 0) {
      behind_ = true;
      return;
    }
    size_t want = static_cast<size_t>(std::min<off_t>(left, sizeof chunk));
    ssize_t n = ::pread(fd_.Get(), chunk, want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem_ = SysError("read", path_, errno);
    if (n <= 0) return;
    offset_ += n;
    left -= n;
    std::string_view rest(chunk, static_cast<size_t>(n));
    while (!rest.empty()) {
      size_t newline = rest.find('\n');
      std::string_view piece = rest.substr(0, newline);
      carry_.append(piece);
      if (carry_.find(text_) != std::string::npos) {
        seen_ = true;
        return;
      }
      if (newline == std::string_view::npos) {
        // Only the tail can still begin a match that the next read ends.
        if (carry_.size() >= text_.size()) carry_.erase(0, carry_.size() - (text_.size() - 1));
        break;
      }
      carry_.clear();
      rest.remove_prefix(newline + 1);
    }
  }
}

bool LogFollower::Seen() {
  if (seen_) return true;
  if (fd_.Valid()) read();
  // What the server wrote before a rotation is read to its end first.
  if (seen_ || behind_ || !dir_.Valid()) return seen_;
  // A new file under the log's name (a rotation that renames the log, or a
  // log created since the mark): everything in it is new. Only a look at
  // the name, which opens nothing.
  struct stat st {};
  if (::fstatat(dir_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!fd_.Valid() || st.st_dev != dev_ || st.st_ino != ino_)) {
    if (openCurrent()) read();
  }
  return seen_;
}

void LogFollower::Drain() {
  if (!changes_.Valid()) return;
  alignas(inotify_event) char events[4096];
  while (::read(changes_.Get(), events, sizeof events) > 0) {
  }
}

}  // namespace launcher::process
