// Whole-file reads and writes for tests that set up or inspect real files.
#pragma once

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

}  // namespace launcher::testing
