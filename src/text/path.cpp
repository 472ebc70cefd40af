// SPDX-License-Identifier: Apache-2.0
#include "text/path.h"

namespace launcher::path {

namespace {

// Whether Clean would return `p` unchanged: no empty element (but the root
// itself), no "." element (but "." alone), ".." only in the leading run of
// a relative path. Most paths arrive clean, and this scan is far cheaper
// than splitting and joining them.
bool isClean(std::string_view p) {
  size_t n = p.size();
  if (n == 0) return false;
  if (n == 1) return true;
  bool rooted = p[0] == '/';
  bool leadingDots = !rooted;
  size_t start = rooted ? 1 : 0;
  for (size_t i = start; i <= n; ++i) {
    if (i < n && p[i] != '/') continue;
    size_t length = i - start;
    if (length == 0 || (length == 1 && p[start] == '.')) return false;
    if (length == 2 && p[start] == '.' && p[start + 1] == '.') {
      if (!leadingDots) return false;
    } else {
      leadingDots = false;
    }
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  // Built in place, element by element: a ".." takes back the element
  // before it, down to `floor`, below which lie the root or the leading
  // run of ".." of a relative path.
  std::string out;
  out.reserve(p.size());
  size_t floor = 0;
  if (rooted) {
    out += '/';
    floor = 1;
  }
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > floor) {
        size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out.append(part);
  }
  if (out.empty()) return ".";
  return out;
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

}  // namespace launcher::path
