// SPDX-License-Identifier: Apache-2.0
#include "error.h"

#include <charconv>
#include <cstring>

#include "text/property_map.h"
#include "text/unicode.h"

namespace launcher {

namespace {

// The most arguments an error keeps for formatting later; a message with
// more is formatted at once.
constexpr size_t kHeldArgs = 3;

// An argument of Errorf, owned by the error until its text is made.
struct heldArg {
  // Lists and maps have no kind here, because keepable turns them away before keep runs.
  enum Kind : unsigned char { kString, kBool, kInt, kError } kind = kString;
  // A copy, since FmtArg holds only a view of the caller's string, which may be gone when the text
  // is made.
  std::string str;
  int64_t num = 0;
  Error err;
};

}  // namespace

// An error's text is made the first time it is asked for: most errors are
// looked at only for what they are (a missing file among candidates, say)
// and then dropped. The launcher is single-threaded, and so is the making.
struct Error::Node {
  enum class Recipe : unsigned char { kDone, kSys, kFormat };

  // Mutable because errors share their node as const, and Text() fills it in on the first request.
  mutable std::string text;  // the text once kDone; for kSys the path
  mutable Recipe recipe = Recipe::kDone;
  Error cause;
  int errnum = 0;
  std::string op;             // kSys: the operation, empty for a bare reason
  // A view and not a copy, so the characters of the format must live as long as the node does.
  std::string_view format;    // kFormat
  heldArg args[kHeldArgs];    // kFormat
  unsigned char argCount = 0;

  void make() const;
};

// Each call makes a node of its own, so two errors made from the same text are still different
// values to Is().
Error Error::New(std::string text) {
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  e.node_ = std::move(node);
  return e;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::move(cause);
  e.node_ = std::move(node);
  return e;
}

// The text is taken as complete. SysError, in contrast, stores the path and leaves the reason to
// make().
Error Error::Sys(std::string text, int errnum) {
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->errnum = errnum;
  e.node_ = std::move(node);
  return e;
}

// The reference points into the node, so it holds only while some copy of this error is alive.
const std::string& Error::Text() const {
  static const std::string kEmpty;
  if (!node_) return kEmpty;
  if (node_->recipe != Node::Recipe::kDone) node_->make();
  return node_->text;
}

// An error without a cause yields an empty Error, never a null, which is what ends the walk in
// Is().
const Error& Error::Cause() const {
  static const Error kNone;
  return node_ ? node_->cause : kNone;
}

// Causes are not searched: an error from ErrorfList gives 0 even when the one it wraps carries a
// number.
int Error::SysErrno() const { return node_ ? node_->errnum : 0; }

// Compares node addresses along the cause chain. The loop stops at the first empty error, so an
// empty target matches nothing, not even another empty error.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; *e; e = &e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error kEOF = Error::New("EOF");
  return kEOF;
}

std::string ErrnoText(int errnum) {
  // Null for a number the C library does not know; the text then becomes, for example, "errno
  // 9999".
  const char* description = strerrordesc_np(errnum);
  std::string text = description != nullptr ? description : "";
  if (text.empty()) text = "errno " + std::to_string(errnum);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  Error e;
  auto node = std::make_shared<Error::Node>();
  node->recipe = Error::Node::Recipe::kSys;
  node->op = op;
  // The text field carries the path until make() replaces it with the whole message.
  node->text = path;
  node->errnum = errnum;
  e.node_ = std::move(node);
  return e;
}

Error ErrnoError(int errnum) {
  Error e;
  auto node = std::make_shared<Error::Node>();
  node->recipe = Error::Node::Recipe::kSys;
  node->errnum = errnum;
  e.node_ = std::move(node);
  return e;
}

