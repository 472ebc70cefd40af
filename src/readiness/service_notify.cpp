// SPDX-License-Identifier: Apache-2.0
#include "readiness/service_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "readiness/readiness.h"
#include "record/process_handle.h"
#include "sys/descriptors_above.h"
#include "sys/fd.h"
#include "sys/pipe.h"
#include "sys/signals.h"
#include "sys/wait_pid.h"

namespace launcher::process {
namespace {

constexpr const char* kNotifySocket = "NOTIFY_SOCKET";
// How long the watcher waits for the manager to take its READY=1 in.
constexpr int kBarrierTimeoutMs = 5000;
// Beyond the wait, the time the watcher may take to say it gave up: its
// STATUS= line, which the manager should have before it ends the start.
constexpr int64_t kExtendSlackSeconds = 1;

Result<sockaddr_un> notifyAddress(socklen_t& length) {
  const char* name = std::getenv(kNotifySocket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string_view path = name == nullptr ? "" : name;
  if (path.empty() || (path[0] != '/' && path[0] != '@') ||
      path.size() >= sizeof address.sun_path) {
    return {address, Errorf("%s is not a socket path: %q", kNotifySocket, path)};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                  (path[0] == '@' ? 0 : 1));
  return {address, Error()};
}

// How long one message may wait for room in the manager's queue: a manager
// that is busy or gone never holds up the server or the watcher longer.
constexpr int kSendPatienceMs = 100;

int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sends `message`, and the descriptor `passed` with it when there is one,
// without ever blocking: a full queue is waited on for kSendPatienceMs at
// most, after which the message is dropped. The socket is connected so
// that a poll for POLLOUT tells when the manager's queue has room.
Error send(std::string_view message, int passed) {
  socklen_t length = 0;
  auto [address, err] = notifyAddress(length);
  if (err) return err;
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.Valid()) return Errorf("socket: %w", ErrnoError(errno));
  int connected;
  do {
    connected = ::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (connected < 0 && errno == EINTR);
  if (connected < 0) return SysError("connect", std::getenv(kNotifySocket), errno);
  iovec iov{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
  }
  const int64_t deadline = monotonicMs() + kSendPatienceMs;
  for (;;) {
    if (::sendmsg(sock.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return Error();
    const int sendErr = errno;
    if (sendErr == EINTR) continue;
    const int64_t left = deadline - monotonicMs();
    if ((sendErr != EAGAIN && sendErr != EWOULDBLOCK) || left <= 0) {
      return SysError("sendmsg", std::getenv(kNotifySocket), sendErr);
    }
    // Should the poll itself fail, a short pause stands in for it.
    pollfd room{sock.Get(), POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      (void)::poll(nullptr, 0, 10);
    }
  }
}

// The manager's start timeout, stretched to ready.timeout from now.
std::string extendTimeout(const ReadinessConfig& config) {
  return Format("EXTEND_TIMEOUT_USEC=%d", (config.TimeoutSeconds + kExtendSlackSeconds) * 1000000);
}

// Waits until the manager has handled every message sent before: it closes
// the pipe end that comes with BARRIER=1 once it has. A manager that keeps
// the descriptor, or knows no barrier, is waited for a few seconds.
void awaitBarrier() {
  auto [pipe, err] = MakePipe();
  if (err) return;
  if (send("BARRIER=1", pipe.Write.Get())) return;
  pipe.Write.Reset();
  pollfd fd{pipe.Read.Get(), POLLIN, 0};
  while (::poll(&fd, 1, kBarrierTimeoutMs) < 0 && errno == EINTR) {
  }
}

// The watcher's whole life, in a process of its own.
[[noreturn]] void watch(const ReadinessConfig& config, pid_t server,
                        const std::optional<ProcessIdentity>& identity) {
  (void)ForDescriptorsAbove(STDERR_FILENO, AboveAction::kClose);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) (void)::dup3(devNull, fd, 0);
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
  // The manager's stop reaches it as it reaches the server; should that
  // fail, the watcher still ends by itself.
  (void)ResetAllSignals();
  // The server whose pid this is must still be the one it was at the fork.
  if (!identity || IdentityOf(server) != identity) ::_exit(0);
  // The start may last as long as the wait from here on, and no longer.
  (void)send(extendTimeout(config), -1);

  ReadyWait wait;
  wait.Config = &config;
  wait.Server = server;
  wait.ServerIsChild = false;
  ReadyResult result = AwaitReady(wait);
  switch (result.Outcome) {
    case ReadyOutcome::kReady:
      (void)send("READY=1", -1);
      awaitBarrier();
      ::_exit(0);
    case ReadyOutcome::kTimedOut:
      (void)send(Format("STATUS=the server did not become ready within %d seconds",
                        config.TimeoutSeconds),
                 -1);
      awaitBarrier();
      ::_exit(1);
    case ReadyOutcome::kEnded:
      ::_exit(0);
    case ReadyOutcome::kInterrupted:
      ::_exit(128 + result.Signal);
    case ReadyOutcome::kFailed:
      ::_exit(1);
  }
  ::_exit(1);
}

// Starts the watcher as a grandchild, whose parent ends at once: it is
// then no child of a server that this process becomes. Where this process
// stays as the init of the server, the init inherits the watcher and
// reaps it.
Error spawnWatcher(const ReadinessConfig& config, pid_t server) {
  const std::optional<ProcessIdentity> identity = IdentityOf(server);
  pid_t middle = ::fork();
  if (middle < 0) return ErrnoError(errno);
  if (middle == 0) {
    pid_t watcher = ::fork();
    if (watcher == 0) watch(config, server, identity);
    // The reason a refused fork gives travels as the exit status; every
    // errno fits in it.
    ::_exit(watcher < 0 ? errno : 0);
  }
  int status = 0;
  if (WaitPid(middle, &status) < 0) return ErrnoError(errno);
  if (WIFSIGNALED(status)) {
    return Errorf("the watcher's first process ended by signal %d", WTERMSIG(status));
  }
  if (WEXITSTATUS(status) != 0) return ErrnoError(WEXITSTATUS(status));
  return Error();
}

}  // namespace

bool ServiceManagerListens() {
  const char* name = std::getenv(kNotifySocket);
  return name != nullptr && name[0] != '\0';
}

Error NotifyServiceManager(std::string_view message) { return send(message, -1); }

void ExtendStartTimeout(const ReadinessConfig& config) {
  if (ServiceManagerListens()) (void)NotifyServiceManager(extendTimeout(config));
}

Error AnnounceReadiness(const ReadinessConfig& config, pid_t server) {
  if (!ServiceManagerListens()) return Error();
  if (config.Ports.empty()) {
    (void)NotifyServiceManager("READY=1");
    return Error();
  }
  // Without a watcher no READY=1 will come: the manager learns why, and
  // the server starts all the same, to be judged by the manager's start
  // timeout.
  if (Error err = spawnWatcher(config, server)) {
    (void)NotifyServiceManager(
        "STATUS=" + Errorf("failed to start the readiness watcher: %w", err).Text());
  }
  return Error();
}

}  // namespace launcher::process
