// SPDX-License-Identifier: Apache-2.0
#include "readiness/log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace launcher::process {

LogFollower::LogFollower(std::string path, std::string text)
    : path_(std::move(path)), text_(std::move(text)) {
  if (!openCurrent()) return;
  struct stat st {};
  if (::fstat(fd_.Get(), &st) == 0) offset_ = st.st_size;
}

bool LogFollower::openCurrent() {
  // Non-blocking: whatever stands at the path, the open must not wait.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fd_ = std::move(fd);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  carry_.clear();
  return true;
}

void LogFollower::drain() {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return;
  // Truncated in place (a copy-and-truncate rotation): what follows starts
  // at its beginning.
  if (st.st_size < offset_) {
    offset_ = 0;
    carry_.clear();
  }
  char chunk[65536];
  while (!seen_) {
    ssize_t n = ::pread(fd_.Get(), chunk, sizeof chunk, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset_ += n;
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
  if (fd_.Valid()) drain();
  if (seen_) return true;
  // A new file under the log's name (a rotation that renames the log, or a
  // log created since the mark): everything in it is new.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && (!fd_.Valid() || st.st_dev != dev_ || st.st_ino != ino_)) {
    if (openCurrent()) drain();
  }
  return seen_;
}

}  // namespace launcher::process
