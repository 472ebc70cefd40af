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
#include <cstring>
#include <optional>
#include <string_view>

#include "sys/dir.h"
#include "sys/fd.h"
#include "sys/proc_file.h"
#include "text/decimal.h"

namespace launcher::process {
namespace {

// The state column's value for a listening socket.
constexpr std::string_view kListen = "0A";

std::optional<uint64_t> hexValue(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<uint64_t> decimalValue(std::string_view text) { return ParseDigits(text, 19); }

// The next blank-separated field of `line` from `at`.
std::string_view nextField(std::string_view line, size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  size_t begin = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return line.substr(begin, at - begin);
}

// Calls `found` for each listening socket of a table in the format of
// /proc/net/tcp and tcp6: a heading, then per socket "sl local_address
// rem_address st ... uid timeout inode", local_address being ADDRESS:PORT in
// hexadecimal.
template <typename Found>
void eachListener(std::string_view table, Found found) {
  size_t lineStart = table.find('\n');
  while (lineStart != std::string_view::npos && lineStart + 1 < table.size()) {
    size_t lineEnd = table.find('\n', lineStart + 1);
    std::string_view line =
        table.substr(lineStart + 1, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                      : lineEnd - lineStart - 1);
    lineStart = lineEnd;
    size_t at = 0;
    std::string_view fields[10];
    for (auto& field : fields) field = nextField(line, at);
    if (fields[3] != kListen) continue;
    size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::optional<uint64_t> port = hexValue(fields[1].substr(colon + 1));
    std::optional<uint64_t> uid = decimalValue(fields[7]);
    std::optional<uint64_t> inode = decimalValue(fields[9]);
    if (port && *port <= UINT16_MAX && uid && *uid <= UINT32_MAX && inode && *inode != 0) {
      found(Listener{static_cast<uint16_t>(*port), *inode, static_cast<uint32_t>(*uid)});
    }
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

// Sends `request` on `sock` and calls `found` for each listening socket of
// the reply. False when the question cannot be asked or answered.
template <typename Request>
bool dump(int sock, const Request& request, const std::function<void(const Listener&)>& found) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    switch (ParseDiagReply(std::string_view(buffer, static_cast<size_t>(n)), found)) {
      case DiagReply::kMore:
        continue;
      case DiagReply::kDone:
        return true;
      case DiagReply::kFailed:
        return false;
    }
  }
}

// Calls `found` for each listening TCP socket, IPv4 and IPv6, in this
// process's network namespace, asked of the kernel's socket diagnostics on
// `sock` (opened when it is not yet), which walk only the table of
// listening sockets. The older form of the question answers for both
// families at once, in half the time of one question per family, which
// serves where it is refused. False when neither can be asked or answered.
bool eachDiagListener(UniqueFd& sock, bool& oneQuestion,
                      const std::function<void(const Listener&)>& found) {
  if (!sock.Valid()) sock.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock.Valid()) return false;
  if (oneQuestion) {
    struct {
      nlmsghdr header;
      inet_diag_req request;
    } both{};
    both.header.nlmsg_len = sizeof both;
    both.header.nlmsg_type = TCPDIAG_GETSOCK;
    both.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    both.request.idiag_family = AF_UNSPEC;
    both.request.idiag_states = 1u << kTcpListen;
    if (dump(sock.Get(), both, found)) return true;
    oneQuestion = false;
  }
  for (int family : {AF_INET, AF_INET6}) {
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
    if (!dump(sock.Get(), message, found)) return false;
  }
  return true;
}

// What an exact question for one port's listener got.
enum class lookup { kAnswered, kNone, kRefused };

// Asks the kernel's socket diagnostics on `sock` for the socket of
// `family` that listens on `port` and that a connection to the loopback
// address would reach: one bound to the loopback address or to any
// address (an IPv6 one for any address serves IPv4 as well). A hash
// lookup, a fraction of the cost of a walk over every listening socket; a
// socket bound to another address alone is not found by it.
lookup lookupListener(int sock, int family, uint16_t port,
                      const std::function<void(const Listener&)>& found) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListen;
  message.request.id.idiag_sport = htons(port);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  } else {
    message.request.id.idiag_src[3] = htonl(1);  // ::1
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return lookup::kRefused;
  }
  alignas(nlmsghdr) char buffer[4096];
  ssize_t n;
  do {
    n = ::recv(sock, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return lookup::kRefused;
  nlmsghdr header;
  std::memcpy(&header, buffer, sizeof header);
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error{};
    if (static_cast<size_t>(n) < NLMSG_LENGTH(sizeof error)) return lookup::kRefused;
    std::memcpy(&error, buffer + NLMSG_HDRLEN, sizeof error);
    return error.error == -ENOENT ? lookup::kNone : lookup::kRefused;
  }
  if (ParseDiagReply(std::string_view(buffer, static_cast<size_t>(n)), found) ==
      DiagReply::kFailed) {
    return lookup::kRefused;
  }
  return lookup::kAnswered;
}

// The file-system user id of the process whose /proc directory is
// `procDir`, the owner that its new sockets get; none when its status
// cannot be read.
std::optional<uint32_t> fileSystemUid(const std::string& procDir, std::string& buffer) {
  if (ReadProcFileOrErrno(procDir + "/status", buffer, ProcRead::kSmallFile) != 0)
    return std::nullopt;
  // "Uid:" and the real, effective, saved and file-system ids.
  size_t line = buffer.find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  std::string_view ids = std::string_view(buffer).substr(line + 5);
  ids = ids.substr(0, ids.find('\n'));
  std::string_view last;
  int count = 0;
  for (size_t at = 0; at < ids.size();) {
    while (at < ids.size() && (ids[at] == ' ' || ids[at] == '\t')) ++at;
    size_t begin = at;
    while (at < ids.size() && ids[at] != ' ' && ids[at] != '\t') ++at;
    if (at > begin) {
      last = ids.substr(begin, at - begin);
      ++count;
    }
  }
  std::optional<uint64_t> uid = decimalValue(last);
  if (count != 4 || !uid || *uid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*uid);
}

}  // namespace

