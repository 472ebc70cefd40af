// SPDX-License-Identifier: Apache-2.0
// The null-terminated arrays of C strings that execve and posix_spawn take.
#pragma once

#include <string>
#include <vector>

#include "text/string_list.h"

namespace launcher {

// Pointers to the texts of `strings`, then a null pointer; valid while
// `strings` lives unchanged. Built before a fork, since the child may not
// allocate.
inline std::vector<char*> CStringArray(const StringList& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (const std::string& s : strings) array.push_back(const_cast<char*>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

}  // namespace launcher
