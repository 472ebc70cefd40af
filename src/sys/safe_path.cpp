// SPDX-License-Identifier: Apache-2.0
#include "sys/safe_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

#include "sys/denied_access.h"
#include "text/path.h"

namespace launcher::safepath {

namespace {

// The kernel's own bound on the links of one path name; it also bounds the
// retries when a directory just made has vanished again.
constexpr int kMaxSteps = 40;

constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The path opened in one call when no symbolic link at all lies on it: the
// common case, in which no link's owner needs checking. Any failure (a link
// on the way, something missing, a kernel without openat2) leaves the
// answer to the walk, which reports it exactly.
UniqueFd openWithoutLinks(const std::string& path, int flags, mode_t mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(static_cast<int>(fd));
#else
  (void)path;
  (void)flags;
  (void)mode;
  return UniqueFd();
#endif
}

// One element of the path still to walk.
struct element {
  std::string name;
  // The link of the path asked for whose target brought the element in,
  // empty for the path's own elements.
  std::string viaLink;
  // Whether this walk has just made the directory.
  bool made = false;
};

// What root makes inside another user's directory is that user's, as the
// packages' tmpfiles snippet would have made it: owner and group of the
// directory that holds it. Otherwise a command typed by root in a service
// user's tree would leave it directories and a pid file that the user can
// no longer write. Root's own directories keep what it makes there root's.
Error giveToDirectoryOwner(int dirFd, int madeFd, const std::string& shown) {
  if (!RunsAsRoot()) return Error();
  struct stat dir {};
  if (::fstat(dirFd, &dir) != 0) return SysError("stat", path::Dir(shown), errno);
  if (dir.st_uid == 0) return Error();
  if (::fchownat(madeFd, "", dir.st_uid, dir.st_gid, AT_EMPTY_PATH) != 0) {
    return SysError("chown", shown, errno);
  }
  return Error();
}

// The elements of `p` in order, "" and "." left out, put before the rest.
void pushElementsFront(std::deque<element>& todo, std::string_view p, const std::string& viaLink) {
  std::deque<element> elements;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view name = p.substr(i, j - i);
    if (!name.empty() && name != ".") elements.push_back({std::string(name), viaLink});
    i = j + 1;
  }
  todo.insert(todo.begin(), elements.begin(), elements.end());
}

Error refusedLink(std::string_view op, const std::string& link, uid_t owner, uid_t trusted) {
  std::string why = trusted == 0
                        ? Format("symbolic link owned by uid %d, not followed as root",
                                 static_cast<int64_t>(owner))
                        : Format("symbolic link owned by uid %d, not by uid %d",
                                 static_cast<int64_t>(owner), static_cast<int64_t>(trusted));
  return Error::Wrap(std::string(op) + " " + link + ": " + why, ErrUntrustedLink());
}

Result<std::string> readLink(int linkFd, const std::string& shown) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(linkFd, "", target.data(), target.size());
    if (n < 0) return {"", SysError("readlink", shown, errno)};
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return {target, Error()};
    }
    target.resize(target.size() * 2);
  }
}

// One walk from the root (or the working directory) to a directory, one
// element at a time, each opened relative to the directory verified before
// it and without following it; a link is followed, by splicing its target
// into the elements still to go, only when the policy trusts its owner.
class walk {
 public:
  // `op` and `whole` name what the kernel would have reported on: the
  // operation and the complete path the caller asked for.
  walk(LinkPolicy policy, std::string_view op, std::string whole)
      : policy_(policy), op_(op), whole_(std::move(whole)) {}

