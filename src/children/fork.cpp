// SPDX-License-Identifier: Apache-2.0
#include "children/fork.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <vector>

#include "children/start_report.h"
#include "sys/exec_report.h"
#include "sys/fd.h"
#include "sys/own_pid.h"
#include "sys/pipe.h"
#include "sys/signals.h"
#include "sys/wait_pid.h"
#include "text/c_strings.h"

namespace launcher::process {
namespace {

// Runs in the forked child, so it makes async-signal-safe calls only. The
// errno of the step that failed goes to `report`; a successful exec closes
// `report` instead, since it is close-on-exec.
[[noreturn]] void becomeChild(const char* executable, char* const argv[], char* const envp[],
                              const char* dir, int report, int startReport,
                              StartReportEntry* entry) {
  // Only this process may take the report channel: its entry names it.
  if (entry != nullptr) entry->BindTo(OwnPid());
  // A signal sent to the child's pid acts on it from the moment it is
  // recorded, whatever the caller of `start` ignored or blocked.
  int err = ResetAllSignals();
  if (err == 0 && ::setsid() < 0) err = errno;
  if (err == 0 && ::chdir(dir) != 0) err = errno;
  if (err == 0 && startReport >= 0 && ::fcntl(startReport, F_SETFD, 0) != 0) err = errno;
  if (err == 0) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::execve(executable, argv, envp);
    err = errno;
  }
  ReportExecFailure(report, err);
}

}  // namespace

Result<pid_t> SpawnDetached(const std::string& executable, const StringList& args,
                            const std::string& dir, int reportFd) {
  if (args.empty() || (reportFd >= 0 && reportFd <= STDERR_FILENO)) return {-1, ErrnoError(EINVAL)};
  // Everything the child needs is built here: between fork and exec it may
  // not allocate.
  std::vector<char*> argv = CStringArray(args);
  // An entry of the caller's own gives way to the child's, which must be
  // the one it finds.
  const std::string name = std::string(kStartReportVariable) + "=";
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (reportFd >= 0 && std::string_view(*entry).starts_with(name)) continue;
    envp.push_back(*entry);
  }
  StartReportEntry reportEntry(reportFd);
  if (reportFd >= 0) envp.push_back(reportEntry.Text());
  envp.push_back(nullptr);

  // The child closes 0 to 2 before it execs; the report must survive that.
  auto [pipe, pipeErr] = MakePipe();
  if (pipeErr) return {-1, pipeErr};

  pid_t pid = ::fork();
  if (pid < 0) return {-1, ErrnoError(errno)};
  if (pid == 0) {
    becomeChild(executable.c_str(), argv.data(), envp.data(), dir.c_str(), pipe.Write.Get(),
                reportFd, reportFd >= 0 ? &reportEntry : nullptr);
  }
  if (Error err = DropWriteEnd(pipe)) {
    // Its exec could never be seen; it must not stay behind unrecorded.
    (void)::kill(pid, SIGKILL);
    (void)WaitPid(pid);
    return {-1, err};
  }
  return AwaitExec(pid, pipe.Read.Get());
}

}  // namespace launcher::process
