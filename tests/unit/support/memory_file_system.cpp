// SPDX-License-Identifier: Apache-2.0
#include "support/memory_file_system.h"

#include <cerrno>
#include <cstring>

#include "text/path.h"

namespace launcher::testing {

namespace {

// Files, directories, links and special entries live in one map from path to entry, and lookups
// follow its links the way a kernel would. The builder methods store entries under the exact path
// given, while Stat, Open and MkdirAll first turn their path into the canonical key through
// resolve. That helper reports a bare errno, which its callers wrap with the operation and a path.
// Open hands out a reader with its own copy of the content, so later changes to the map do not
// reach it.
class MemoryFile : public ReadableFile {
 public:
  MemoryFile(std::string path, std::string content, int readErrno, bool isDir)
      : path_(std::move(path)),
        content_(std::move(content)),
        readErrno_(readErrno),
        isDir_(isDir) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (isDir_) return {0, SysError("read", path_, EISDIR)};
    if (readErrno_ != 0) return {0, SysError("read", path_, readErrno_)};
    // Ten bytes read through a 4-byte buffer arrive as 4, 4 and 2; only the next call reports the
    // end.
    if (pos_ >= content_.size()) return {0, ErrEOF()};
    size_t n = std::min(size, content_.size() - pos_);
    std::memcpy(buffer, content_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string path_;
  std::string content_;
  int readErrno_;
  bool isDir_;
  size_t pos_ = 0;
};

}  // namespace

void MemoryFileSystem::ensureParents(const std::string& p) {
  std::string dir = path::Dir(p);
  // The root is its own parent, which ends the recursion. An existing entry is kept whatever its
  // type.
  if (dir == p || entries_.count(dir)) return;
  ensureParents(dir);
  entries_[dir] = Entry{Type::kDir, 0755, "", 0};
}

MemoryFileSystem& MemoryFileSystem::File(const std::string& p, std::string content, unsigned perm) {
  ensureParents(p);
  entries_[p] = Entry{Type::kFile, perm, std::move(content), 0};
  return *this;
}

MemoryFileSystem& MemoryFileSystem::Dir(const std::string& p, unsigned perm) {
  ensureParents(p);
  entries_[p] = Entry{Type::kDir, perm, "", 0};
  return *this;
}

MemoryFileSystem& MemoryFileSystem::Link(const std::string& p, const std::string& target) {
  ensureParents(p);
  entries_[p] = Entry{Type::kLink, 0777, target, 0};
  return *this;
}

MemoryFileSystem& MemoryFileSystem::Special(const std::string& p, unsigned perm) {
  ensureParents(p);
  entries_[p] = Entry{Type::kSpecial, perm, "", 0};
  return *this;
}

MemoryFileSystem& MemoryFileSystem::FailReads(const std::string& p, int errnum) {
  // Set this after File, which replaces the whole entry and so resets the errno to 0. An unknown
  // path throws.
  entries_.at(p).readErrno = errnum;
  return *this;
}

bool MemoryFileSystem::IsDirectory(const std::string& p) const {
  // Looks at the entry itself: a link to a directory gives false here, though Stat follows it.
  auto it = entries_.find(p);
  return it != entries_.end() && it->second.type == Type::kDir;
}

unsigned MemoryFileSystem::PermOf(const std::string& p) const { return entries_.at(p).perm; }

Result<std::string> MemoryFileSystem::resolve(const std::string& p, int depth) const {
  // Depth counts nested links, so one that points to itself ends here with ELOOP.
  if (depth > 40) return {"", Error::Sys("", ELOOP)};
  if (p.empty()) return {"", Error::Sys("", ENOENT)};
  std::string clean = path::Clean(path::IsAbs(p) ? p : "/" + p);
  // Walk component by component so that links in the middle are followed
  // and a file in the middle gives ENOTDIR, as the kernel does.
  std::string current = "/";
  size_t i = 1;
  // For "/a/b" the parts are "a" (i becomes 3) and "b" (i becomes 5, past the size of 4). For "/"
  // the only part is empty and the root is returned.
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string part = clean.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    auto parent = entries_.find(current);
    if (parent->second.type != Type::kDir) return {"", Error::Sys("", ENOTDIR)};
    std::string next = path::Join({current, part});
    auto it = entries_.find(next);
    if (it == entries_.end()) return {"", Error::Sys("", ENOENT)};
    if (it->second.type == Type::kLink) {
      std::string target = it->second.content;
      if (!path::IsAbs(target)) target = path::Join({current, target});
      // The recursive result is already free of links, so current is always an existing key that
      // is not a link.
      auto [resolved, err] = resolve(target, depth + 1);
      if (err) return {"", err};
      next = resolved;
    }
    current = next;
  }
  return {current, Error()};
}

Result<FileStatus> MemoryFileSystem::Stat(const std::string& p) const {
  auto [real, err] = resolve(p);
  if (err) return {{}, SysError("stat", p, err.SysErrno())};
  const Entry& e = entries_.at(real);
  return {FileStatus{e.type == Type::kDir, e.type == Type::kFile, e.perm & 0777}, Error()};
}

Result<std::unique_ptr<ReadableFile>> MemoryFileSystem::Open(const std::string& p) const {
  auto [real, err] = resolve(p);
  if (err) return {nullptr, SysError("open", p, err.SysErrno())};
  const Entry& e = entries_.at(real);
  // One read bit of any class is enough; no user identity is modelled.
  if ((e.perm & 0444) == 0) return {nullptr, SysError("open", p, EACCES)};
  return {std::make_unique<MemoryFile>(p, e.content, e.readErrno, e.type == Type::kDir), Error()};
}

Error MemoryFileSystem::MkdirAll(const std::string& p, unsigned mode) const {
  auto [real, err] = resolve(p);
  if (!err) {
    if (entries_.at(real).type == Type::kDir) return Error();
    return SysError("mkdir", p, ENOTDIR);
  }
  std::string clean = path::Clean(p);
  std::string parent = path::Dir(clean);
  if (parent != clean) {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // Resolving again puts the new entry under the real directory: with /l linked to /d, "/l/x" is
  // stored as "/d/x".
  auto [parentReal, perr] = resolve(parent);
  if (perr) return SysError("mkdir", clean, perr.SysErrno());
  // New parents get the same mode, so 0555 for "/a/b" creates /a and then fails here with EACCES.
  if ((entries_.at(parentReal).perm & 0200) == 0) return SysError("mkdir", clean, EACCES);
  entries_[path::Join({parentReal, path::Base(clean)})] = Entry{Type::kDir, mode & 0777, "", 0};
  return Error();
}

}  // namespace launcher::testing
