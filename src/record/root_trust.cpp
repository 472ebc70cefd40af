// SPDX-License-Identifier: Apache-2.0
#include "record/root_trust.h"

#include <sys/stat.h>

#include <limits>

#include "record/record_attributes.h"
#include "sys/own_pid.h"
#include "sys/safe_path.h"
#include "text/path.h"

namespace launcher::process {
namespace {

bool trustedByRoot(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The error of a record that names a process of root's that could not be
// looked at: it may be the server, so nothing may act as if none ran.
Error unprovable(const std::string& path, pid_t pid, const Error& why) {
  return Errorf(
      "cannot tell whether process %d, which the pid file '%s' names, is the server of this "
      "data directory: %w; if it is, end it by hand, then empty the pid file",
      static_cast<int64_t>(pid), path, why);
}

}  // namespace

RecordScope ScopeOf(int fd, const PidRecord& record) {
  if (!safepath::RunsAsRoot()) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {false, std::nullopt, ReadSeal(fd, record)};
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid == 0 && !othersWrite) return {};
  RecordScope scope{false, std::nullopt, ReadSeal(fd, record)};
  if (!othersWrite) scope.writer = st.st_uid;
  return scope;
}

bool SealsRecord(int fd) { return safepath::RunsAsRoot() && !trustedByRoot(fd); }

Result<std::optional<ProcessHandle>> OpenRecorded(const PidRecord& record, const RecordScope& scope,
                                                  const ServerSite& site, const std::string& path) {
  // A larger value would be truncated into some other process's pid.
  if (record.Pid <= 0 || record.Pid > std::numeric_limits<pid_t>::max()) return {};
  const auto pid = static_cast<pid_t>(record.Pid);
  // A record naming this very process signals no one else.
  const bool self = pid == OwnPid();
  const bool trusted = scope.trusted || self;
  // Without a site, only the writer's processes and the sealed one remain.
  if (!trusted && !scope.writer && !scope.sealed && !site.Known()) return {};
  auto [handle, err] = ProcessHandle::Open(pid);
  if (err || !handle.Running()) return {};
  // The handle pins the process: should it end and its pid be reused while
  // the identity and the user are read, the second test below finds it gone.
  std::optional<ProcessIdentity> actual;
  if (record.Identity || scope.sealed) actual = IdentityOf(pid);
  const bool sealed = scope.sealed && actual && *actual == *scope.sealed;
  // An identity that was read and differs names another process; the seal,
  // which only root can write, outranks an identity anyone could.
  if (!sealed && record.Identity && actual && *actual != *record.Identity) return {};
  bool proven = sealed || (record.Identity && actual);
  if (!trusted) {
    // Whoever could write the record could write its identity too, and
    // could link root's sealed record in from another tree: root's own
    // server shows itself to be this site's, which its writer cannot fake.
    const bool writers = !sealed && scope.writer && RunsOnlyAs(pid, *scope.writer) == true;
    if (!writers) {
      if (site.Known()) {
        auto [shown, whyNot] = ShowsServerOf(pid, 0, site);
        if (!handle.Running()) return {};
        if (whyNot) return {std::nullopt, unprovable(path, pid, whyNot)};
        if (!shown) return {};
        proven = true;
      } else if (!sealed) {
        return {};
      }
    }
  }
  // Only what was read about the process since the first test (its
  // identity, its user, what it shows) needs the handle's word that it is
  // still the one.
  const bool looked = record.Identity || scope.sealed || !trusted;
  if (looked && !handle.Running()) return {};
  if (!proven && handle.Signal(0)) return {};
  return {std::move(handle), Error()};
}

Error RefusePidFileOf(const struct stat& opened, const std::string& path) {
  if (Error foreign = RefuseForeignFile(opened, path)) {
    return Errorf(
        "refusing the pid file '%s' as root: %w; remove it once you know which server "
        "it names",
        path, foreign);
  }
  return Error();
}

Error RefuseForeignFile(int fd, const std::string& path) {
  if (!safepath::RunsAsRoot()) return Error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  return RefuseForeignFile(st, path);
}

Error RefuseForeignFile(const struct stat& st, const std::string& path) {
  if (!safepath::RunsAsRoot()) return Error();
  if (st.st_nlink != 1) return Errorf("it has %d links", static_cast<int64_t>(st.st_nlink));
  if (st.st_uid == 0) return Error();
  const std::string dir = path::Dir(path);
  struct stat dirSt {};
  if (::stat(dir.c_str(), &dirSt) != 0) return SysError("stat", dir, errno);
  if (st.st_uid == dirSt.st_uid) return Error();
  return Errorf("it belongs to user %d, and its directory to user %d",
                static_cast<int64_t>(st.st_uid), static_cast<int64_t>(dirSt.st_uid));
}

}  // namespace launcher::process
