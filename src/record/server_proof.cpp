// SPDX-License-Identifier: Apache-2.0
#include "record/server_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "record/process_handle.h"
#include "sys/proc_file.h"

namespace launcher::process {
namespace {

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
  std::string text;
  if (Error err = ReadProcFile(proc + "/status", text, ProcRead::kSmallFile)) return {false, err};
  std::optional<bool> only = StatusRunsOnlyAs(text, uid);
  if (!only) return {false, Error::New(Format("%s/status shows no user ids", proc))};
  if (!*only) return {false, Error()};
  struct stat data {};
  // A data directory that does not exist holds no server.
  if (::stat(site.DataDir.c_str(), &data) != 0) return {false, Error()};
  struct stat cwd {};
  if (::stat((proc + "/cwd").c_str(), &cwd) != 0) {
    return {false, SysError("stat", proc + "/cwd", errno)};
  }
  if (cwd.st_dev != data.st_dev || cwd.st_ino != data.st_ino) return {false, Error()};
  if (Error err = ReadProcFile(proc + "/cmdline", text)) return {false, err};
  return {holdsClassPath(text, site.ClassPath), Error()};
}

}  // namespace launcher::process
