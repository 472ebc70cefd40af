// SPDX-License-Identifier: Apache-2.0
#include "properties/properties.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "properties/byte_scan.h"
#include "text/unicode.h"

namespace launcher::properties {

namespace {

bool isWhite(char b) { return b == ' ' || b == '\t' || b == '\f'; }
bool isSeparator(char b) { return b == '=' || b == ':'; }

// The position of the first separator, white space or backslash in
// [from, to), or `to`; `bytes` lies in the line reader's buffer, with its
// padding after `to`.
size_t keyStopAt(const char* bytes, size_t from, size_t to) {
  return FirstOfPadded<'=', ':', ' ', '\t', '\f', '\\'>(bytes, from, to);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error malformedEscape() { return Error::New("malformed \\uxxxx encoding"); }

// LoadFile and LoadLines name the file whose lines or entries the memory
// could not hold.
Error nameFileOf(Error err, const std::string& path) {
  if (err.Is(ErrNoMemory())) return SysError("read", path, ENOMEM);
  return err;
}

// A UTF-16 surrogate is no character and has no UTF-8 form. Each one becomes
// U+FFFD on its own, and two escapes are never joined into one character, so
// that every escape stands for what it names alone. Writes the UTF-8 form
// of `v` (at most three bytes) at `out` and returns its length.
size_t putEscapedRune(char* out, char32_t v) {
  if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  }
  if (v < 0x800) {
    out[0] = static_cast<char>(0xC0 | (v >> 6));
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (v >> 12));
  out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (v & 0x3F));
  return 3;
}

// Where a logical line's key ends: at its first separator or white space
// that no backslash takes into the key, or at its end.
size_t keyEndOf(std::string_view line) {
  size_t n = line.size();
  // A backslash takes the byte after it into the key, whatever that is.
  size_t i = keyStopAt(line.data(), 0, n);
  while (i < n && line[i] == '\\') i = i + 2 < n ? keyStopAt(line.data(), i + 2, n) : n;
  return i;
}

// Where the value begins after a key that ends at `keyEnd`: past white
// space and at most one separator, the one that may end the key included.
size_t valueStartOf(std::string_view line, size_t keyEnd) {
  size_t n = line.size();
  if (keyEnd >= n) return n;
  bool separatorSeen = isSeparator(line[keyEnd]);
  size_t i = keyEnd + 1;
  for (; i < n; ++i) {
    char b = line[i];
    if (isWhite(b)) continue;
    if (!separatorSeen && isSeparator(b)) {
      separatorSeen = true;
      continue;
    }
    break;
  }
  return i;
}

// Decodes the escapes of the `length` bytes at `bytes` over the bytes
// themselves, which works because no escape yields more bytes than it
// takes; the decoded length, or the error of a malformed \u escape.
Result<size_t> decodeInPlace(char* bytes, size_t length) {
  const char* first = static_cast<const char*>(std::memchr(bytes, '\\', length));
  if (first == nullptr) return {length, Error()};
  size_t out = static_cast<size_t>(first - bytes);
  size_t i = out;
  while (i < length) {
    // bytes[i] is a backslash.
    ++i;
    // A line never ends in an unpaired backslash; should a caller pass one,
    // it is dropped like the continuation backslash at end of input.
    if (i == length) break;
    char x = bytes[i++];
    switch (x) {
      case 't':
        bytes[out++] = '\t';
        break;
      case 'n':
        bytes[out++] = '\n';
        break;
      case 'r':
        bytes[out++] = '\r';
        break;
      case 'f':
        bytes[out++] = '\f';
        break;
      case 'u': {
        if (length - i < 4) return {0, malformedEscape()};
        char32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
          int digit = hexValue(bytes[i + k]);
          if (digit < 0) return {0, malformedEscape()};
          v = (v << 4) | static_cast<char32_t>(digit);
        }
        i += 4;
        out += putEscapedRune(bytes + out, v);
        break;
      }
      default:
        bytes[out++] = x;
    }
    const void* next = std::memchr(bytes + i, '\\', length - i);
    size_t copyEnd = next ? static_cast<size_t>(static_cast<const char*>(next) - bytes) : length;
    std::memmove(bytes + out, bytes + i, copyEnd - i);
    out += copyEnd - i;
    i = copyEnd;
  }
  return {out, Error()};
}

// Which entries a load keeps: all, or those of a few keys.
class keptKeys {
 public:
  keptKeys() = default;
  explicit keptKeys(std::initializer_list<std::string_view> keys) : keys_(keys), all_(false) {}
  bool Keeps(std::string_view key) const {
    return all_ || std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }

 private:
  std::initializer_list<std::string_view> keys_;
  bool all_ = true;
};

// Whether the escapes of the `length` bytes at `bytes` decode, as
// decodeInPlace would find them, without decoding them.
bool escapesDecode(const char* bytes, size_t length) {
  const char* end = bytes + length;
  const char* p = static_cast<const char*>(std::memchr(bytes, '\\', length));
  while (p != nullptr) {
    // p is a backslash; the byte after it is its escape.
    if (++p == end) return true;
    if (*p++ == 'u') {
      if (end - p < 4) return false;
      for (int k = 0; k < 4; ++k) {
        if (hexValue(p[k]) < 0) return false;
      }
      p += 4;
    }
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
  }
  return true;
}

