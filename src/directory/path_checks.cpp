// SPDX-License-Identifier: Apache-2.0
#include "directory/path_checks.h"

#include <cerrno>

#include "sys/working_dir.h"
#include "text/path.h"

namespace launcher {

namespace {

constexpr unsigned kAnyWrite = 0222;
constexpr unsigned kOwnerExec = 0100;
constexpr unsigned kCreatedDirMode = 0700;

bool hasWriteBit(const Result<FileStatus>& status) {
  return !status.error && (status.value.Perm & kAnyWrite) != 0;
}

// path::Abs but for two things a check needs: an absolute path is looked at
// as given, so that a ".." after a link goes where the kernel takes it, and
// a check still has a path to look at when the working directory is gone.
std::string absFile(const std::string& path) {
  if (path::IsAbs(path)) return path;
  auto [absolute, err] = path::Abs(path);
  if (err) return path::Join({"/", path});
  return absolute;
}

const Error& permissionDenied();

// The fixed reason for a path without a write bit, or for one whose look
// failed otherwise; where the look was refused, with the file system's
// account of whose file or directory refused it ("stat PATH: " left out).
Error notWritable(const Result<FileStatus>& status, const std::string& absolute) {
  if (!status.error || status.error.SysErrno() != EACCES) return permissionDenied();
  const std::string prefix = "stat " + absolute + ": ";
  const std::string& text = status.error.Text();
  if (!text.starts_with(prefix)) return permissionDenied();
  std::string reason = text.substr(prefix.size());
  if (reason == permissionDenied().Text()) return permissionDenied();
  return Error::Sys(std::move(reason), EACCES);
}

}  // namespace

const Error& ErrNotAFile() {
  static const Error kErr = Error::New("not a file");
  return kErr;
}

const Error& ErrNotADirectory() {
  static const Error kErr = Error::New("not a directory");
  return kErr;
}

const Error& ErrPermission() { return permissionDenied(); }

namespace {
const Error& permissionDenied() {
  // Keeps EACCES so that it reads as the system's own permission error.
  static const Error kErr = Error::Sys("permission denied", EACCES);
  return kErr;
}
}  // namespace

bool IsExecOwner(unsigned mode) { return (mode & kOwnerExec) != 0; }

Error FileExists(const FileSystem& fs, const std::string& path) {
  auto [status, err] = fs.Stat(absFile(path));
  if (err) return IsNotExist(err) ? err : ErrNotAFile();
  if (status.IsDir) return ErrNotAFile();
  return Error();
}

Error DirExists(const FileSystem& fs, const std::string& path) {
  auto [status, err] = fs.Stat(absFile(path));
  if (err) return IsNotExist(err) ? err : ErrNotADirectory();
  if (!status.IsDir) return ErrNotADirectory();
  return Error();
}

Error EnsureWritable(const FileSystem& fs, const std::string& path) {
  const std::string absolute = absFile(path);
  Result<FileStatus> status = fs.Stat(absolute);
  if (status.error && IsNotExist(status.error)) {
    // The parent of the path as given: a relative path keeps resolving
    // against the working directory inside MkdirAll.
    std::string parent = path::Dir(path);
    // Usually the parent is there already, and one look at it answers what
    // creating it and then checking it would.
    Result<FileStatus> parentStatus = fs.Stat(absFile(parent));
    if (!parentStatus.error && parentStatus.value.IsDir) {
      return hasWriteBit(parentStatus) ? Error() : ErrPermission();
    }
    Error err = fs.MkdirAll(parent, kCreatedDirMode);
    if (err && !IsAlreadyExists(err)) return err;
    return Writable(fs, parent);
  }
  if (hasWriteBit(status)) return Error();
  return notWritable(status, absolute);
}

Error CheckWritable(const FileSystem& fs, const std::string& path) {
  const std::string absolute = absFile(path);
  Result<FileStatus> status = fs.Stat(absolute);
  if (!status.error || !IsNotExist(status.error)) {
    return hasWriteBit(status) ? Error() : notWritable(status, absolute);
  }
  // The parent is judged as EnsureWritable judges it; missing, it is the
  // nearest existing ancestor that decides, and the error is the one the
  // creation of the first missing directory below it would have met.
  std::string parent = path::Dir(path);
  Result<FileStatus> parentStatus = fs.Stat(absFile(parent));
  if (!parentStatus.error && parentStatus.value.IsDir) {
    return hasWriteBit(parentStatus) ? Error() : ErrPermission();
  }
  std::string missing = parent;
  while (parentStatus.error && IsNotExist(parentStatus.error)) {
    std::string up = path::Dir(missing);
    // Only a filesystem without a root gets here.
    if (up == missing) return ErrPermission();
    parent = std::move(up);
    parentStatus = fs.Stat(absFile(parent));
    if (parentStatus.error && IsNotExist(parentStatus.error)) missing = parent;
  }
  if (parentStatus.error) return notWritable(parentStatus, absFile(parent));
  if (!parentStatus.value.IsDir) return SysError("mkdir", parent, ENOTDIR);
  return hasWriteBit(parentStatus) ? Error() : SysError("mkdir", missing, EACCES);
}

Error Writable(const FileSystem& fs, const std::string& path) {
  const std::string absolute = absFile(path);
  Result<FileStatus> status = fs.Stat(absolute);
  if (status.error && IsNotExist(status.error)) {
    std::string parent = path::Dir(path);
    // The walk stops at the root; only a filesystem without one gets here.
    if (parent == path) return ErrPermission();
    return Writable(fs, parent);
  }
  if (hasWriteBit(status)) return Error();
  return notWritable(status, absolute);
}

Error VerifyJvmInstallation(const FileSystem& fs, const std::string& dir) {
  if (Error err = DirExists(fs, dir)) return err;
  auto [status, err] = fs.Stat(path::Join({dir, "bin/java"}));
  if (err) return IsNotExist(err) ? err : ErrNotAFile();
  if (!status.IsRegular) return ErrNotAFile();
  if (!IsExecOwner(status.Perm)) return ErrPermission();
  return Error();
}

}  // namespace launcher
