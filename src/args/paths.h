// SPDX-License-Identifier: Apache-2.0
// Picking one path out of an ordered candidate list: only the first
// non-empty candidate is examined.
#pragma once

#include <memory>
#include <string>

#include "directory/file_system.h"
#include "directory/path_checks.h"
#include "error.h"

namespace launcher {

Result<std::string> Resolve(const FileSystem& fs, PathCheck check, const StringList& candidates);
Result<std::string> ResolveFile(const FileSystem& fs, const StringList& candidates);
Result<std::string> ResolvePath(const FileSystem& fs, const StringList& candidates);
// ResolveFile, then the chosen file read as a line list.
Result<StringList> ResolvePathAndReadFile(const FileSystem& fs, const StringList& candidates);

// A file that ResolveFile would choose, opened for reading in the same
// step, for a caller who reads it next: the open and its look at the file
// stand in for ResolveFile's look. Fails as ResolveFile fails. A file that
// ResolveFile would take but that cannot be opened comes with no file and
// the open's error, which a reader then meets as its own.
struct FoundFile {
  std::string Path;
  std::unique_ptr<ReadableFile> File;
  Error OpenError;
};
Result<FoundFile> ResolveAndOpenFile(const FileSystem& fs, const StringList& candidates);

// The file system of `fs` in which the found file's path opens as the file
// already opened (once; its open error where it had one), so that the
// readers that take a file system and a path read it.
class FoundFileSystem final : public FileSystem {
 public:
  FoundFileSystem(const FileSystem& fs, FoundFile& found) : fs_(fs), found_(found) {}
  Result<FileStatus> Stat(const std::string& path) const override { return fs_.Stat(path); }
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) const override;
  Error MkdirAll(const std::string& path, unsigned mode) const override {
    return fs_.MkdirAll(path, mode);
  }

 private:
  const FileSystem& fs_;
  FoundFile& found_;
};

}  // namespace launcher
