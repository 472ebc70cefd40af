// SPDX-License-Identifier: Apache-2.0
// The error value that every fallible operation returns, and the tiny
// formatter (%s %d %q %v %w) that builds message texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "text/string_list.h"

namespace launcher {

class PropertyMap;
class FmtArg;
class ErrorFormat;

// An empty Error means success. Copies share identity: Is() compares the
// values created by New/Wrap, never their texts.
class Error {
 public:
  Error() = default;

  static Error New(std::string text);
  // `text` already holds the cause's text where the message shows it.
  static Error Wrap(std::string text, Error cause);
  // An operating-system error: keeps the error number for kind tests.
  static Error Sys(std::string text, int errnum);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Text() const;
  const Error& Cause() const;
  // The system error number carried by this very value, 0 when none.
  int SysErrno() const;
  // True when this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const;

 private:
  struct Node;
  friend Error SysError(std::string_view op, std::string_view path, int errnum);
  friend Error ErrnoError(int errnum);
  friend Error ErrorfList(ErrorFormat format, std::initializer_list<FmtArg> args);
  std::shared_ptr<const Node> node_;
};

// A value together with the error that may have prevented it.
template <typename T>
struct Result {
  T value{};
  Error error;
};

// The reader's end-of-input value; its text is "EOF".
const Error& ErrEOF();

// The C library's description of `errnum` with its first letter lower-cased.
std::string ErrnoText(int errnum);
// "op path: reason", keeping the number. Standard streams are named
// /dev/stdout and /dev/stderr by their callers.
Error SysError(std::string_view op, std::string_view path, int errnum);
// The bare reason, for calls that concern no file.
Error ErrnoError(int errnum);

// One argument of Sprintf/Errorf.
class FmtArg {
 public:
  FmtArg(const std::string& s) : kind_(kString), str_(s) {}
  FmtArg(std::string_view s) : kind_(kString), str_(s) {}
  FmtArg(const char* s) : kind_(kString), str_(s) {}
  FmtArg(bool b) : kind_(kBool), int_(b) {}
  FmtArg(int v) : kind_(kInt), int_(v) {}
  FmtArg(long v) : kind_(kInt), int_(v) {}
  FmtArg(long long v) : kind_(kInt), int_(v) {}
  FmtArg(unsigned v) : kind_(kInt), int_(v) {}
  FmtArg(unsigned long v) : kind_(kInt), int_(static_cast<int64_t>(v)) {}
  FmtArg(const Error& e) : kind_(kError), err_(&e) {}
  FmtArg(const StringList& l) : kind_(kList), list_(&l) {}
  FmtArg(const PropertyMap& m) : kind_(kMap), map_(&m) {}

  enum Kind { kString, kBool, kInt, kError, kList, kMap };

  // The default text of the value (%v), or appended to `out`.
  std::string Value() const;
  void AppendValue(std::string& out) const;
  // A double-quoted, escaped form of the string (%q).
  std::string Quoted() const;
  const Error* Err() const { return kind_ == kError ? err_ : nullptr; }
  Kind kind() const { return kind_; }
  std::string_view Str() const { return str_; }
  int64_t Int() const { return int_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  const Error* err_ = nullptr;
  const StringList* list_ = nullptr;
  const PropertyMap* map_ = nullptr;
};

// Formats `format` with printf-like verbs: %s %d %v %q %w and %%, with an
// optional '-' flag and width (as in "%-15s"). %w formats like %v.
std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return Sprintf(format, {FmtArg(args)...});
}

// The format of an error's message. Errorf makes the text only when it is
// asked for, so the format must outlive the error: only a string literal
// (or another constant array of static storage) converts to it, and any
// other text fails to compile.
class ErrorFormat {
 public:
  template <size_t N>
  consteval ErrorFormat(const char (&text)[N]) : text_(text, N - 1) {}

  constexpr std::string_view View() const { return text_; }

 private:
  std::string_view text_;
};

// Like Format; the argument of a %w verb becomes the cause of the new error.
Error ErrorfList(ErrorFormat format, std::initializer_list<FmtArg> args);

template <typename... Args>
Error Errorf(ErrorFormat format, const Args&... args) {
  return ErrorfList(format, {FmtArg(args)...});
}

// Go-style quoting of a byte string: "\"", "\\", \a \b \f \n \r \t \v,
// other control bytes as \xNN, invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);
// The same escapes for what does not print, without the quotes around it:
// printable text, `"` and `\` included, stays as it is.
std::string EscapeUnprintable(std::string_view s);

}  // namespace launcher
