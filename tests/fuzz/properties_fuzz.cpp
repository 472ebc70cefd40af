// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the properties reader and the line-list reader,
// delivered in small irregular pieces, and checks what holds for any input:
// the outcome does not depend on where the reads end, an error leaves no
// map, a reader that keeps a few keys agrees with the whole map, and every
// logical line has the shape the reader promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "properties/properties.h"
#include "support/memory_file_system.h"
#include "support/string_source.h"

namespace {

using launcher::ByteSource;
using launcher::ErrEOF;
using launcher::Error;
using launcher::Result;

// Hands out the input in pieces of 1 to 17 bytes chosen by a small
// generator, so that block boundaries fall anywhere; some runs deliver the
// last bytes together with the end of input, and some claim a size, right
// or wrong, that the reader asks for in one request.
class irregularSource : public ByteSource {
 public:
  irregularSource(std::string_view data, uint32_t seed)
      : data_(data), state_(seed), sizeHint_(hintFor(data.size(), seed)) {}

  size_t SizeHint() override { return sizeHint_; }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (pos_ >= data_.size()) return {0, ErrEOF()};
    state_ = state_ * 1103515245u + 12345u;
    size_t piece = sizeHint_ > 0 ? size : 1 + (state_ >> 16) % 17;
    size_t n = std::min({size, piece, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    bool eofWithBytes = pos_ == data_.size() && (state_ & 0x100) != 0;
    return {n, eofWithBytes ? ErrEOF() : Error()};
  }

 private:
  static size_t hintFor(size_t size, uint32_t seed) {
    switch (seed % 5) {
      case 0:
        return size;
      case 1:
        return size / 2;
      case 2:
        return size + 3;
      default:
        return 0;
    }
  }

  std::string_view data_;
  uint32_t state_;
  size_t sizeHint_;
  size_t pos_ = 0;
};

void require(bool holds) {
  if (!holds) std::abort();
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\f'; }

size_t trailingBackslashes(const std::string& s) {
  size_t last = s.find_last_not_of('\\');
  return last == std::string::npos ? s.size() : s.size() - last - 1;
}

void checkLines(const launcher::StringList& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Only end of input after a lone backslash gives an empty line.
    require(!line.empty() || i + 1 == lines.size());
    require(line.find_first_of("\r\n") == std::string::npos);
    if (!line.empty()) {
      require(!isWhite(line[0]) && line[0] != '#' && line[0] != '!');
    }
    require(trailingBackslashes(line) % 2 == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace props = launcher::properties;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  uint32_t seed = static_cast<uint32_t>(size);
  for (unsigned char c : input) seed = seed * 31u + c;

  irregularSource pieces(input, seed);
  auto [map, err] = props::Load(pieces);
  launcher::testing::StringSource whole(input);
  auto [wholeMap, wholeErr] = props::Load(whole);
  require(map == wholeMap && err.Text() == wholeErr.Text());
  require(!err || (err.Text() == "malformed \\uxxxx encoding" && map.empty()));

  launcher::testing::MemoryFileSystem fs;
  fs.File("/etc/jvm.config", std::string(input));

  // Keeping a few keys (two of the file's, if it has them, and one it
  // may have) gives the same outcome restricted to those keys.
  std::string_view first = map.empty() ? "a" : map.begin()->first;
  std::string_view last = map.empty() ? "" : map.Sorted().back().first;
  auto [kept, keptErr] = props::LoadFileKeys(fs, "/etc/jvm.config", {first, last, "k"});
  require(keptErr.Text() == err.Text());
  launcher::PropertyMap restricted;
  for (std::string_view key : {first, last, std::string_view("k")}) {
    if (auto it = map.find(key); it != map.end()) restricted.insert_or_assign(key, it->second);
  }
  require(kept == restricted);
  auto [lines, linesErr] = props::LoadLines(fs, "/etc/jvm.config");
  require(!linesErr);
  irregularSource linePieces(input, seed ^ 0x9e3779b9u);
  auto [pieceLines, pieceErr] = props::lineReader(linePieces).readLines();
  require(!pieceErr && pieceLines == lines);
  checkLines(lines);
  require(err || map.size() <= lines.size());

  // Decoding never makes a segment longer, whatever it holds.
  auto [decoded, decodeErr] = props::loadConvert(input.data(), 0, input.size());
  require(decoded.size() <= input.size());
  (void)decodeErr;

  auto [system, parseErr] = props::Parse(lines);
  require(!parseErr || system.empty());
  return 0;
}
