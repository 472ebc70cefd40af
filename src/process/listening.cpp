#include "process/listening.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "sys/fd.h"

namespace launcher::process {
namespace {

// The state column's value for a listening socket.
constexpr std::string_view kListen = "0A";

// Reads the whole of a /proc file into `out`; false when it cannot be read.
bool readProcFile(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<size_t>(n));
  }
}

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

}  // namespace

ListenProbe::ListenProbe(pid_t pid, std::vector<uint16_t> ports, std::string procRoot)
    : procDir_(procRoot + "/" + std::to_string(pid)),
      ports_(std::move(ports)),
      found_(ports_.size(), false) {}

std::vector<std::vector<uint64_t>> ListenProbe::listeningInodes() {
  std::vector<std::vector<uint64_t>> inodes(ports_.size());
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    // A table that cannot be read (no IPv6) lists nothing.
    if (!readProcFile(procDir_ + name, buffer_)) continue;
    eachListener(buffer_, [&](uint64_t port, uint64_t inode) {
      for (size_t i = 0; i < ports_.size(); ++i) {
        if (!found_[i] && ports_[i] == port) inodes[i].push_back(inode);
      }
    });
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
