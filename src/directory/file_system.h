// SPDX-License-Identifier: Apache-2.0
// The filesystem interface through which the path checks and the
// configuration readers reach the disk, and its operating-system form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "error.h"

namespace launcher {

// What Stat reports about an entry, symbolic links followed.
struct FileStatus {
  bool IsDir = false;
  bool IsRegular = false;
  unsigned Perm = 0;  // the nine permission bits
};

// A stream of bytes. Read delivers up to `size` bytes; the end of input is
// the error ErrEOF(), possibly together with delivered bytes, after which
// the source has nothing more to give.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  // How many bytes the source expects to deliver in all, so that a reader
  // can take them in one request; 0 when it cannot tell.
  virtual size_t SizeHint() { return 0; }
};

class ReadableFile : public ByteSource {
 public:
  virtual Error Close() = 0;
};

// A file opened for reading, with what the look at the open file found.
struct OpenedFile {
  std::unique_ptr<ReadableFile> File;
  FileStatus Status;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // An empty path fails with the not-exist kind. Errors read "stat PATH: ...".
  virtual Result<FileStatus> Stat(const std::string& path) const = 0;
  // Opens an existing file read-only. Errors read "open PATH: ...".
  virtual Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) const = 0;
  // Opens the path read-only and looks at what it opened, where a look and
  // then an open would ask the system twice; a directory comes back
  // unopened, with its status. An error is the open's (or, where the file
  // system looks first, the look's): the caller's own checks decide what
  // it means. This form looks, then opens.
  virtual Result<OpenedFile> OpenWithStatus(const std::string& path) const;
  // Creates the directory and its missing ancestors; as root, following
  // root's links only. Errors read "mkdir PATH: ...".
  virtual Error MkdirAll(const std::string& path, unsigned mode) const = 0;
};

class OsFileSystem : public FileSystem {
 public:
  Result<FileStatus> Stat(const std::string& path) const override;
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) const override;
  Result<OpenedFile> OpenWithStatus(const std::string& path) const override;
  Error MkdirAll(const std::string& path, unsigned mode) const override;
};

// Failure kinds, judged by the system error number alone.
bool IsNotExist(const Error& err);       // ENOENT
bool IsAlreadyExists(const Error& err);  // EEXIST or ENOTEMPTY

}  // namespace launcher
