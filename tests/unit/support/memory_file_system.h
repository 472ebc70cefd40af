// SPDX-License-Identifier: Apache-2.0
// An in-memory FileSystem for unit tests: files, directories, symbolic
// links and permission bits, with the error texts of the real one.
#pragma once

#include <map>
#include <string>

#include "directory/file_system.h"

namespace launcher::testing {

class MemoryFileSystem : public FileSystem {
 public:
  // Parents are created as directories of mode 0755 where missing.
  MemoryFileSystem& File(const std::string& path, std::string content = "", unsigned perm = 0644);
  MemoryFileSystem& Dir(const std::string& path, unsigned perm = 0755);
  MemoryFileSystem& Link(const std::string& path, const std::string& target);
  // Neither a directory nor a regular file: a device, pipe or socket.
  MemoryFileSystem& Special(const std::string& path, unsigned perm = 0666);
  // Any read of the file fails with this errno.
  MemoryFileSystem& FailReads(const std::string& path, int errnum);

  bool Has(const std::string& path) const { return entries_.count(path) > 0; }
  bool IsDirectory(const std::string& path) const;
  unsigned PermOf(const std::string& path) const;

  Result<FileStatus> Stat(const std::string& path) const override;
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) const override;
  Error MkdirAll(const std::string& path, unsigned mode) const override;

 private:
  enum class Type { kFile, kDir, kLink, kSpecial };
  struct Entry {
    Type type = Type::kFile;
    unsigned perm = 0644;
    std::string content;  // file content or link target
    int readErrno = 0;
  };
  // Follows links; returns the canonical path of the entry, or an errno.
  Result<std::string> resolve(const std::string& path, int depth = 0) const;
  void ensureParents(const std::string& path);

  mutable std::map<std::string, Entry> entries_{{"/", Entry{Type::kDir, 0755, "", 0}}};
};

}  // namespace launcher::testing
