// SPDX-License-Identifier: Apache-2.0
// A function run in a forked child, for tests of process-wide state (locks,
// signals, descriptors, the environment) that the test process must keep
// clean. The child's returned text comes back through a pipe; a child that
// dies or loses that pipe gives an empty text, so a body's success should
// read as something else.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/watchdog.h"
#include "sys/fd.h"

namespace launcher::testing {

class ChildTask {
 public:
  explicit ChildTask(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ == 0) {
      // A child stuck on a lock or a read must not outlive the test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const Watchdog watchdog;  // armed until the child's _exit
      ::close(fds[0]);
      std::string out = body();
      for (size_t done = 0; done < out.size();) {
        ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    out_.Reset(fds[0]);
  }
  ChildTask(const ChildTask&) = delete;
  ChildTask& operator=(const ChildTask&) = delete;
  ~ChildTask() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The child's pid, until Output has seen it end.
  pid_t Pid() const { return pid_; }

  // The child's complete output, or nothing when it has not finished
  // within `timeout`.
  std::optional<std::string> Output(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(out_.Get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
      } else {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    return buffer_;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  std::string buffer_;
};

}  // namespace launcher::testing
