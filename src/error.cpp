// SPDX-License-Identifier: Apache-2.0
#include "error.h"

#include <cstring>

#include "text/property_map.h"
#include "text/unicode.h"

namespace launcher {

struct Error::Node {
  std::string text;
  Error cause;
  int errnum = 0;
};

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), Error(), 0});
  return e;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(cause), 0});
  return e;
}

Error Error::Sys(std::string text, int errnum) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), Error(), errnum});
  return e;
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

const Error& Error::Cause() const {
  static const Error kNone;
  return node_ ? node_->cause : kNone;
}

int Error::SysErrno() const { return node_ ? node_->errnum : 0; }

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
  std::string text = strerrordesc_np(errnum) ? strerrordesc_np(errnum) : "";
  if (text.empty()) text = "errno " + std::to_string(errnum);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::Sys(std::move(text), errnum);
}

Error ErrnoError(int errnum) { return Error::Sys(ErrnoText(errnum), errnum); }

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

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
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
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
  out += '"';
  return out;
}

std::string FmtArg::Value() const {
  switch (kind_) {
    case kString:
      return std::string(str_);
    case kBool:
      return int_ ? "true" : "false";
    case kInt:
      return std::to_string(int_);
    case kError:
      return err_->Text();
    case kList: {
      std::string out = "[";
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) out += ' ';
        out += (*list_)[i];
      }
      return out + "]";
    }
    case kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : map_->Sorted()) {
        if (!first) out += ' ';
        first = false;
        out.append(key).append(":").append(value);
      }
      return out + "]";
    }
  }
  return {};
}

std::string FmtArg::Quoted() const { return Quote(Value()); }

namespace {

struct Formatted {
  std::string text;
  const Error* wrapped = nullptr;
};

void appendPadded(std::string& out, const std::string& value, size_t width, bool left) {
  if (value.size() >= width) {
    out += value;
  } else if (left) {
    out += value;
    out.append(width - value.size(), ' ');
  } else {
    out.append(width - value.size(), ' ');
    out += value;
  }
}

Formatted formatAll(std::string_view format, std::initializer_list<FmtArg> args) {
  Formatted result;
  std::string& out = result.text;
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      ++i;
      continue;
    }
    size_t j = i + 1;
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
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    char verb = format[j];
    i = j + 1;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = *next++;
    std::string value;
    switch (verb) {
      case 'q':
        value = arg.Quoted();
        break;
      case 'w':
        if (arg.Err() != nullptr) result.wrapped = arg.Err();
        value = arg.Value();
        break;
      default:
        value = arg.Value();
        break;
    }
    appendPadded(out, value, width, left);
  }
  return result;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  return formatAll(format, args).text;
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args) {
  Formatted f = formatAll(format, args);
  if (f.wrapped != nullptr && *f.wrapped) return Error::Wrap(std::move(f.text), *f.wrapped);
  return Error::New(std::move(f.text));
}

}  // namespace launcher
