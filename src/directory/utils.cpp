// SPDX-License-Identifier: Apache-2.0
#include "directory/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "directory/file_system.h"
#include "record/root_trust.h"
#include "sys/safe_path.h"
#include "text/path.h"

namespace launcher {

namespace {

constexpr unsigned kMakeDirsMode = 0777;
constexpr mode_t kAppendFileMode = 0644;

Result<bool> symlinkExistsAt(int dirFd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SysError("lstat", path, errno)};
  }
  if (S_ISLNK(st.st_mode)) return {true, Error()};
  return {false, Errorf("path %s exists and is not a symlink", path)};
}

Error symlinkError(const std::string& target, const std::string& link, int errnum) {
  return Error::Sys("symlink " + target + " " + link + ": " + ErrnoText(errnum), errnum);
}

// The errors that the steps of CreateSymlink would give when the link's
// directory cannot be reached: a missing one fails the creation (unless the
// target has gone, which asks for no link), anything else the check.
Error linkDirFailure(const std::string& target, const std::string& link, const Error& err) {
  if (err.Is(safepath::ErrUntrustedLink()) || err.SysErrno() == 0) {
    return Errorf("failed to check if symlink exists: %w", err);
  }
  if (err.SysErrno() == ENOENT) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return Error();
    return Errorf("failed to create symlink: %w", symlinkError(target, link, ENOENT));
  }
  return Errorf("failed to check if symlink exists: %w", SysError("lstat", link, err.SysErrno()));
}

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
  auto [fd, err] = safepath::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, kAppendFileMode,
                                     safepath::LinkPolicy::ForThisProcess());
  if (err) return {UniqueFd(), err};
  if (Error foreign = process::RefuseForeignFile(fd.Get(), path)) {
    return {UniqueFd(), Errorf("refusing %q as root: %w; move it aside", path, foreign)};
  }
  return {std::move(fd), Error()};
}

Error CreateSymlink(const std::string& target, const std::string& link) {
  // Every step works in the link's directory as opened once, so that the
  // link lands where that directory was found, whatever is renamed meanwhile.
  auto [dir, dirErr] = safepath::OpenDir(path::Dir(link), safepath::LinkPolicy::ForThisProcess());
  if (dirErr) return linkDirFailure(target, link, dirErr);
  const std::string name = path::Base(link);
  auto [exists, err] = symlinkExistsAt(dir.Get(), name, link);
  if (err) return Errorf("failed to check if symlink exists: %w", err);
  if (exists && ::unlinkat(dir.Get(), name.c_str(), 0) != 0) {
    Error removeErr = SysError("remove", link, errno);
    return Errorf("failed to remove existing symlink: %w", removeErr);
  }
  // A target that has gone (an installation without secrets-plugin, say)
  // gets no link, and a stale one is not left pointing at nothing.
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return Error();
  while (::symlinkat(target.c_str(), dir.Get(), name.c_str()) != 0) {
    if (errno == EINTR) continue;
    return Errorf("failed to create symlink: %w", symlinkError(target, link, errno));
  }
  return Error();
}

}  // namespace launcher
