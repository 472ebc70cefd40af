// SPDX-License-Identifier: Apache-2.0
#include "sys/denied_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "sys/fd.h"
#include "text/path.h"

namespace launcher::safepath {
namespace {

// The static launcher has no name service: /etc/passwd is read by hand, on
// an error's way out only. Its lines read NAME:PASSWORD:UID:...
std::string passwdName(uid_t uid) {
  UniqueFd fd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  const std::string wanted = std::to_string(uid);
  std::string_view rest(content);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    size_t nameEnd = line.find(':');
    if (nameEnd == std::string_view::npos || nameEnd == 0) continue;
    size_t uidStart = line.find(':', nameEnd + 1);
    if (uidStart == std::string_view::npos) continue;
    ++uidStart;
    size_t uidEnd = line.find(':', uidStart);
    if (line.substr(uidStart, uidEnd - uidStart) == wanted) {
      return std::string(line.substr(0, nameEnd));
    }
  }
  return {};
}

std::string ownerAndMode(const struct stat& st) {
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owned by " + UserName(st.st_uid) + ", mode " + mode;
}

}  // namespace

std::string UserName(uid_t uid) {
  std::string name = passwdName(uid);
  return name.empty() ? "uid " + std::to_string(uid) : name;
}

Error ExplainDenied(const Error& err, const std::string& path) {
  if (err.SysErrno() != EACCES || path.empty()) return err;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return Error::Sys(err.Text() + " (" + ownerAndMode(st) + ")", EACCES);
  }
  // The file cannot be looked at, or is not there to be made: the nearest
  // directory that can be looked at is the one that refuses the search or
  // the creation.
  std::string dir = path;
  for (int depth = 0; depth < 256; ++depth) {
    std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
    if (::stat(dir.c_str(), &st) == 0) {
      return Error::Sys(err.Text() + " (its directory " + dir + " is " + ownerAndMode(st) + ")",
                        EACCES);
    }
    if (errno != EACCES && errno != ENOENT) break;
  }
  return err;
}

}  // namespace launcher::safepath
