// SPDX-License-Identifier: Apache-2.0
#include "properties/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "properties/byte_scan.h"

namespace launcher::properties {

namespace {

// The first read asks for a block of a size that holds a whole ordinary
// configuration file; each read that fills its block doubles the next,
// up to a block large enough that a read costs little beside the work on
// what it brought, and small enough to stay in the processor's cache
// between the read and that work, which a buffer of a whole large file
// does not (BM_LoadFile of tests/bench/properties_bench.cpp, and the
// properties figure of the process benchmark: reading a large file into
// fresh memory costs more than all the work on it). Small files then
// cost a small buffer, which the peak memory of `status` shows, and a file
// that says it is smaller than the first block is read into a buffer of
// its own size (the instruction count of `status`).
constexpr size_t kFirstReadSize = 8 * 1024;
constexpr size_t kReadBlockSize = 64 * 1024;

bool isWhite(char b) { return b == ' ' || b == '\t' || b == '\f'; }
bool isTerminator(char b) { return b == '\n' || b == '\r'; }

// The position of the first CR or LF in [from, to), or `to`; `backslash`
// is set when a backslash comes before it.
size_t terminatorAt(const char* bytes, size_t from, size_t to, bool& backslash) {
  size_t i = from;
  // Most lines end in their first 16 bytes or within a few blocks of 64.
  if (i + 16 <= to) {
    unsigned terminators = Matches16<'\n', '\r'>(bytes + i);
    unsigned backslashes = Matches16<'\\'>(bytes + i);
    if (terminators != 0) {
      unsigned first = static_cast<unsigned>(__builtin_ctz(terminators));
      if ((backslashes & ((1u << first) - 1)) != 0) backslash = true;
      return i + first;
    }
    if (backslashes != 0) backslash = true;
    i += 16;
  }
  for (; i + 64 <= to; i += 64) {
    uint64_t terminators = Matches64<'\n', '\r'>(bytes + i);
    uint64_t backslashes = Matches64<'\\'>(bytes + i);
    if (terminators != 0) {
      unsigned first = static_cast<unsigned>(__builtin_ctzll(terminators));
      if ((backslashes & ((uint64_t{1} << first) - 1)) != 0) backslash = true;
      return i + first;
    }
    if (backslashes != 0) backslash = true;
  }
  for (; i + 16 <= to; i += 16) {
    unsigned terminators = Matches16<'\n', '\r'>(bytes + i);
    unsigned backslashes = Matches16<'\\'>(bytes + i);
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

// The number of backslashes that end `run`.
size_t trailingBackslashes(std::string_view run) {
  size_t last = run.find_last_not_of('\\');
  return last == std::string_view::npos ? run.size() : run.size() - last - 1;
}

}  // namespace

const Error& ErrNoMemory() {
  static const Error kNoMemory = ErrnoError(ENOMEM);
  return kNoMemory;
}

lineReader::lineReader(ByteSource& source) : source_(source), request_(kFirstReadSize) {}

Result<bool> lineReader::fill(size_t& start, size_t& end) {
  if (ended_) return {false, Error()};
  // Everything before the line in progress, and after its end, is used up.
  scanAt_ = kNoScan;
  if (start > 0 && end > start) std::memmove(buffer_.data(), buffer_.data() + start, end - start);
  end -= start;
  start = 0;
  buffer_.Truncate(end);
  pos_ = end;
  if (!asked_) {
    asked_ = true;
    // A small file of known size is read into a buffer of its size.
    size_t hint = source_.SizeHint();
    if (hint > 0 && hint < kFirstReadSize) request_ = hint + 1;
  }
  size_t request = request_;
  char* into = buffer_.Reserve(request + kLinePadding);
  if (into == nullptr) return {false, ErrNoMemory()};
  auto [n, err] = source_.Read(into, request);
  if (err && !err.Is(ErrEOF())) return {false, err};
  n = std::min(n, request);
  std::memset(into + n, 0, kLinePadding);
  if (n == request) request_ = std::min(std::max(2 * request, kFirstReadSize), kReadBlockSize);
  buffer_.Commit(n);
  if (n == 0 || err) ended_ = true;
  return {n > 0, Error()};
}

Error lineReader::drain() {
  while (true) {
    size_t none = 0;
    size_t noneEnd = 0;
    auto [more, err] = fill(none, noneEnd);
    if (err) return err;
    if (!more) return Error();
  }
}

Error lineReader::skipComment() {
  while (true) {
    bool backslash = false;
    size_t end = terminatorAt(buffer_.data(), pos_, buffer_.size(), backslash);
    if (end < buffer_.size()) {
      pos_ = end + 1;
      return Error();
    }
    size_t none = 0;
    size_t noneEnd = 0;
    auto [more, err] = fill(none, noneEnd);
    if (err) return err;
    if (!more) return ErrEOF();
  }
}

// Each block of 64 bytes is classified once, in one pass, and the lines in
// it are found from its masks: a line costs a few operations on them
// instead of searches of its own for its end and for the end of its key
// (BM_LoadFileKeys and BM_ReadLines of tests/bench/properties_bench.cpp,
// and the properties figure of the process benchmark). The blocks follow
// one another from where the scan started after the last fill; the slow
// path of nextLine rewrites only bytes before pos_, which no later line
// looks at again.
bool lineReader::scanLine(span& line) {
  const char* bytes = buffer_.data();
  const size_t size = buffer_.size();
  const size_t start = pos_;
  if (start < scanAt_ || start - scanAt_ >= 64) {
    scanAt_ = start;
    scan_ = Classify64(bytes + start);
  }
  // Bit 0 of the masks stands for the byte at `base`; the shifted ones in
  // the first block for none.
  const unsigned shift = static_cast<unsigned>(start - scanAt_);
  uint64_t terminators = scan_.terminators >> shift;
  uint64_t backslashes = scan_.backslashes >> shift;
  uint64_t keyStops = scan_.keyStops >> shift;
  size_t base = start;
  size_t keyStop = span::kNoKeyStop;
  while (true) {
    if (terminators != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(terminators));
      const uint64_t before = (uint64_t{1} << at) - 1;
      const size_t end = base + at;
      // The padding after the buffer's bytes is zero: a terminator lies
      // inside them.
      if ((backslashes & before) != 0 || end + 1 >= size) return false;
      if (keyStop == span::kNoKeyStop) {
        const uint64_t stops = keyStops & before;
        keyStop = stops != 0 ? base + static_cast<unsigned>(__builtin_ctzll(stops)) : end;
      }
      line = span{start, end - start, false, keyStop - start};
      pos_ = end + 1;
      return true;
    }
    if (backslashes != 0) return false;
    if (keyStop == span::kNoKeyStop && keyStops != 0) {
      keyStop = base + static_cast<unsigned>(__builtin_ctzll(keyStops));
    }
    const size_t next = scanAt_ + 64;
    if (next >= size) return false;
    scanAt_ = next;
    scan_ = Classify64(bytes + next);
    base = next;
    terminators = scan_.terminators;
    backslashes = scan_.backslashes;
    keyStops = scan_.keyStops;
  }
}

bool lineReader::skipScannedComment() {
  const char* bytes = buffer_.data();
  const size_t size = buffer_.size();
  const size_t start = pos_ + 1;
  if (start >= size) return false;
  if (start < scanAt_ || start - scanAt_ >= 64) {
    scanAt_ = start;
    scan_ = Classify64(bytes + start);
  }
  uint64_t terminators = scan_.terminators >> (start - scanAt_);
  size_t base = start;
  while (terminators == 0) {
    const size_t next = scanAt_ + 64;
    if (next >= size) return false;
    scanAt_ = next;
    scan_ = Classify64(bytes + next);
    base = next;
    terminators = scan_.terminators;
  }
  pos_ = base + static_cast<unsigned>(__builtin_ctzll(terminators)) + 1;
  return true;
}

// The logical line collects in place at [start, end) of the buffer: runs of
// data move back over what was dropped before them (leading white space, a
// continuation's backslash and terminator), never past bytes still unread.
Result<lineReader::span> lineReader::nextLine() {
  // Most lines are data from their first byte to a terminator, with no
  // backslash and the byte after the terminator at hand: they take the
  // steps below in one go, after the white space, blank lines and comment
  // lines before them, which the steps below would pass over too.
  const char* text = buffer_.data();
  while (pos_ < buffer_.size()) {
    char b = text[pos_];
    if (isWhite(b) || isTerminator(b)) {
      ++pos_;
      continue;
    }
    if (b == '#' || b == '!') {
      if (skipScannedComment()) continue;
      break;
    }
    if (b != '\\') {
      span line;
      if (scanLine(line)) return {line, Error()};
    }
    break;
  }
  size_t start = pos_;
  size_t end = pos_;
  bool skipping = true;
  bool continuationStart = false;
  bool pendingBackslash = false;
  bool backslash = false;
  auto line = [&] { return span{start, end - start - (pendingBackslash ? 1 : 0), backslash}; };
  while (true) {
    if (pos_ >= buffer_.size()) {
      auto [more, err] = fill(start, end);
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
      start = end = pos_;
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
        auto [more, err] = fill(start, end);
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

}  // namespace launcher::properties
