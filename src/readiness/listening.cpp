// SPDX-License-Identifier: Apache-2.0
#include "readiness/listening.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "sys/fd.h"
#include "sys/proc_file.h"

namespace launcher::process {
namespace {

// The state column's value for a listening socket.
constexpr std::string_view kListen = "0A";

std::optional<uint64_t> hexValue(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<uint64_t> decimalValue(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The next blank-separated field of `line` from `at`.
std::string_view nextField(std::string_view line, size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  size_t begin = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return line.substr(begin, at - begin);
}

// Calls `found(port, inode)` for each listening socket of a table in the
// format of /proc/net/tcp and tcp6: a heading, then per socket "sl
// local_address rem_address st ... uid timeout inode", local_address being
// ADDRESS:PORT in hexadecimal.
template <typename Found>
void eachListener(std::string_view table, Found found) {
  size_t lineStart = table.find('\n');
  while (lineStart != std::string_view::npos && lineStart + 1 < table.size()) {
    size_t lineEnd = table.find('\n', lineStart + 1);
    std::string_view line = table.substr(lineStart + 1, lineEnd == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : lineEnd - lineStart - 1);
    lineStart = lineEnd;
    size_t at = 0;
    std::string_view fields[10];
    for (auto& field : fields) field = nextField(line, at);
    if (fields[3] != kListen) continue;
    size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::optional<uint64_t> port = hexValue(fields[1].substr(colon + 1));
    std::optional<uint64_t> inode = decimalValue(fields[9]);
    if (port && inode && *inode != 0) found(*port, *inode);
  }
}

// "socket:[INODE]", the target of a descriptor that holds a socket.
std::optional<uint64_t> socketInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with(']')) return std::nullopt;
  return decimalValue(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1));
}

// The kernel's number for the LISTEN state.
constexpr int kTcpListen = 10;

// True when this process and `procDir`'s process share one network
// namespace, so that a netlink socket of this process sees its sockets.
bool sameNetworkNamespace(const std::string& procDir) {
  struct stat own {};
  struct stat other {};
  return ::stat("/proc/self/ns/net", &own) == 0 &&
         ::stat((procDir + "/ns/net").c_str(), &other) == 0 && own.st_dev == other.st_dev &&
         own.st_ino == other.st_ino;
}

// Calls `found(port, inode)` for each listening TCP socket of `family` in
// this process's network namespace, asked of the kernel's socket
// diagnostics on `sock` (opened when it is not yet), which walk only the
// table of listening sockets. False when the question cannot be asked or
// answered.
template <typename Found>
bool eachDiagListener(UniqueFd& sock, int family, Found found) {
  if (!sock.Valid()) sock.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock.Valid()) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.Get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(sock.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<unsigned>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (socket->idiag_state == kTcpListen && socket->idiag_inode != 0) {
        found(ntohs(socket->id.idiag_sport), static_cast<uint64_t>(socket->idiag_inode));
      }
    }
  }
}

}  // namespace

ListenProbe::ListenProbe(pid_t pid, std::vector<uint16_t> ports, std::string procRoot)
    : procDir_(procRoot + "/" + std::to_string(pid)),
      ports_(std::move(ports)),
      found_(ports_.size(), false),
      askKernel_(procRoot == "/proc" && sameNetworkNamespace(procDir_)) {}

std::vector<std::vector<uint64_t>> ListenProbe::listeningInodes() {
  std::vector<std::vector<uint64_t>> inodes(ports_.size());
  auto note = [&](uint64_t port, uint64_t inode) {
    for (size_t i = 0; i < ports_.size(); ++i) {
      if (!found_[i] && ports_[i] == port) inodes[i].push_back(inode);
    }
  };
  // The kernel's socket diagnostics first: reading /proc/net/tcp walks
  // every bucket of the connection table, which takes milliseconds where
  // the table is large. Where they cannot be asked (another network
  // namespace, a kernel or emulator without them), the tables serve.
  if (askKernel_) {
    if (eachDiagListener(diag_, AF_INET, note) && eachDiagListener(diag_, AF_INET6, note)) {
      return inodes;
    }
    askKernel_ = false;
    diag_.Reset();
    inodes.assign(ports_.size(), {});
  }
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    // A table that cannot be read (no IPv6) lists nothing.
    if (ReadProcFile(procDir_ + name, buffer_)) continue;
    eachListener(buffer_, note);
  }
  return inodes;
}

bool ListenProbe::ownsOneOf(const std::vector<std::vector<uint64_t>>& inodes) {
  std::string fdDir = procDir_ + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
  if (!dir) return false;
  bool any = false;
  char target[64];
  std::string link;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    link = fdDir + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
    std::optional<uint64_t> inode = socketInode(std::string_view(target, static_cast<size_t>(n)));
    if (!inode) continue;
    for (size_t i = 0; i < inodes.size(); ++i) {
      if (std::find(inodes[i].begin(), inodes[i].end(), *inode) != inodes[i].end()) {
        found_[i] = true;
        any = true;
      }
    }
  }
  return any;
}

bool ListenProbe::Ready() {
  if (std::find(found_.begin(), found_.end(), false) == found_.end()) return true;
  std::vector<std::vector<uint64_t>> inodes = listeningInodes();
  // The descriptors are looked at only once something listens on a port
  // still missing: before the server binds, a probe reads two small tables.
  bool candidates = std::any_of(inodes.begin(), inodes.end(),
                                [](const auto& list) { return !list.empty(); });
  if (candidates) ownsOneOf(inodes);
  return std::find(found_.begin(), found_.end(), false) == found_.end();
}

}  // namespace launcher::process
