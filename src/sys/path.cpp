#include "sys/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace launcher::path {

namespace {

// Whether Clean would return `p` unchanged: no empty element (but the root
// itself), no "." element (but "." alone), ".." only in the leading run of
// a relative path. Most paths arrive clean, and this scan is far cheaper
// than splitting and joining them.
bool isClean(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return false;
  if (n == 1) return true;
  const bool rooted = p[0] == '/';
  bool leadingDots = !rooted;
  // One element at a time, from one "/" to the next (found by memchr).
  for (size_t start = rooted ? 1 : 0;;) {
    size_t slash = p.find('/', start);
    size_t end = slash == std::string_view::npos ? n : slash;
    size_t length = end - start;
    if (length == 0) return false;
    if (p[start] == '.' && length <= 2) {
      if (length == 1) return false;
      if (p[start + 1] == '.') {
        if (!leadingDots) return false;
      } else {
        leadingDots = false;
      }
    } else {
      leadingDots = false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string Clean(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  size_t length = elements.size();
  for (std::string_view e : elements) length += e.size();
  std::string joined;
  joined.reserve(length);
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  if (isClean(joined)) return joined;
  return Clean(joined);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // What precedes the last "/" cleans to the same as it does with that "/"
  // kept, and without it, it is often clean already.
  std::string_view head = p.substr(0, slash);
  return head.empty() ? "/" : Clean(head);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Getwd() {
  // Nearly every working directory fits here; only a longer one is asked
  // for again with room on the heap.
  char room[4096];
  if (getcwd(room, sizeof room) != nullptr) return {std::string(room), Error()};
  if (errno != ERANGE) return {"", ErrnoError(errno)};
  std::string buf(2 * sizeof room, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return {buf, Error()};
    }
    if (errno != ERANGE) return {"", ErrnoError(errno)};
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return {Clean(p), Error()};
  auto [wd, err] = Getwd();
  if (err) return {"", err};
  return {Join({wd, p}), Error()};
}

}  // namespace launcher::path