namespace {

void appendHex(std::string& out, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

// \u and four hex digits in the basic plane, \U and eight above it.
void appendUnicodeEscape(std::string& out, char32_t cp) {
  static const char kDigits[] = "0123456789abcdef";
  int digits = cp > 0xFFFF ? 8 : 4;
  out += cp > 0xFFFF ? "\\U" : "\\u";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(cp >> shift) & 0xF];
}

// %q's escapes of `s`, appended to `out`; `"` and `\` too where `quotes`.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      DecodedRune r = DecodeRune(s.substr(i));
      if (r.size == 0) {
        appendHex(out, c);
        ++i;
      } else {
        if (IsPrintable(r.rune)) {
          out.append(s.substr(i, r.size));
        } else {
          appendUnicodeEscape(out, r.rune);
        }
        i += r.size;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += quotes ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

namespace {

void appendInt(std::string& out, int64_t value) {
  // The longest value, the lowest int64_t, takes 20 characters, so to_chars cannot run out of room
  // and its error code can be ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

void FmtArg::AppendValue(std::string& out) const {
  switch (kind_) {
    case kString:
      out.append(str_);
      return;
    case kBool:
      out.append(int_ ? "true" : "false");
      return;
    case kInt:
      appendInt(out, int_);
      return;
    case kError:
      out.append(err_->Text());
      return;
    case kList:
      out += '[';
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) out += ' ';
        out += (*list_)[i];
      }
      out += ']';
      return;
    case kMap: {
      out.append("map[");
      bool first = true;
      // Sorted order makes the text the same for equal maps, as in map[a:1 b:2].
      for (const auto& [key, value] : map_->Sorted()) {
        if (!first) out += ' ';
        first = false;
        out.append(key).append(":").append(value);
      }
      out += ']';
      return;
    }
  }
}

std::string FmtArg::Value() const {
  std::string out;
  AppendValue(out);
  return out;
}

// Quotes the default text of any kind, so the number 5 under %q comes out as "5" with its quotes.
std::string FmtArg::Quoted() const { return Quote(Value()); }

namespace {

// Appends the text of `format` with `args` to `out` (with `out` null, only
// reads it); gives the argument of the last %w verb, if any.
const Error* formatInto(std::string* out, std::string_view format, const FmtArg* args,
                        size_t count) {
  const Error* wrapped = nullptr;
  const FmtArg* next = args;
  const FmtArg* const end = args + count;
  size_t i = 0;
  while (i < format.size()) {
    size_t percent = format.find('%', i);
    // A lone percent sign at the very end is no verb and is copied as it stands.
    if (percent == std::string_view::npos || percent + 1 >= format.size()) {
      if (out) out->append(format.substr(i));
      break;
    }
    if (out) out->append(format.substr(i, percent - i));
    size_t j = percent + 1;
    bool left = false;
    if (format[j] == '-') {
      left = true;
      ++j;
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = width * 10 + static_cast<size_t>(format[j] - '0');
      ++j;
    }
    // The format ended inside a verb, as in "%-15"; the unfinished piece is shown literally and
    // takes no argument.
    if (j >= format.size()) {
      if (out) out->append(format.substr(percent));
      break;
    }
    char verb = format[j];
    i = j + 1;
    if (verb == '%') {
      if (out) *out += '%';
      continue;
    }
    // A verb without an argument shows up in the text, as in "%!d(MISSING)", rather than reading
    // past the end.
    if (next == end) {
      if (out) out->append("%!").append(1, verb).append("(MISSING)");
      continue;
    }
    const FmtArg& arg = *next++;
    // With several %w verbs the last error wins. A %w given something other than an error is
    // formatted but sets no cause.
    if (verb == 'w' && arg.Err() != nullptr) wrapped = arg.Err();
    // Comes after the argument is taken and the cause noted, so that a pass without output matches
    // verbs to arguments just as the real one does.
    if (!out) continue;
    const size_t at = out->size();
    if (verb == 'q') {
      out->append(arg.Quoted());
    } else {
      arg.AppendValue(*out);
    }
    // Width counts bytes, after quoting, and never cuts. For "%5d" with 42 the length is 2, so
    // three spaces go in at the start of the value; with '-' they would follow it.
    const size_t length = out->size() - at;
    if (length < width) {
      if (left) {
        out->append(width - length, ' ');
      } else {
        out->insert(at, width - length, ' ');
      }
    }
  }
  return wrapped;
}

// Whether every argument can be kept for a later text: lists and maps are
// shown at once rather than copied.
bool keepable(std::initializer_list<FmtArg> args) {
  // The limit is the size of the node's args array, which keep fills without a check of its own.
  if (args.size() > kHeldArgs) return false;
  for (const FmtArg& arg : args) {
    if (arg.kind() == FmtArg::kList || arg.kind() == FmtArg::kMap) return false;
  }
  return true;
}

void keep(const FmtArg& arg, heldArg& held) {
  switch (arg.kind()) {
    case FmtArg::kString:
      held.kind = heldArg::kString;
      held.str = arg.Str();
      break;
    case FmtArg::kBool:
      held.kind = heldArg::kBool;
      held.num = arg.Int();
      break;
    case FmtArg::kInt:
      held.kind = heldArg::kInt;
      held.num = arg.Int();
      break;
    case FmtArg::kError:
      held.kind = heldArg::kError;
      // Copying the error shares its node, which keeps it alive and leaves its own text unmade
      // until needed.
      held.err = *arg.Err();
      break;
    case FmtArg::kList:
    case FmtArg::kMap:
      break;
  }
}

}  // namespace

// Turns the arguments kept for a later text back into the formatter's.
void Error::Node::make() const {
  if (recipe == Recipe::kSys) {
    std::string reason = ErrnoText(errnum);
    if (op.empty()) {
      text = std::move(reason);
    } else {
      // The text is both the source of the path and the destination of the message, so the path is
      // moved out first. The 3 extra bytes are the space and the ": ".
      std::string path = std::move(text);
      text.clear();
      text.reserve(op.size() + path.size() + reason.size() + 3);
      text.append(op).append(" ").append(path).append(": ").append(reason);
    }
  } else if (recipe == Recipe::kFormat) {
    // FmtArg has no default constructor: each slot starts as an empty
    // string and is replaced by what was kept.
    FmtArg held[kHeldArgs] = {"", "", ""};
    for (size_t k = 0; k < argCount; ++k) {
      const heldArg& a = args[k];
      switch (a.kind) {
        case heldArg::kString:
          held[k] = FmtArg(a.str);
          // Only a view of the kept string, which the node holds throughout the formatting below.
          break;
        case heldArg::kBool:
          // The comparison selects the bool constructor; the bare number would print as 1 or 0
          // instead of true or false.
          held[k] = FmtArg(a.num != 0);
          break;
        case heldArg::kInt:
          held[k] = FmtArg(static_cast<long long>(a.num));
          break;
        case heldArg::kError:
          held[k] = FmtArg(a.err);
          break;
      }
    }
    text.clear();
    formatInto(&text, format, held, argCount);
  }
  // Set last, once the text is complete; later calls of Text() return it without coming here
  // again.
  recipe = Recipe::kDone;
}

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  formatInto(&out, format, args.begin(), args.size());
  return out;
}

Error ErrorfList(ErrorFormat literal, std::initializer_list<FmtArg> args) {
  const std::string_view format = literal.View();
  Error e;
  auto node = std::make_shared<Error::Node>();
  if (keepable(args)) {
    const Error* wrapped = formatInto(nullptr, format, args.begin(), args.size());
    node->recipe = Error::Node::Recipe::kFormat;
    node->format = format;
    node->argCount = static_cast<unsigned char>(args.size());
    size_t k = 0;
    for (const FmtArg& arg : args) keep(arg, node->args[k++]);
    if (wrapped != nullptr && *wrapped) node->cause = *wrapped;
  } else {
    const Error* wrapped = formatInto(&node->text, format, args.begin(), args.size());
    if (wrapped != nullptr && *wrapped) node->cause = *wrapped;
  }
  e.node_ = std::move(node);
  return e;
}

}  // namespace launcher
