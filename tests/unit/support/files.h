// SPDX-License-Identifier: Apache-2.0
// Whole-file reads and writes for tests that set up or inspect real files.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace launcher::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The same, then the file's permission bits set to `mode`, whatever the umask.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ::chmod(path.c_str(), mode);
}

}  // namespace launcher::testing
