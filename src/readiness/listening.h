// SPDX-License-Identifier: Apache-2.0
// Whether a process itself listens on TCP ports: a socket in the LISTEN
// state on the port, in the process's own network namespace, that one of
// the process's own descriptors holds (its /proc/PID/fd). A socket of
// another process on the same port does not count. A process whose
// descriptors its own user may not see (one that is not dumpable, such as
// a program given file capabilities) is taken to hold a listening socket
// on the port that belongs to its own user: a socket of another user
// never counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.h"

namespace launcher::process {

// A listening TCP socket, as the kernel's socket diagnostics or the
// /proc/net tables tell it: its port, inode and owner.
struct Listener {
  uint16_t Port = 0;
  uint64_t Inode = 0;
  uint32_t Uid = 0;
};

// What one datagram of a socket diagnostics dump said: more is to come,
// the dump is complete, or it failed (an error, a message cut short).
enum class DiagReply { kMore, kDone, kFailed };

// Walks the netlink messages of one datagram `data` of a dump of listening
// TCP sockets and calls `found` for each. A message is read only where it
// lies wholly within `data`, whatever its length field claims.
DiagReply ParseDiagReply(std::string_view data, const std::function<void(const Listener&)>& found);

class ListenProbe {
 public:
  // For the process `pid`, below `procRoot` (the /proc of the machine, or
  // a copy laid out like it).
  ListenProbe(pid_t pid, std::vector<uint16_t> ports, std::string procRoot = "/proc");

  // True once each port has a listening socket of the process. Ports found
  // stay found: a server that has opened its port is ready.
  bool Ready();

 private:
  // The sockets listening on ports not yet found, per port: every one, or
  // those that a connection to the loopback address would reach.
  std::vector<std::vector<Listener>> listeners();
  std::vector<std::vector<Listener>> loopbackListeners();
  void findOwn(const std::vector<std::vector<Listener>>& candidates);
  // For a process whose descriptors cannot be read: its own user's sockets.
  void findOfItsUser(const std::vector<std::vector<Listener>>& candidates);

  std::string procDir_;
  std::vector<uint16_t> ports_;
  std::vector<bool> found_;
  // Reused from probe to probe.
  std::string buffer_;
  // Whether the kernel's socket diagnostics answer for the process, and
  // the socket they answer on, kept from probe to probe.
  bool askKernel_;
  bool oneQuestion_ = true;
  // Whether the kernel answers the question for one port's listener.
  bool lookUp_ = true;
  UniqueFd diag_;
  // Looks so far; one in kWalkEvery walks every listening socket, and one
  // in kIpv6Every asks for an IPv6 listener of the loopback address alone
  // (the lookup for IPv4 finds one for any address of both): the wake
  // itself costs as much as a lookup, and the walk several.
  uint64_t looks_ = 0;
  static constexpr uint64_t kWalkEvery = 40;
  static constexpr uint64_t kIpv6Every = 4;
};

}  // namespace launcher::process
