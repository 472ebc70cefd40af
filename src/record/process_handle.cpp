// SPDX-License-Identifier: Apache-2.0
#include "record/process_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "sys/dir.h"
#include "sys/proc_file.h"
#include "sys/refused_call.h"
#include "text/decimal.h"

namespace launcher::process {
namespace {

// Reads a small file of /proc whole; empty when it cannot be read.
std::string readProcFile(const std::string& path) {
  std::string content;
  if (ReadProcFileOrErrno(path, content, ProcRead::kSmallFile) != 0) content.clear();
  return content;
}

std::string statPath(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// The stat file of the process's main thread, which the kernel alone
// writes: an emulator such as qemu-user answers a program's reads of its
// own /proc/self/stat and /proc/PID/stat with values of its making (the
// start time among them: the emulator's), but leaves task/ as it is. On any
// kernel both give the same start time, the thread group's.
std::string taskStatPath(pid_t pid) {
  std::string id = std::to_string(pid);
  return "/proc/" + id + "/task/" + id + "/stat";
}

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may itself hold ")" and blanks; the first one is the
// state letter (field 3).
std::string_view fieldsAfterName(const std::string& stat) {
  size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 > stat.size()) return {};
  return std::string_view(stat).substr(end + 2);
}

// Field `index` (0 for field 3) of the fields after the name.
std::string_view field(std::string_view fields, int index) {
  for (int i = 0; i < index; ++i) {
    size_t blank = fields.find(' ');
    if (blank == std::string_view::npos) return {};
    fields.remove_prefix(blank + 1);
  }
  return fields.substr(0, fields.find(' '));
}

// /proc's numbers: plain digits, at most 19 of them.
std::optional<uint64_t> parseUnsigned(std::string_view text) { return ParseDigits(text, 19); }

// The id of this boot; empty when it cannot be read (a /proc that shows
// process directories only, no descriptor left), which is not kept, so that
// a later call may still read it.
const std::string& bootId() {
  static std::string id;
  if (id.empty()) {
    std::string text = readProcFile("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    id = std::move(text);
  }
  return id;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfdSendSignal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return -1;
#endif
}

// Whether the call that failed with `err` was refused as a whole rather
// than for the process: EPERM and EINVAL are also real answers of the
// call, but a kernel that runs it answers a descriptor that is none with
// EBADF.
bool pidfdSignalRefused(int err) {
  if (!CallRefused(err)) return false;
  if (err == ENOSYS) return true;
  return pidfdSendSignal(-1, 0) == 0 || errno != EBADF;
}

// A pid that names no process; any other answer, a refusal for permission
// included, says that one exists.
bool pidGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Without a pidfd: the state letter belongs to the thread group's leader
// only, whose exit leaves it a zombie while other threads go on; those
// remain listed under /proc/PID/task. What /proc cannot show (no descriptor
// left, a /proc that hides the process) leaves the pid to decide.
bool runningByProc(pid_t pid) {
  if (pidGone(pid)) return false;
  std::string stat = readProcFile(statPath(pid));
  std::string_view state = field(fieldsAfterName(stat), 0);
  if (state.empty()) return !pidGone(pid);
  if (state != "Z") return true;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  UniqueDir dir(::opendir(taskDir.c_str()));
  if (!dir) return !pidGone(pid);
  int threads = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++threads;
  }
  return threads > 1;
}

}  // namespace

std::optional<ProcessIdentity> IdentityOf(pid_t pid) {
  std::string stat = readProcFile(taskStatPath(pid));
  // Field 22 is the start time.
  std::optional<uint64_t> start = parseUnsigned(field(fieldsAfterName(stat), 19));
  if (!start || bootId().empty()) return std::nullopt;
  return ProcessIdentity{*start, bootId()};
}

std::optional<bool> RunsOnlyAs(pid_t pid, uid_t uid) {
  return StatusRunsOnlyAs(readProcFile("/proc/" + std::to_string(pid) + "/status"), uid);
}

std::optional<bool> StatusRunsOnlyAs(std::string_view status, uid_t uid) {
  // "Uid:" and the real, effective, saved and file-system ids, tab-separated.
  size_t line = status.find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  std::string_view ids = status.substr(line + 5);
  ids = ids.substr(0, ids.find('\n'));
  int count = 0;
  bool all = true;
  while (!ids.empty()) {
    size_t start = ids.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    ids.remove_prefix(start);
    size_t end = ids.find_first_of(" \t");
    std::optional<uint64_t> id = parseUnsigned(ids.substr(0, end));
    if (!id) return std::nullopt;
    all = all && *id == uid;
    ++count;
    ids.remove_prefix(end == std::string_view::npos ? ids.size() : end);
  }
  if (count != 4) return std::nullopt;
  return all;
}

std::string FormatIdentity(int64_t pid, const ProcessIdentity& identity) {
  return std::to_string(pid) + " " + std::to_string(identity.StartTime) + " " + identity.BootId;
}

std::optional<ProcessIdentity> ParseIdentity(std::string_view text, int64_t pid) {
  size_t first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> recordedPid = parseUnsigned(text.substr(0, first));
  std::optional<uint64_t> start = parseUnsigned(text.substr(first + 1, second - first - 1));
  std::string_view boot = text.substr(second + 1);
  // An identity kept for another pid says nothing about this one: the pid
  // was written since by someone who did not keep one.
  if (!recordedPid || !start || boot.empty() || boot.find(' ') != std::string_view::npos ||
      static_cast<int64_t>(*recordedPid) != pid) {
    return std::nullopt;
  }
  return ProcessIdentity{*start, std::string(boot)};
}

std::string FormatShortIdentity(int64_t pid, const ProcessIdentity& identity) {
  return std::to_string(pid) + ":" + std::to_string(identity.StartTime) + ":" +
         identity.BootId.substr(0, kShortBootId);
}

std::optional<ProcessIdentity> ParseShortIdentity(std::string_view text, int64_t pid) {
  size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> recordedPid = parseUnsigned(text.substr(0, first));
  std::optional<uint64_t> start = parseUnsigned(text.substr(first + 1, second - first - 1));
  std::string_view boot = text.substr(second + 1);
  if (!recordedPid || !start || boot.size() != kShortBootId ||
      boot.find_first_of(": ") != std::string_view::npos ||
      static_cast<int64_t>(*recordedPid) != pid) {
    return std::nullopt;
  }
  const std::string& own = bootId();
  if (own.size() >= kShortBootId && std::string_view(own).substr(0, kShortBootId) == boot) {
    return ProcessIdentity{*start, own};
  }
  return ProcessIdentity{*start, std::string(boot)};
}

Result<ProcessHandle> ProcessHandle::Open(pid_t pid) {
  if (pid <= 0) return {{}, ErrnoError(ESRCH)};
  int fd = openPidfd(pid);
  if (fd >= 0) return {ProcessHandle(pid, UniqueFd(fd)), {}};
  if (errno == ESRCH) return {{}, ErrnoError(ESRCH)};
  // No handles here (an old kernel, a seccomp filter, no descriptor left):
  // the pid itself has to do.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return {{}, ErrnoError(ESRCH)};
  return {ProcessHandle(pid, UniqueFd()), {}};
}

bool ProcessHandle::Running() const {
  if (pid_ <= 0) return false;
  if (!pidfd_.Valid()) return runningByProc(pid_);
  // The handle turns readable once the whole thread group has exited,
  // reaped or not.
  pollfd entry{pidfd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return runningByProc(pid_);
  return ready == 0;
}

Error ProcessHandle::Signal(int signal) const {
  if (pidfd_.Valid()) {
    if (pidfdSendSignal(pidfd_.Get(), signal) == 0) return {};
    if (int err = errno; !pidfdSignalRefused(err)) return ErrnoError(err);
    // The handle still tells whether the pid names the process it was
    // opened on, short of the moment between this test and the signal.
    if (!Running()) return ErrnoError(ESRCH);
  }
  if (::kill(pid_, signal) == 0) return {};
  return ErrnoError(errno);
}

bool ProcessHandle::WaitForExit(std::chrono::milliseconds timeout) const {
  if (!pidfd_.Valid()) {
    if (!Running()) return true;
    std::this_thread::sleep_for(timeout);
    return !Running();
  }
  // A handle that is readable already answers at once: the wait is the
  // first test as well, and a readable handle the proof of the end.
  pollfd entry{pidfd_.Get(), POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  if (ready > 0 && (entry.revents & POLLIN) != 0) return true;
  if (ready == 0) return false;
  if (ready < 0 && errno != EINTR) {
    std::this_thread::sleep_for(timeout);
  }
  return !Running();
}

}  // namespace launcher::process
