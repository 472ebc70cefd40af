// SPDX-License-Identifier: Apache-2.0
#include "record/server_proof.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "record/process_handle.h"
#include "sys/dir.h"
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

// Calls `visit` with the pid and name of every process directory of the
// /proc open as `dir` (which it reads and takes), until `visit` says done.
template <typename Visit>
void forEachProcess(DIR* dir, Visit visit) {
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    pid_t pid = 0;
    bool digits = true;
    for (const char* c = name; *c != '\0' && digits; ++c) {
      digits = *c >= '0' && *c <= '9';
      pid = pid * 10 + (*c - '0');
    }
    if (digits && visit(pid, name)) return;
  }
}

}  // namespace

pid_t FindServerOf(const ServerSite& site, pid_t self) {
  if (!site.Known()) return 0;
  struct stat data {};
  // A data directory that does not exist holds no server.
  if (::stat(site.DataDir.c_str(), &data) != 0) return 0;
  const int opened = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return 0;
  UniqueDir dir(::fdopendir(opened));
  if (!dir) {
    (void)::close(opened);
    return 0;
  }
  const int procFd = ::dirfd(dir.get());
  pid_t found = 0;
  forEachProcess(dir.get(), [&](pid_t pid, const char* name) {
    if (pid == self) return false;
    std::string entry(name);
    // The working directory tells nearly every process apart in one call;
    // one that may not be looked at, or has no working directory left (it
    // has exited), is not seen.
    struct stat cwd {};
    if (::fstatat(procFd, (entry + "/cwd").c_str(), &cwd, 0) != 0) return false;
    if (cwd.st_dev != data.st_dev || cwd.st_ino != data.st_ino) return false;
    std::string cmdline;
    if (ReadProcFileOrErrno("/proc/" + entry + "/cmdline", cmdline, ProcRead::kToEnd) != 0 ||
        !holdsClassPath(cmdline, site.ClassPath)) {
      return false;
    }
    found = pid;
    return true;
  });
  return found;
}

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