  // The directory at `dir`; with `mode` set, missing ones are made on the way.
  Result<UniqueFd> To(const std::string& dir, const mode_t* mode) {
    if (UniqueFd direct = openWithoutLinks(dir, O_PATH | O_DIRECTORY, 0); direct.Valid()) {
      return {std::move(direct), Error()};
    }
    const bool creating = mode != nullptr;
    std::deque<element> todo;
    pushElementsFront(todo, dir, "");
    std::string shown = path::IsAbs(dir) ? "/" : ".";
    UniqueFd current = openStart(shown);
    if (!current.Valid()) return {UniqueFd(), SysError(op_, whole_, errno)};
    int steps = 0;
    while (!todo.empty()) {
      element item = std::move(todo.front());
      todo.pop_front();
      const std::string& name = item.name;
      std::string next = path::Join({shown, name});
      // The failure of a step names the directory to be made when creating,
      // the path asked for otherwise, as the kernel's own calls would.
      const std::string& failed = creating ? next : whole_;
      UniqueFd entry(::openat(current.Get(), name.c_str(), kPathFlags));
      if (!entry.Valid()) {
        int err = errno;
        if (err != ENOENT || !creating) {
          return {UniqueFd(), ExplainDenied(SysError(op_, failed, err), failed)};
        }
        // What a link names is not made: the link itself stands where the
        // directory would go, as it does for a plain mkdir.
        if (!item.viaLink.empty()) {
          return {UniqueFd(), SysError(op_, item.viaLink, EEXIST)};
        }
        if (::mkdirat(current.Get(), name.c_str(), *mode) == 0) {
          item.made = true;
        } else if (errno != EEXIST) {
          return {UniqueFd(), ExplainDenied(SysError(op_, next, errno), next)};
        }
        // Opened once more, so that what now stands there is checked.
        if (++steps > kMaxSteps) return {UniqueFd(), SysError(op_, next, ELOOP)};
        todo.push_front(std::move(item));
        continue;
      }
      struct stat st {};
      if (::fstat(entry.Get(), &st) != 0) return {UniqueFd(), SysError(op_, failed, errno)};
      if (S_ISDIR(st.st_mode)) {
        if (item.made) {
          if (Error err = giveToDirectoryOwner(current.Get(), entry.Get(), next)) {
            return {UniqueFd(), err};
          }
        }
        current = std::move(entry);
        shown = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return {UniqueFd(), SysError(op_, failed, ENOTDIR)};
      if (st.st_uid != policy_.Owner) {
        return {UniqueFd(), refusedLink(op_, next, st.st_uid, policy_.Owner)};
      }
      if (++steps > kMaxSteps) return {UniqueFd(), SysError(op_, failed, ELOOP)};
      auto [target, err] = readLink(entry.Get(), next);
      if (err) return {UniqueFd(), err};
      // An empty link names nothing, for the kernel as well.
      if (target.empty()) return {UniqueFd(), SysError(op_, failed, ENOENT)};
      pushElementsFront(todo, target, item.viaLink.empty() ? next : item.viaLink);
      if (path::IsAbs(target)) {
        shown.assign(1, '/');
        current = openStart(shown);
        if (!current.Valid()) return {UniqueFd(), SysError(op_, failed, errno)};
      }
    }
    return {std::move(current), Error()};
  }

 private:
  static UniqueFd openStart(const std::string& at) {
    return UniqueFd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  LinkPolicy policy_;
  std::string_view op_;
  std::string whole_;
};

// The directory creation of a launcher that follows every link: stat
// first, then the parents, then the directory itself.
Error makeDirsFollowing(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  // The parent is everything before the last element, trailing slashes of
  // the path itself ignored; the root and a bare name have none to create.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    size_t parentEnd = start - 1;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Error err = makeDirsFollowing(path.substr(0, parentEnd), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) == 0) return Error();
  int err = errno;
  // Someone else (or a path like "a/.") may have made it a directory already.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
  return ExplainDenied(SysError("mkdir", path, err), path);
}

Error notRegular(const std::string& path) {
  return Error::New("open " + path + ": not a regular file");
}

// A failed open of `name` in `dirFd` explained by what stands there: the
// kernel's reasons for a link (ELOOP) or for a FIFO without a reader or a
// socket (ENXIO) do not say so.
Error openFailure(int dirFd, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENXIO || err == ENODEV) &&
      ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error::Sys("open " + path + ": is a symbolic link", err);
    if (!S_ISREG(st.st_mode)) return notRegular(path);
  }
  return ExplainDenied(SysError("open", path, err), path);
}

constexpr int kFileFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// What becomes of O_NONBLOCK once the open is done.
enum class nonblocking { kCleared, kKept };

// The checks on a file just opened with `flags` and kFileFlags; what the
// look found goes to `status`.
Result<UniqueFd> regularFile(UniqueFd file, const std::string& path, int flags, nonblocking keep,
                             struct stat& st) {
  if (::fstat(file.Get(), &st) != 0) return {UniqueFd(), SysError("stat", path, errno)};
  // What the kernel answers an open that may create: root opens first
  // without creating, and may so have opened a directory.
  if (S_ISDIR(st.st_mode) && (flags & O_CREAT) != 0) {
    return {UniqueFd(), SysError("open", path, EISDIR)};
  }
  if (!S_ISREG(st.st_mode)) return {UniqueFd(), notRegular(path)};
  if (keep == nonblocking::kKept) return {std::move(file), Error()};
  // Not blocking mattered for the open alone; reads and writes go as usual.
  // The status flags are those of the open, which the call sets afresh.
  if (::fcntl(file.Get(), F_SETFL, (flags | kFileFlags) & ~O_NONBLOCK) != 0) {
    return {UniqueFd(), SysError("fcntl", path, errno)};
  }
  return {std::move(file), Error()};
}

