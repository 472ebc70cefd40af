// SPDX-License-Identifier: Apache-2.0
#include "record/server_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "record/process_handle.h"
#include "sys/fd.h"

namespace launcher::process {
namespace {

Result<std::string> readWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {"", SysError("open", path, errno)};
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", SysError("read", path, errno)};
    }
    if (n == 0) return {content, Error()};
    content.append(chunk, static_cast<size_t>(n));
  }
}

bool holdsClassPath(std::string_view cmdline, const std::string& classPath) {
  bool afterCp = false;
  while (!cmdline.empty()) {
    size_t end = cmdline.find('\0');
    std::string_view arg = cmdline.substr(0, end);
    if (afterCp && arg == classPath) return true;
    afterCp = arg == "-cp";
    cmdline.remove_prefix(end == std::string_view::npos ? cmdline.size() : end + 1);
  }
  return false;
}

}  // namespace

Result<bool> ShowsServerOf(pid_t pid, uid_t uid, const ServerSite& site) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // Read once here for the reason it cannot be, should that be so.
  if (auto [status, err] = readWhole(proc + "/status"); err) return {false, err};
  std::optional<bool> only = RunsOnlyAs(pid, uid);
  if (!only) return {false, SysError("read", proc + "/status", EINVAL)};
  if (!*only) return {false, Error()};
  struct stat data {};
  // A data directory that does not exist holds no server.
  if (::stat(site.DataDir.c_str(), &data) != 0) return {false, Error()};
  struct stat cwd {};
  if (::stat((proc + "/cwd").c_str(), &cwd) != 0) {
    return {false, SysError("stat", proc + "/cwd", errno)};
  }
  if (cwd.st_dev != data.st_dev || cwd.st_ino != data.st_ino) return {false, Error()};
  auto [cmdline, err] = readWhole(proc + "/cmdline");
  if (err) return {false, err};
  return {holdsClassPath(cmdline, site.ClassPath), Error()};
}

}  // namespace launcher::process