// Splits a logical line of the reader's buffer and decodes its key and
// value where they lie; the map gets them when it keeps the key. The value
// of a key that the map does not keep is only checked, with the same
// error, which spares a keys-only load the decoding of every value
// (BM_LoadFileKeys of tests/bench/properties_bench.cpp).
Error decodeLine(char* line, const lineReader::span& span, const keptKeys& kept, PropertyMap& map) {
  std::string_view text(line, span.length);
  size_t keyEnd = span.keyStop != lineReader::span::kNoKeyStop ? span.keyStop : keyEndOf(text);
  size_t keyLength = keyEnd;
  if (span.backslash) {
    auto [decodedKey, keyErr] = decodeInPlace(line, keyEnd);
    if (keyErr) return keyErr;
    keyLength = decodedKey;
  }
  std::string_view key(line, keyLength);
  const bool keeps = kept.Keeps(key);
  if (!keeps && !span.backslash) return Error();
  size_t valueStart = valueStartOf(text, keyEnd);
  size_t valueLength = span.length - valueStart;
  if (!keeps) return escapesDecode(line + valueStart, valueLength) ? Error() : malformedEscape();
  if (span.backslash) {
    auto [decodedValue, valueErr] = decodeInPlace(line + valueStart, valueLength);
    if (valueErr) return valueErr;
    valueLength = decodedValue;
  }
  if (!map.Append(key, std::string_view(line + valueStart, valueLength))) return ErrNoMemory();
  return Error();
}

Result<PropertyMap> load(ByteSource& source, const keptKeys& kept) {
  PropertyMap map;
  lineReader reader(source);
  while (true) {
    auto [line, err] = reader.nextLine();
    if (err) {
      if (err.Is(ErrEOF())) break;
      return {{}, err};
    }
    if (Error malformed = decodeLine(reader.data() + line.at, line, kept, map)) {
      if (malformed.Is(ErrNoMemory())) return {{}, malformed};
      if (Error readErr = reader.drain()) return {{}, readErr};
      return {{}, malformed};
    }
  }
  if (!map.Index()) return {{}, ErrNoMemory()};
  return {std::move(map), Error()};
}

Result<PropertyMap> loadFile(const FileSystem& fs, const std::string& path, const keptKeys& kept);

// Closes a file on every way out of the scope that opened it; a failure to
// close a file that was only read changes nothing for the caller.
class closeOnExit {
 public:
  explicit closeOnExit(ReadableFile& file) : file_(file) {}
  closeOnExit(const closeOnExit&) = delete;
  closeOnExit& operator=(const closeOnExit&) = delete;
  ~closeOnExit() { (void)file_.Close(); }

 private:
  ReadableFile& file_;
};

struct refusedKey {
  std::string_view key;
  std::string_view text;
};

// The launcher sets these itself from its own options.
constexpr refusedKey kRefusedKeys[] = {
    {"config", "cannot specify config using -D option (use --config)"},
    {"log.output-file", "cannot specify server log using -D option (use --server-log-file)"},
    {"log.levels-file", "cannot specify log levels using -D option (use --log-levels-file)"},
};

}  // namespace

Result<std::string> loadConvert(const char* bytes, size_t offset, size_t length) {
  std::string out(bytes + offset, length);
  auto [decoded, err] = decodeInPlace(out.data(), length);
  if (err) return {"", err};
  out.resize(decoded);
  return {std::move(out), Error()};
}

Result<PropertyMap> Load(ByteSource& source) { return load(source, keptKeys()); }

namespace {

Result<PropertyMap> loadFile(const FileSystem& fs, const std::string& path, const keptKeys& kept) {
  auto [file, err] = fs.Open(path);
  if (err) return {{}, err};
  closeOnExit closer(*file);
  auto [map, loadErr] = load(*file, kept);
  if (loadErr) return {{}, nameFileOf(loadErr, path)};
  return {std::move(map), Error()};
}

}  // namespace

Result<PropertyMap> LoadFile(const FileSystem& fs, const std::string& path) {
  return loadFile(fs, path, keptKeys());
}

Result<PropertyMap> LoadFileKeys(const FileSystem& fs, const std::string& path,
                                 std::initializer_list<std::string_view> keys) {
  return loadFile(fs, path, keptKeys(keys));
}

Result<StringList> LoadLines(const FileSystem& fs, const std::string& path) {
  auto [file, err] = fs.Open(path);
  if (err) return {{}, err};
  closeOnExit closer(*file);
  lineReader reader(*file);
  auto [lines, readErr] = reader.readLines();
  if (readErr) return {{}, nameFileOf(readErr, path)};
  return {std::move(lines), Error()};
}

Result<PropertyMap> Parse(const StringList& list) {
  PropertyMap map;
  for (const std::string& entry : list) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return {{}, Errorf("property is malformed: %s", entry)};
    std::string_view whole(entry);
    std::string key = TrimUnicodeSpace(whole.substr(0, eq));
    std::string value = TrimUnicodeSpace(whole.substr(eq + 1));
    for (const refusedKey& refused : kRefusedKeys) {
      if (key == refused.key) return {{}, Error::New(std::string(refused.text))};
    }
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return {std::move(map), Error()};
}

}  // namespace launcher::properties
