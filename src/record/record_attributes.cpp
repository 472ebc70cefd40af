// SPDX-License-Identifier: Apache-2.0
#include "record/record_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "text/decimal.h"

namespace launcher::process {
namespace {

// An extended attribute of the file, none where it is missing or empty;
// an identity's text is far shorter than the room given.
std::optional<std::string> readAttribute(int fd, const char* name) {
  char value[256];
  ssize_t n = ::fgetxattr(fd, name, value, sizeof value);
  if (n <= 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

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

}  // namespace

std::optional<ProcessIdentity> ReadIdentity(int fd, int64_t pid, bool* present) {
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

std::optional<ProcessIdentity> WriteIdentity(int fd, int64_t pid, bool sealed) {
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

std::optional<ProcessIdentity> ReadSeal(int fd, const PidRecord& record) {
  if (!record.Identity) return std::nullopt;
  std::optional<std::string> value = readAttribute(fd, kSealAttribute);
  if (!value) return std::nullopt;
  std::optional<ProcessIdentity> sealed = ParseIdentity(*value, record.Pid);
  if (!sealed || *sealed != *record.Identity) return std::nullopt;
  return sealed;
}

bool HasAttribute(int fd, const char* name) { return ::fgetxattr(fd, name, nullptr, 0) >= 0; }

void WriteSeal(int fd, int64_t pid, const std::optional<ProcessIdentity>& identity) {
  if (identity) {
    std::string value = FormatIdentity(pid, *identity);
    if (::fsetxattr(fd, kSealAttribute, value.data(), value.size(), 0) == 0) return;
  }
  (void)::fremovexattr(fd, kSealAttribute);
}

}  // namespace launcher::process
