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
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  // A repeatable option: `append` receives every value given.
  void List(std::string name, std::function<void(std::string_view)> append, std::string usage);

  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;

  // The listing of every option, one entry each, sorted by name.
  std::string Defaults() const;

  // Parses options from the front of `args` and returns the remaining
  // positional arguments. A "-h" yields ErrHelp(); other failures carry the
  // parser's message.
  Result<std::vector<std::string>> TryParse(const std::vector<std::string>& args);

  // TryParse in exit-on-error mode: a failure writes its message to
  // standard error, prints the usage and exits with status 2; "-h" prints
  // the usage and exits with status 0.
  std::vector<std::string> Parse(const std::vector<std::string>& args);

  static const Error& ErrHelp();

 private:
  enum class Kind { kBool, kString, kList };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
    std::function<void(std::string_view)> append;
  };

  Flag* find(std::string_view name);

  std::string name_;
  std::vector<Flag> flags_;
  std::function<void()> usage_;
};

}  // namespace launcher