DiagReply ParseDiagReply(std::string_view data, const std::function<void(const Listener&)>& found) {
  // The kernel pads each message to NLMSG_ALIGNTO, but a step is taken only
  // where the padded length fits in what is left: the last message may end
  // the data unpadded.
  size_t at = 0;
  while (data.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > data.size() - at) {
      return DiagReply::kFailed;
    }
    if (header.nlmsg_type == NLMSG_DONE) return DiagReply::kDone;
    if (header.nlmsg_type == NLMSG_ERROR) return DiagReply::kFailed;
    // The reply to either form of the question.
    if ((header.nlmsg_type == SOCK_DIAG_BY_FAMILY || header.nlmsg_type == TCPDIAG_GETSOCK) &&
        header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg socket;
      std::memcpy(&socket, data.data() + at + NLMSG_HDRLEN, sizeof socket);
      if (socket.idiag_state == kTcpListen && socket.idiag_inode != 0) {
        found(Listener{ntohs(socket.id.idiag_sport), socket.idiag_inode, socket.idiag_uid});
      }
    }
    size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= data.size() - at) break;
    at += step;
  }
  return DiagReply::kMore;
}

ListenProbe::ListenProbe(pid_t pid, std::vector<uint16_t> ports, std::string procRoot)
    : procDir_(procRoot + "/" + std::to_string(pid)),
      ports_(std::move(ports)),
      found_(ports_.size(), false),
      askKernel_(procRoot == "/proc" && sameNetworkNamespace(procDir_)) {}

