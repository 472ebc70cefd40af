// SPDX-License-Identifier: Apache-2.0
// Whether a process itself listens on TCP ports: a socket in the LISTEN
// state on the port, in the process's own network namespace, that one of
// the process's own descriptors holds (its /proc/PID/fd). A socket of
// another process on the same port does not count.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sys/fd.h"

namespace launcher::process {

class ListenProbe {
 public:
  // For the process `pid`, below `procRoot` (the /proc of the machine, or
  // a copy laid out like it).
  ListenProbe(pid_t pid, std::vector<uint16_t> ports, std::string procRoot = "/proc");

  // True once each port has a listening socket of the process. Ports found
  // stay found: a server that has opened its port is ready.
  bool Ready();

 private:
  // The inodes of the sockets listening on ports not yet found, per port.
  std::vector<std::vector<uint64_t>> listeningInodes();
  bool ownsOneOf(const std::vector<std::vector<uint64_t>>& inodes);

  std::string procDir_;
  std::vector<uint16_t> ports_;
  std::vector<bool> found_;
  // Reused from probe to probe.
  std::string buffer_;
  // Whether the kernel's socket diagnostics answer for the process, and
  // the socket they answer on, kept from probe to probe.
  bool askKernel_;
  UniqueFd diag_;
};

}  // namespace launcher::process
