#include "properties/properties.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "text/unicode.h"

namespace launcher::properties {

namespace {

constexpr size_t kReadBlockSize = 8192;
constexpr size_t kLineStartCapacity = 1024;

bool isWhite(char b) { return b == ' ' || b == '\t' || b == '\f'; }
bool isTerminator(char b) { return b == '\n' || b == '\r'; }
bool isSeparator(char b) { return b == '=' || b == ':'; }

// The position of the first CR or LF in [from, to), or `to`. Two memchr
// scans beat a byte loop on lines of any useful length.
size_t terminatorAt(const char* bytes, size_t from, size_t to) {
  const void* lf = std::memchr(bytes + from, '\n', to - from);
  size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - bytes) : to;
  const void* cr = std::memchr(bytes + from, '\r', end - from);
  return cr ? static_cast<size_t>(static_cast<const char*>(cr) - bytes) : end;
}

// The number of backslashes that end `run`.
size_t trailingBackslashes(std::string_view run) {
  size_t last = run.find_last_not_of('\\');
  return last == std::string_view::npos ? run.size() : run.size() - last - 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error malformedEscape() { return Error::New("malformed \\uxxxx encoding"); }

// A UTF-16 surrogate is no character and has no UTF-8 form. Each one becomes
// U+FFFD on its own, and two escapes are never joined into one character, so
// that every escape stands for what it names alone.
void appendEscapedRune(std::string& out, char32_t v) {
  if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
  AppendUtf8(out, v);
}

// Where a logical line's key ends and its value begins.
struct keyValueSplit {
  size_t keyEnd;
  size_t valueStart;
};

keyValueSplit splitLine(std::string_view line) {
  size_t n = line.size();
  keyValueSplit split{n, n};
  bool separatorSeen = false;
  bool pendingBackslash = false;
  for (size_t i = 0; i < n; ++i) {
    char b = line[i];
    if (!pendingBackslash && (isSeparator(b) || isWhite(b))) {
      split = {i, i + 1};
      separatorSeen = isSeparator(b);
      break;
    }
    pendingBackslash = b == '\\' ? !pendingBackslash : false;
  }
  for (; split.valueStart < n; ++split.valueStart) {
    char b = line[split.valueStart];
    if (isWhite(b)) continue;
    if (!separatorSeen && isSeparator(b)) {
      separatorSeen = true;
      continue;
    }
    break;
  }
  return split;
}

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

lineReader::lineReader(ByteSource& source) : source_(source), buffer_(kReadBlockSize) {
  line_.reserve(kLineStartCapacity);
}

Result<bool> lineReader::fill() {
  auto [n, err] = source_.Read(buffer_.data(), buffer_.size());
  if (err && !err.Is(ErrEOF())) return {false, err};
  if (n == 0) return {false, Error()};
  valid_ = std::min(n, buffer_.size());
  pos_ = 0;
  return {true, Error()};
}

Error lineReader::skipComment() {
  while (true) {
    size_t end = terminatorAt(buffer_.data(), pos_, valid_);
    if (end < valid_) {
      pos_ = end + 1;
      return Error();
    }
    pos_ = valid_;
    auto [more, err] = fill();
    if (err) return err;
    if (!more) return ErrEOF();
  }
}

Result<size_t> lineReader::nextLine() {
  line_.clear();
  bool skipping = true;
  bool continuationStart = false;
  bool pendingBackslash = false;
  while (true) {
    if (pos_ >= valid_) {
      auto [more, err] = fill();
      if (err) return {0, err};
      if (!more) {
        if (line_.empty()) return {0, ErrEOF()};
        return {line_.size() - (pendingBackslash ? 1 : 0), Error()};
      }
    }
    char b = buffer_[pos_];
    if (skipping) {
      if (isWhite(b) || (!continuationStart && isTerminator(b))) {
        ++pos_;
        continue;
      }
      skipping = false;
      continuationStart = false;
    }
    if (line_.empty() && (b == '#' || b == '!')) {
      ++pos_;
      if (Error err = skipComment()) return {0, err};
      skipping = true;
      continue;
    }
    if (isTerminator(b)) {
      ++pos_;
      if (line_.empty()) {
        skipping = true;
        continue;
      }
      // A continuation joins with the byte after the terminator (the LF of
      // a CR LF), so that byte has to be at hand before deciding.
      if (pos_ >= valid_) {
        auto [more, err] = fill();
        if (err) return {0, err};
        if (!more) return {line_.size() - (pendingBackslash ? 1 : 0), Error()};
      }
      if (!pendingBackslash) return {line_.size(), Error()};
      line_.pop_back();
      if (b == '\r' && buffer_[pos_] == '\n') ++pos_;
      pendingBackslash = false;
      skipping = true;
      continuationStart = true;
      continue;
    }
    // Everything up to the next terminator is data and is taken as one run.
    size_t end = terminatorAt(buffer_.data(), pos_ + 1, valid_);
    std::string_view run(buffer_.data() + pos_, end - pos_);
    line_.append(run);
    size_t backslashes = trailingBackslashes(run);
    bool odd = backslashes % 2 == 1;
    pendingBackslash = backslashes == run.size() ? pendingBackslash != odd : odd;
    pos_ = end;
  }
}

Result<std::string> lineReader::readLine() {
  auto [length, err] = nextLine();
  if (err) return {"", err};
  return {line_.substr(0, length), Error()};
}

Result<StringList> lineReader::readLines() {
  StringList lines;
  while (true) {
    auto [line, err] = readLine();
    if (err.Is(ErrEOF())) return {std::move(lines), Error()};
    if (err) return {{}, err};
    lines.push_back(std::move(line));
  }
}

Error lineReader::readLinesInto(std::string& bytes, std::vector<size_t>& ends) {
  while (true) {
    auto [length, err] = nextLine();
    if (err.Is(ErrEOF())) return Error();
    if (err) return err;
    bytes.append(line_, 0, length);
    ends.push_back(bytes.size());
  }
}

Result<std::string> loadConvert(const char* bytes, size_t offset, size_t length) {
  std::string_view segment(bytes + offset, length);
  size_t backslash = segment.find('\\');
  if (backslash == std::string_view::npos) return {std::string(segment), Error()};

  std::string out;
  out.reserve(length);
  size_t i = 0;
  while (backslash != std::string_view::npos) {
    out.append(segment.substr(i, backslash - i));
    i = backslash + 1;
    // A line never ends in an unpaired backslash; should a caller pass one,
    // it is dropped like the continuation backslash at end of input.
    if (i == length) break;
    char x = segment[i++];
    switch (x) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        if (length - i < 4) return {"", malformedEscape()};
        char32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
          int digit = hexValue(segment[i + k]);
          if (digit < 0) return {"", malformedEscape()};
          v = (v << 4) | static_cast<char32_t>(digit);
        }
        i += 4;
        appendEscapedRune(out, v);
        break;
      }
      default:
        out += x;
    }
    backslash = segment.find('\\', i);
  }
  out.append(segment.substr(i));
  return {std::move(out), Error()};
}

Result<PropertyMap> Load(ByteSource& source) {
  std::string bytes;
  std::vector<size_t> ends;
  if (Error err = lineReader(source).readLinesInto(bytes, ends)) return {{}, err};

  PropertyMap map;
  size_t start = 0;
  for (size_t end : ends) {
    std::string_view line(bytes.data() + start, end - start);
    start = end;
    keyValueSplit split = splitLine(line);
    auto [key, keyErr] = loadConvert(line.data(), 0, split.keyEnd);
    if (keyErr) return {{}, keyErr};
    auto [value, valueErr] =
        loadConvert(line.data(), split.valueStart, line.size() - split.valueStart);
    if (valueErr) return {{}, valueErr};
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return {std::move(map), Error()};
}

Result<PropertyMap> LoadFile(const FileSystem& fs, const std::string& path) {
  auto [file, err] = fs.Open(path);
  if (err) return {{}, err};
  closeOnExit closer(*file);
  return Load(*file);
}

Result<StringList> LoadLines(const FileSystem& fs, const std::string& path) {
  auto [file, err] = fs.Open(path);
  if (err) return {{}, err};
  closeOnExit closer(*file);
  lineReader reader(*file);
  return reader.readLines();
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
