// SPDX-License-Identifier: Apache-2.0
#include "directory/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.h"
#include "sys/denied_access.h"
#include "sys/safe_path.h"

namespace launcher {

namespace {

class OsFile : public ReadableFile {
 public:
  OsFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // A file whose status was taken at its open: `st` answers SizeHint.
  OsFile(std::string path, UniqueFd fd, const struct stat& st) : OsFile(std::move(path), std::move(fd)) {
    statted_ = true;
    size_ = sizeOf(st);
  }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (!fd_.Valid()) return {0, SysError("read", path_, EBADF)};
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buffer, size);
      if (n > 0) {
        offset_ += static_cast<size_t>(n);
        // A regular file that gives less than asked once its known size is
        // reached is at its end: saying so spares the read that would
        // only confirm it.
        bool atEnd = size_ > 0 && offset_ >= size_ && static_cast<size_t>(n) < size;
        return {static_cast<size_t>(n), atEnd ? ErrEOF() : Error()};
      }
      // A zero-byte request is not the end of the file.
      if (n == 0) return {0, size == 0 ? Error() : ErrEOF()};
      if (errno != EINTR) return {0, SysError("read", path_, errno)};
    }
  }

  size_t SizeHint() override {
    if (!statted_ && fd_.Valid()) {
      statted_ = true;
      struct stat st;
      // Only a hint: without it the file is still read whole, in blocks.
      if (::fstat(fd_.Get(), &st) == 0) size_ = sizeOf(st);
    }
    return size_;
  }

  Error Close() override {
    if (!fd_.Valid()) return SysError("close", path_, EBADF);
    // The descriptor is gone after close whatever it reports, EINTR
    // included, so it is never closed a second time.
    if (::close(fd_.Release()) != 0) return SysError("close", path_, errno);
    return Error();
  }

 private:
  static size_t sizeOf(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  }

  std::string path_;
  UniqueFd fd_;
  bool statted_ = false;
  size_t size_ = 0;  // of a regular file, once SizeHint has looked; else 0
  size_t offset_ = 0;
};

FileStatus statusOf(const struct stat& st) {
  return FileStatus{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), st.st_mode & 0777u};
}

int openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<OpenedFile> FileSystem::OpenWithStatus(const std::string& path) const {
  auto [status, err] = Stat(path);
  if (err) return {{}, err};
  if (status.IsDir) return {OpenedFile{nullptr, status}, Error()};
  auto [file, openErr] = Open(path);
  if (openErr) return {{}, openErr};
  return {OpenedFile{std::move(file), status}, Error()};
}

Result<FileStatus> OsFileSystem::Stat(const std::string& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return {{}, safepath::ExplainDenied(SysError("stat", path, errno), path)};
  }
  return {statusOf(st), Error()};
}

Result<std::unique_ptr<ReadableFile>> OsFileSystem::Open(const std::string& path) const {
  int fd = openForReading(path);
  if (fd < 0) return {nullptr, safepath::ExplainDenied(SysError("open", path, errno), path)};
  return {std::make_unique<OsFile>(path, UniqueFd(fd)), Error()};
}

Result<OpenedFile> OsFileSystem::OpenWithStatus(const std::string& path) const {
  UniqueFd fd(openForReading(path));
  if (!fd.Valid()) return {{}, safepath::ExplainDenied(SysError("open", path, errno), path)};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {{}, SysError("stat", path, errno)};
  FileStatus status = statusOf(st);
  // A directory opens read-only too, but is no file to read.
  if (status.IsDir) return {OpenedFile{nullptr, status}, Error()};
  return {OpenedFile{std::make_unique<OsFile>(path, std::move(fd), st), status}, Error()};
}

Error OsFileSystem::MkdirAll(const std::string& path, unsigned mode) const {
  return safepath::MakeDirs(path, static_cast<mode_t>(mode), safepath::LinkPolicy::ForThisProcess());
}

bool IsNotExist(const Error& err) { return err.SysErrno() == ENOENT; }

bool IsAlreadyExists(const Error& err) {
  return err.SysErrno() == EEXIST || err.SysErrno() == ENOTEMPTY;
}

}  // namespace launcher
