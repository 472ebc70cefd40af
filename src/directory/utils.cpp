#include "directory/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "directory/file_system.h"

namespace launcher {

namespace {

constexpr unsigned kMakeDirsMode = 0777;
constexpr mode_t kAppendFileMode = 0644;

}  // namespace

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error MakeDirs(const std::string& path) {
  Error err = OsFileSystem().MkdirAll(path, kMakeDirsMode);
  if (err && !IsAlreadyExists(err)) return err;
  return Error();
}

Result<UniqueFd> OpenAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kAppendFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {UniqueFd(), SysError("open", path, errno)};
  return {UniqueFd(fd), Error()};
}

Result<bool> SymlinkExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SysError("lstat", path, errno)};
  }
  if (S_ISLNK(st.st_mode)) return {true, Error()};
  return {false, Errorf("path %s exists and is not a symlink", path)};
}

Error CreateSymlink(const std::string& target, const std::string& link) {
  auto [exists, err] = SymlinkExists(link);
  if (err) return Errorf("failed to check if symlink exists: %w", err);
  if (exists && ::unlink(link.c_str()) != 0) {
    Error removeErr = SysError("remove", link, errno);
    return Errorf("failed to remove existing symlink: %w", removeErr);
  }
  // A target that has gone (an installation without secrets-plugin, say)
  // gets no link, and a stale one is not left pointing at nothing.
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return Error();
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    int errnum = errno;
    Error linkErr = Error::Sys("symlink " + target + " " + link + ": " + ErrnoText(errnum), errnum);
    return Errorf("failed to create symlink: %w", linkErr);
  }
  return Error();
}

}  // namespace launcher