int openAtRetrying(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | kFileFlags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<UniqueFd> openRegularAt(int dirFd, const std::string& name, const std::string& path,
                               int flags, mode_t mode, nonblocking keep, struct stat& st) {
  // Root tells a file it makes from one that was there, so that the one it
  // makes can go to the directory's owner.
  const bool telling = RunsAsRoot() && (flags & O_CREAT) != 0 && dirFd != AT_FDCWD;
  bool made = false;
  int fd = openAtRetrying(dirFd, name, telling ? flags & ~O_CREAT : flags, mode);
  for (int tries = 0; telling && fd < 0 && errno == ENOENT && tries < kMaxSteps; ++tries) {
    fd = openAtRetrying(dirFd, name, flags | O_EXCL, mode);
    made = fd >= 0;
    // Made by someone else in between: opened as it is.
    if (fd < 0 && errno == EEXIST) fd = openAtRetrying(dirFd, name, flags & ~O_CREAT, mode);
  }
  if (fd < 0) return {UniqueFd(), openFailure(dirFd, name, path, errno)};
  auto opened = regularFile(UniqueFd(fd), path, flags, keep, st);
  if (opened.error || !made) return opened;
  if (Error err = giveToDirectoryOwner(dirFd, opened.value.Get(), path)) return {UniqueFd(), err};
  // The look is told what the file now is.
  if (::fstat(opened.value.Get(), &st) != 0) return {UniqueFd(), SysError("stat", path, errno)};
  return opened;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode, LinkPolicy policy,
                          nonblocking keep, struct stat& st) {
  if (policy.FollowAllLinks) return openRegularAt(AT_FDCWD, path, path, flags, mode, keep, st);
  // A file to be made is made in its directory as opened, whose owner it
  // may go to.
  if (UniqueFd direct = openWithoutLinks(path, (flags & ~O_CREAT) | kFileFlags, mode);
      direct.Valid()) {
    return regularFile(std::move(direct), path, flags, keep, st);
  }
  // The last element is opened by name in its directory; trailing slashes
  // would otherwise make the directory part the file itself.
  std::string_view file = path;
  while (file.size() > 1 && file.back() == '/') file.remove_suffix(1);
  auto [dir, err] = walk(policy, "open", path).To(path::Dir(file), nullptr);
  if (err) return {UniqueFd(), err};
  return openRegularAt(dir.Get(), path::Base(file), path, flags, mode, keep, st);
}

}  // namespace

bool RunsAsRoot() {
  // The launcher never changes its user ids, so one look serves them all.
  static const bool root = ::geteuid() == 0;
  return root;
}

LinkPolicy LinkPolicy::ForThisProcess() { return RunsAsRoot() ? OwnedBy(0) : FollowAll(); }

const Error& ErrUntrustedLink() {
  static const Error kErr = Error::New("symbolic link of an untrusted owner");
  return kErr;
}

Result<UniqueFd> OpenDir(const std::string& path, LinkPolicy policy) {
  if (!policy.FollowAllLinks) return walk(policy, "open", path).To(path, nullptr);
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return {UniqueFd(), SysError("open", path, errno)};
  return {std::move(fd), Error()};
}

Error MakeDirs(const std::string& path, mode_t mode, LinkPolicy policy) {
  if (policy.FollowAllLinks) return makeDirsFollowing(path, mode);
  return walk(policy, "mkdir", path).To(path, &mode).error;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode, LinkPolicy policy) {
  struct stat st {};
  return openFile(path, flags, mode, policy, nonblocking::kCleared, st);
}

Result<UniqueFd> OpenOwnFile(const std::string& path, int flags, mode_t mode, LinkPolicy policy) {
  struct stat st {};
  return openFile(path, flags, mode, policy, nonblocking::kKept, st);
}

Result<UniqueFd> OpenOwnFile(const std::string& path, int flags, mode_t mode, struct stat& status,
                             LinkPolicy policy) {
  return openFile(path, flags, mode, policy, nonblocking::kKept, status);
}

}  // namespace launcher::safepath
