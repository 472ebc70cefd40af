// SPDX-License-Identifier: Apache-2.0
#include "children/server_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "record/root_trust.h"
#include "sys/safe_path.h"

namespace launcher::process {

ServerOutput ServerOutput::Mark(std::string path) {
  ServerOutput output;
  output.path_ = std::move(path);
  struct stat st {};
  if (output.path_.empty()) return output;
  if (::lstat(output.path_.c_str(), &st) != 0) {
    output.absent_ = errno == ENOENT;
    return output;
  }
  output.fd_ = output.openLog();
  if (output.fd_.Valid() && ::fstat(output.fd_.Get(), &st) == 0) output.from_ = st.st_size;
  return output;
}

void ServerOutput::Begun() {
  if (!absent_) return;
  absent_ = false;
  fd_ = openLog();
  from_ = 0;
}

UniqueFd ServerOutput::openLog() const {
  // Reached as the launcher reaches its own files, and judged as root
  // judges what it writes into: a link, a FIFO or a device is never opened,
  // and as root a file with a second link or of a third user is not read.
  struct stat status {};
  auto [fd, err] = safepath::OpenOwnFile(path_, O_RDONLY | O_NOCTTY, 0, status,
                                      safepath::LinkPolicy::ForThisProcess());
  if (err || process::RefuseForeignFile(status, path_)) return UniqueFd();
  return std::move(fd);
}

std::vector<std::string> ServerOutput::LastLines() const {
  struct stat st {};
  if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0) return {};
  // A log truncated since the mark holds only what came after.
  const off_t from = st.st_size < from_ ? 0 : from_;
  const off_t end = st.st_size;
  if (end <= from) return {};
  const off_t begin = std::max<off_t>(from, end - static_cast<off_t>(kServerBytesMax));
  // One byte before a window that was cut tells whether a line begins there.
  const off_t readFrom = begin > from ? begin - 1 : begin;
  std::string data(static_cast<size_t>(end - readFrom), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd_.Get(), data.data() + got, data.size() - got,
                        readFrom + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string_view text = data;
  if (readFrom < begin && !text.empty()) {
    // The partial line at the start goes, unless it is the only one.
    size_t lineFeed = text.find('\n');
    text.remove_prefix(
        lineFeed != std::string_view::npos && lineFeed + 1 < text.size() ? lineFeed + 1 : 1);
  }
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t lineFeed = text.find('\n');
    lines.emplace_back(text.substr(0, lineFeed));
    text.remove_prefix(lineFeed == std::string_view::npos ? text.size() : lineFeed + 1);
  }
  if (lines.size() > kServerLinesMax) {
    lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(kServerLinesMax));
  }
  return lines;
}

}  // namespace launcher::process
