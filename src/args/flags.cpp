// SPDX-License-Identifier: Apache-2.0
#include "args/flags.h"

#include <algorithm>

namespace launcher {

// Keeps a table of options, each tied to a caller's variable or callback, and walks the arguments
// from the front, writing each value straight to its target. Options must be registered before
// parsing, and their targets must outlive the parse. The kind stored with an entry tells the
// parser which of the three target slots is filled. Parsing stops at the first positional argument
// or error, and values written before an error stay written.
void FlagSet::Bool(std::string_view name, bool* target, std::string_view usage) {
  flags_.push_back({name, Kind::kBool, usage, target, nullptr, nullptr});
}

void FlagSet::String(std::string_view name, std::string* target, std::string_view usage) {
  flags_.push_back({name, Kind::kString, usage, nullptr, target, nullptr});
}

void FlagSet::List(std::string_view name, std::function<void(std::string_view)> append,
                   std::string_view usage) {
  flags_.push_back({name, Kind::kList, usage, nullptr, nullptr, std::move(append)});
}

std::string FlagSet::Defaults() const {
  // Sorting pointers leaves flags_ itself in registration order, which this const method could not
  // change anyway.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // The comparison is by character code, so "D" and "J" are listed before the lower-case names.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string entry = "  -";
    entry += f->name;
    if (f->kind == Kind::kString) entry += " string";
    if (f->kind == Kind::kList) entry += " value";
    // Only a one-letter boolean fits the short form: "  -v" is 4 characters and gets a tab, while
    // "  -D value" is 10 and puts its usage on the next line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    out += entry + "\n";
  }
  return out;
}

const Error& FlagSet::ErrHelp() {
  static const Error kHelp = Error::New("flag: help requested");
  return kHelp;
}

// Names match exactly, case included, and the first registration wins if a name occurs twice. The
// pointer leads into flags_, so registering another option may invalidate it.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// The values a boolean option accepts after "=".
bool parseBool(std::string_view v, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The return value says whether the text was recognised, not what it means; `*out` is left
    // alone when nothing matches.
    if (v == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-", an empty string or a word without a dash is positional and ends the options,
    // even if more options follow it.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {{}, Errorf("bad flag syntax: %s", arg)};
    }
    // From here `i` points past the option, at its possible separate value or at the next
    // argument.
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The split is at the first "=", so "-D=a=b" gives the value "a=b". An empty value after "="
    // still counts as given, and the next argument is not consumed.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h") return {{}, ErrHelp()};
      return {{}, Errorf("flag provided but not defined: -%s", name)};
    }
    if (flag->kind == Kind::kBool) {
      // A bare boolean option means true. A bad value returns before the store below, leaving the
      // target as it was.
      bool parsed = true;
      if (hasValue && !parseBool(value, &parsed)) {
        return {{}, Errorf("invalid boolean value %q for -%s: %v", value, name, "parse error")};
      }
      *flag->boolTarget = parsed;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return {{}, Errorf("flag needs an argument: -%s", name)};
      // The next argument is taken as it stands, even with a leading dash: "-config -v" sets
      // config to "-v".
      value = args[i++];
    }
    // A repeated string option overwrites the earlier value, while a list option hands each one to
    // its callback.
    if (flag->kind == Kind::kString) {
      *flag->stringTarget = std::string(value);
    } else {
      flag->append(value);
    }
  }
  return {std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()),
          Error()};
}

}  // namespace launcher
