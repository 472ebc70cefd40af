#include "properties/properties.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "text/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace launcher::properties {

namespace {

constexpr size_t kReadBlockSize = 8192;
// Configuration files hold an entry every few dozen bytes; guessing a
// little high saves growing the map's index on the way.
constexpr size_t kBytesPerEntryGuess = 80;

bool isWhite(char b) { return b == ' ' || b == '\t' || b == '\f'; }
bool isTerminator(char b) { return b == '\n' || b == '\r'; }
bool isSeparator(char b) { return b == '=' || b == ':'; }

// Bit i is set when byte i of the 16 at `p` is one of `bytes`.
template <char... bytes>
unsigned matches16(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_setzero_si128();
  ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
#else
  unsigned hits = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (((p[i] == bytes) || ...)) hits |= 1u << i;
  }
  return hits;
#endif
}

template <char... bytes>
bool isOneOf(char b) {
  return ((b == bytes) || ...);
}

// The position of the first CR or LF in [from, to), or `to`; `backslash`
// is set when a backslash comes before it. Lines are scanned 16 bytes at a
// time: a dozen or so steps for a line, where byte loops or two memchr
// calls per line cost several times more.
size_t terminatorAt(const char* bytes, size_t from, size_t to, bool& backslash) {
  size_t i = from;
  for (; i + 16 <= to; i += 16) {
    unsigned terminators = matches16<'\n', '\r'>(bytes + i);
    unsigned backslashes = matches16<'\\'>(bytes + i);
    if (terminators != 0) {
      unsigned first = static_cast<unsigned>(__builtin_ctz(terminators));
      if ((backslashes & ((1u << first) - 1)) != 0) backslash = true;
      return i + first;
    }
    if (backslashes != 0) backslash = true;
  }
  for (; i < to; ++i) {
    if (isTerminator(bytes[i])) return i;
    if (bytes[i] == '\\') backslash = true;
  }
  return to;
}

size_t terminatorAt(const char* bytes, size_t from, size_t to) {
  bool backslash = false;
  return terminatorAt(bytes, from, to, backslash);
}

