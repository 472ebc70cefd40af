// SPDX-License-Identifier: Apache-2.0
// A command-line option parser: one or two leading dashes, "name=value" or
// a separate value, boolean options that never take the next argument, and
// the listing of all options sorted by name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace launcher {

class FlagSet {
 public:
  // Each option's name and usage text are kept as views: they are the
  // program's own literals, which outlive the set.
  void Bool(std::string_view name, bool* target, std::string_view usage);
  void String(std::string_view name, std::string* target, std::string_view usage);
  // A repeatable option: `append` receives every value given.
  void List(std::string_view name, std::function<void(std::string_view)> append,
            std::string_view usage);

  // The listing of every option, one entry each, sorted by name.
  std::string Defaults() const;

  // Parses options from the front of `args` and returns the remaining
  // positional arguments. A "-h" yields ErrHelp(); other failures carry the
  // parser's message. Nothing is printed: the caller shows the usage.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  static const Error& ErrHelp();

 private:
  enum class Kind { kBool, kString, kList };
  struct Flag {
    std::string_view name;
    Kind kind;
    std::string_view usage;
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
    std::function<void(std::string_view)> append;
  };

  Flag* find(std::string_view name);

  std::vector<Flag> flags_;
};

}  // namespace launcher