std::vector<std::vector<Listener>> ListenProbe::listeners() {
  std::vector<std::vector<Listener>> candidates(ports_.size());
  auto note = [&](const Listener& listener) {
    for (size_t i = 0; i < ports_.size(); ++i) {
      if (!found_[i] && ports_[i] == listener.Port) candidates[i].push_back(listener);
    }
  };
  // The kernel's socket diagnostics first: reading /proc/net/tcp walks
  // every bucket of the connection table, which takes milliseconds where
  // the table is large. Where they cannot be asked (another network
  // namespace, a kernel or emulator without them), the tables serve.
  if (askKernel_) {
    if (eachDiagListener(diag_, oneQuestion_, note)) return candidates;
    askKernel_ = false;
    diag_.Reset();
    candidates.assign(ports_.size(), {});
  }
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    // A table that cannot be read (no IPv6) lists nothing.
    if (ReadProcFileOrErrno(procDir_ + name, buffer_, ProcRead::kToEnd) != 0) continue;
    eachListener(buffer_, note);
  }
  return candidates;
}

void ListenProbe::findOwn(const std::vector<std::vector<Listener>>& candidates) {
  std::string fdDir = procDir_ + "/fd";
  UniqueDir dir(::opendir(fdDir.c_str()));
  if (!dir) {
    if (errno == EACCES || errno == EPERM) findOfItsUser(candidates);
    return;
  }
  char target[64];
  std::string link;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    link = fdDir + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
    std::optional<uint64_t> inode = socketInode(std::string_view(target, static_cast<size_t>(n)));
    if (!inode) continue;
    for (size_t i = 0; i < candidates.size(); ++i) {
      for (const Listener& listener : candidates[i]) {
        if (listener.Inode == *inode) found_[i] = true;
      }
    }
  }
}

void ListenProbe::findOfItsUser(const std::vector<std::vector<Listener>>& candidates) {
  // Its descriptors are shut to its own user only when it is not dumpable;
  // its status, which tells its user, stays open to all. A socket is owned
  // by the file-system user of the process that made it.
  std::optional<uint32_t> uid = fileSystemUid(procDir_, buffer_);
  if (!uid) return;
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (const Listener& listener : candidates[i]) {
      if (listener.Uid == *uid) found_[i] = true;
    }
  }
}

std::vector<std::vector<Listener>> ListenProbe::loopbackListeners() {
  std::vector<std::vector<Listener>> candidates(ports_.size());
  for (size_t i = 0; i < ports_.size() && lookUp_; ++i) {
    if (found_[i]) continue;
    auto note = [&](const Listener& listener) {
      if (listener.Port == ports_[i]) candidates[i].push_back(listener);
    };
    // IPv6 alone (a socket on ::1, or one for any address that serves
    // IPv6 only) one look in kIpv6Every.
    for (int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && looks_ % kIpv6Every != 0) continue;
      if (lookupListener(diag_.Get(), family, ports_[i], note) == lookup::kRefused) {
        lookUp_ = false;
      }
    }
  }
  return candidates;
}

bool ListenProbe::Ready() {
  if (std::find(found_.begin(), found_.end(), false) == found_.end()) return true;
  // Most looks ask for the sockets that a connection to the loopback address
  // would reach, one by one; from time to time, and where that cannot be
  // asked, every listening socket is looked at, which a socket bound to
  // another address alone needs.
  bool walk = !askKernel_ || !lookUp_ || !diag_.Valid() || looks_ % kWalkEvery == 0;
  ++looks_;
  std::vector<std::vector<Listener>> candidates = walk ? listeners() : loopbackListeners();
  // The descriptors are looked at only once something listens on a port
  // still missing: before the server binds, a probe asks a small question.
  bool any = std::any_of(candidates.begin(), candidates.end(),
                         [](const auto& list) { return !list.empty(); });
  if (any) findOwn(candidates);
  return std::find(found_.begin(), found_.end(), false) == found_.end();
}

}  // namespace launcher::process