// The position of the first separator, white space or backslash in
// [from, to), or `to`.
size_t keyStopAt(const char* bytes, size_t from, size_t to) {
  size_t i = from;
  for (; i + 16 <= to; i += 16) {
    unsigned hits = matches16<'=', ':', ' ', '\t', '\f', '\\'>(bytes + i);
    if (hits != 0) return i + static_cast<unsigned>(__builtin_ctz(hits));
  }
  for (; i < to; ++i) {
    if (isOneOf<'=', ':', ' ', '\t', '\f', '\\'>(bytes[i])) return i;
  }
  return to;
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

// Memory that the input asked for and could not have: a file too large for
// the memory the process may use. LoadFile and LoadLines name the file.
const Error& errNoMemory() {
  static const Error kNoMemory = ErrnoError(ENOMEM);
  return kNoMemory;
}

Error nameFileOf(Error err, const std::string& path) {
  if (err.Is(errNoMemory())) return SysError("read", path, ENOMEM);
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

// Where a logical line's key ends and its value begins.
struct keyValueSplit {
  size_t keyEnd;
  size_t valueStart;
};

keyValueSplit splitLine(std::string_view line) {
  size_t n = line.size();
  keyValueSplit split{n, n};
  bool separatorSeen = false;
  // A backslash takes the byte after it into the key, whatever that is.
  size_t i = keyStopAt(line.data(), 0, n);
  while (i < n && line[i] == '\\') i = i + 2 < n ? keyStopAt(line.data(), i + 2, n) : n;
  if (i < n) {
    split = {i, i + 1};
    separatorSeen = isSeparator(line[i]);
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

// A decoded entry waiting to be indexed.
struct decodedEntry {
  size_t keyAt, keyLength, valueAt, valueLength;
  uint32_t hash;
};

// Indexes each entry a few entries after it was decoded, so that the cache
// miss of its lookup in the index overlaps with the work on the lines that
// follow.
class indexQueue {
 public:
  explicit indexQueue(PropertyMap& map) : map_(map) {}

  // False when the index cannot grow for lack of memory.
  bool Push(size_t keyAt, size_t keyLength, size_t valueAt, size_t valueLength) {
    decodedEntry& slot = queue_[count_ % kDepth];
    if (count_ >= kDepth && !indexEntry(slot)) return false;
    slot = {keyAt, keyLength, valueAt, valueLength, map_.Prefetch(keyAt, keyLength)};
    ++count_;
    return true;
  }

  bool Flush() {
    size_t first = count_ > kDepth ? count_ - kDepth : 0;
    for (size_t i = first; i < count_; ++i) {
      if (!indexEntry(queue_[i % kDepth])) return false;
    }
    count_ = 0;
    return true;
  }

 private:
  static constexpr size_t kDepth = 8;

  bool indexEntry(const decodedEntry& e) {
    return map_.IndexText(e.keyAt, e.keyLength, e.valueAt, e.valueLength, e.hash);
  }

  PropertyMap& map_;
  decodedEntry queue_[kDepth];
  size_t count_ = 0;
};

// Splits a logical line of the map's text and decodes its key and value
// where they lie, for the queue to index.
Error decodeLine(PropertyMap& map, const lineReader::span& span, indexQueue& queue) {
  char* line = map.Text().data() + span.at;
  keyValueSplit split = splitLine(std::string_view(line, span.length));
  size_t keyLength = split.keyEnd;
  size_t valueLength = span.length - split.valueStart;
  if (span.backslash) {
    auto [decodedKey, keyErr] = decodeInPlace(line, keyLength);
    if (keyErr) return keyErr;
    auto [decodedValue, valueErr] = decodeInPlace(line + split.valueStart, valueLength);
    if (valueErr) return valueErr;
    keyLength = decodedKey;
    valueLength = decodedValue;
  }
  if (!queue.Push(span.at, keyLength, span.at + split.valueStart, valueLength)) {
    return errNoMemory();
  }
  return Error();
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

lineReader::lineReader(ByteSource& source) : lineReader(source, own_) {}

lineReader::lineReader(ByteSource& source, ByteBuffer& buffer)
    : source_(source), buffer_(buffer), pos_(buffer.size()) {}

Result<bool> lineReader::fill() {
  if (ended_) return {false, Error()};
  if (!asked_) {
    asked_ = true;
    size_t hint = source_.SizeHint();
    if (hint < SIZE_MAX) expected_ = hint;
  }
  // One byte more than the bytes still expected lets the read itself show
  // the end; a source of unknown size is read in blocks.
  size_t request = kReadBlockSize;
  if (expected_ > received_) request = std::max(request, expected_ - received_ + 1);
  char* into = buffer_.Reserve(request);
  if (into == nullptr) return {false, errNoMemory()};
  auto [n, err] = source_.Read(into, request);
  if (err && !err.Is(ErrEOF())) return {false, err};
  n = std::min(n, request);
  buffer_.Commit(n);
  received_ += n;
  if (n == 0 || err) ended_ = true;
  return {n > 0, Error()};
}

Error lineReader::drain() {
  pos_ = buffer_.size();
  while (true) {
    auto [more, err] = fill();
    if (err) return err;
    if (!more) return Error();
    pos_ = buffer_.size();
  }
}

Error lineReader::skipComment() {
  while (true) {
    size_t end = terminatorAt(buffer_.data(), pos_, buffer_.size());
    if (end < buffer_.size()) {
      pos_ = end + 1;
      return Error();
    }
    pos_ = buffer_.size();
    auto [more, err] = fill();
    if (err) return err;
    if (!more) return ErrEOF();
  }
}

// The logical line collects in place at [start, end) of the buffer: runs of
// data move back over what was dropped before them (leading white space, a
// continuation's backslash and terminator), never past bytes still unread.
Result<lineReader::span> lineReader::nextLine() {
  size_t start = pos_;
  size_t end = pos_;
  bool skipping = true;
  bool continuationStart = false;
  bool pendingBackslash = false;
  bool backslash = false;
  auto line = [&] { return span{start, end - start - (pendingBackslash ? 1 : 0), backslash}; };
  while (true) {
    if (pos_ >= buffer_.size()) {
      auto [more, err] = fill();
      if (err) return {{}, err};
      if (!more) {
        if (end == start) return {{}, ErrEOF()};
        return {line(), Error()};
      }
    }
    char* bytes = buffer_.data();
    char b = bytes[pos_];
    if (skipping) {
      if (isWhite(b) || (!continuationStart && isTerminator(b))) {
        ++pos_;
        continue;
      }
      skipping = false;
      continuationStart = false;
    }
    if (end == start && (b == '#' || b == '!')) {
      ++pos_;
      if (Error err = skipComment()) return {{}, err};
      skipping = true;
      continue;
    }
    if (isTerminator(b)) {
      ++pos_;
      if (end == start) {
        skipping = true;
        continue;
      }
      // A continuation joins with the byte after the terminator (the LF of
      // a CR LF), so that byte has to be at hand before deciding.
      if (pos_ >= buffer_.size()) {
        auto [more, err] = fill();
        if (err) return {{}, err};
        if (!more) return {line(), Error()};
      }
      if (!pendingBackslash) return {span{start, end - start, backslash}, Error()};
      --end;
      if (b == '\r' && buffer_.data()[pos_] == '\n') ++pos_;
      pendingBackslash = false;
      skipping = true;
      continuationStart = true;
      continue;
    }
    // Everything up to the next terminator is data and is taken as one run.
    if (b == '\\') backslash = true;
    size_t runEnd = terminatorAt(bytes, pos_ + 1, buffer_.size(), backslash);
    size_t length = runEnd - pos_;
    if (end == start) {
      start = end = pos_;
    } else if (end != pos_) {
      std::memmove(bytes + end, bytes + pos_, length);
    }
    if (bytes[end + length - 1] != '\\') {
      pendingBackslash = false;
    } else {
      size_t backslashes = trailingBackslashes(std::string_view(bytes + end, length));
      bool odd = backslashes % 2 == 1;
      pendingBackslash = backslashes == length ? pendingBackslash != odd : odd;
    }
    end += length;
    pos_ = runEnd;
  }
}

Result<std::string> lineReader::readLine() {
  auto [line, err] = nextLine();
  if (err) return {"", err};
  return {std::string(buffer_.data() + line.at, line.length), Error()};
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

Result<std::string> loadConvert(const char* bytes, size_t offset, size_t length) {
  std::string out(bytes + offset, length);
  auto [decoded, err] = decodeInPlace(out.data(), length);
  if (err) return {"", err};
  out.resize(decoded);
  return {std::move(out), Error()};
}

Result<PropertyMap> Load(ByteSource& source) {
  PropertyMap map;
  // Only a guess: a map that cannot have that room grows as it needs to.
  if (size_t hint = source.SizeHint()) (void)map.Reserve(hint / kBytesPerEntryGuess);
  lineReader reader(source, map.Text());
  indexQueue queue(map);
  while (true) {
    auto [line, err] = reader.nextLine();
    if (err) {
      if (err.Is(ErrEOF())) break;
      return {{}, err};
    }
    if (Error malformed = decodeLine(map, line, queue)) {
      if (malformed.Is(errNoMemory())) return {{}, malformed};
      if (Error readErr = reader.drain()) return {{}, readErr};
      return {{}, malformed};
    }
  }
  if (!queue.Flush()) return {{}, errNoMemory()};
  return {std::move(map), Error()};
}

Result<PropertyMap> LoadFile(const FileSystem& fs, const std::string& path) {
  auto [file, err] = fs.Open(path);
  if (err) return {{}, err};
  closeOnExit closer(*file);
  auto [map, loadErr] = Load(*file);
  if (loadErr) return {{}, nameFileOf(loadErr, path)};
  return {std::move(map), Error()};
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
