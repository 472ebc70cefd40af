// SPDX-License-Identifier: Apache-2.0
#include "sys/working_dir.h"

#include <unistd.h>

#include <cerrno>

#include "text/path.h"

namespace launcher::path {

Result<std::string> Getwd() {
  // The usual directory fits the stack buffer; a deeper one is asked for
  // again with ever larger ones.
  char first[4096];
  if (getcwd(first, sizeof first) != nullptr) return {first, Error()};
  if (errno != ERANGE) return {"", ErrnoError(errno)};
  std::string buf(2 * sizeof first, '\0');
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
