// SPDX-License-Identifier: Apache-2.0
// A child process that runs under chosen user ids until the test is done,
// for tests of what a launcher run as root trusts. Needs root.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace launcher::testing {

class UserProcess {
 public:
  // The real, effective and saved user ids; the constructor returns once
  // the child runs under them (Pid() is -1 when it could not).
  UserProcess(uid_t real, uid_t effective, uid_t saved) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      if (::setresuid(real, effective, saved) != 0) ::_exit(1);
      char ready = 'r';
      if (::write(fds[1], &ready, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ready = 0;
    bool ran = pid_ > 0 && ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
    if (!ran) reap();
  }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  ~UserProcess() { reap(); }

  pid_t Pid() const { return pid_; }

 private:
  void reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

}  // namespace launcher::testing
