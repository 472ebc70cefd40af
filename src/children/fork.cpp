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

// What the daemon child needs, built before it starts: it may not allocate.
struct detachedProgram {
  const char* executable;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int startReport;
  StartReportEntry* entry;
};

// In the child (async-signal-safe calls only); forked, since it changes
// its session and directory. A successful exec closes the exec report,
// which is close-on-exec.
int becomeDetached(void* context) {
  const auto& c = *static_cast<const detachedProgram*>(context);
  // Only this process may take the report channel: its entry names it.
  if (c.entry != nullptr) c.entry->BindTo(OwnPid());
  // A signal sent to the child's pid acts on it from the moment it is
  // recorded, whatever the caller of `start` ignored or blocked.
  if (int err = ResetAllSignals(); err != 0) return err;
  if (::setsid() < 0 || ::chdir(c.dir) != 0) return errno;
  if (c.startReport >= 0 && ::fcntl(c.startReport, F_SETFD, 0) != 0) return errno;
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  ::execve(c.executable, c.argv, c.envp);
  return errno;
}

}  // namespace

Result<Child> SpawnDetached(const std::string& executable, const StringList& args,
                            const std::string& dir, int reportFd) {
  if (args.empty() || (reportFd >= 0 && reportFd <= STDERR_FILENO))
    return {Child(), ErrnoError(EINVAL)};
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

  detachedProgram context{executable.c_str(), argv.data(), envp.data(),
                          dir.c_str(),        reportFd,    reportFd >= 0 ? &reportEntry : nullptr};
  return StartChild({becomeDetached, &context, false});
}

}  // namespace launcher::process
