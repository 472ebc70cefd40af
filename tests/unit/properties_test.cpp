// SPDX-License-Identifier: Apache-2.0
#include "properties/properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/memory_file_system.h"

namespace launcher::properties {
namespace {

// Characters that a table would otherwise spell as escapes run together.
const std::string kNoBreakSpace = "\xc2\xa0";          // U+00A0
const std::string kIdeographicSpace = "\xe3\x80\x80";  // U+3000
const std::string kZeroWidthSpace = "\xe2\x80\x8b";    // U+200B, not white space
const std::string kReplacement = "\xef\xbf\xbd";       // U+FFFD
const std::string kKeyCjk = "\xe9\x94\xae";            // U+952E
const std::string kValueCjk = "\xe5\x80\xbc";          // U+503C
const std::string kLoneA0 = "\xa0";                    // not UTF-8 on its own

// The reader's read requests: the first of 8 KiB, and each after a full
// one twice the one before, up to 64 KiB.
constexpr size_t kReadBlock = 64 * 1024;

void expectBlockRequests(const std::vector<size_t>& requests, const std::string& context) {
  size_t want = 8192;
  for (size_t size : requests) {
    EXPECT_EQ(size, want) << context;
    want = std::min(2 * want, kReadBlock);
  }
}

// How a source hands out its bytes: the reader must give the same lines
// whatever the pieces are, wherever a block boundary falls.
struct deliveryMode {
  const char* name;
  size_t piece;           // most bytes per read
  bool eofWithLastBytes;  // the last bytes come together with ErrEOF()
  bool bareZeroAtEnd;     // the end is a read of no bytes and no error
};

constexpr deliveryMode kWhole{"whole", 1 << 20, false, false};
constexpr deliveryMode kDeliveries[] = {
    kWhole,
    {"one byte", 1, false, false},
    {"two bytes, EOF with the last", 2, true, false},
    {"three bytes, bare zero at end", 3, false, true},
};

class stringSource : public ByteSource {
 public:
  explicit stringSource(std::string data, deliveryMode delivery = kWhole, size_t sizeHint = 0)
      : data_(std::move(data)), delivery_(delivery), sizeHint_(sizeHint) {}

  size_t SizeHint() override { return sizeHint_; }

  Result<size_t> Read(char* buffer, size_t size) override {
    requests_.push_back(size);
    if (pos_ >= data_.size()) return {0, delivery_.bareZeroAtEnd ? Error() : ErrEOF()};
    size_t n = std::min({size, delivery_.piece, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    bool last = pos_ == data_.size();
    return {n, last && delivery_.eofWithLastBytes ? ErrEOF() : Error()};
  }

  const std::vector<size_t>& requests() const { return requests_; }

 private:
  std::string data_;
  deliveryMode delivery_;
  size_t sizeHint_;
  size_t pos_ = 0;
  std::vector<size_t> requests_;
};

// Delivers `data`, then fails; the failing read also carries bytes, which
// must not reach any line.
class failingSource : public ByteSource {
 public:
  failingSource(std::string data, Error failure)
      : data_(std::move(data)), failure_(std::move(failure)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (delivered_) {
      std::memset(buffer, 'z', size);
      return {size, failure_};
    }
    delivered_ = true;
    size_t n = std::min(size, data_.size());
    std::memcpy(buffer, data_.data(), n);
    return {n, Error()};
  }

 private:
  std::string data_;
  Error failure_;
  bool delivered_ = false;
};

StringList readAllLines(const std::string& input, deliveryMode delivery) {
  stringSource source(input, delivery);
  lineReader reader(source);
  auto [lines, err] = reader.readLines();
  EXPECT_FALSE(err) << err.Text();
  return lines;
}

TEST(LineReaderTest, CutsLogicalLines) {
  struct Case {
    std::string input;
    StringList want;
  } cases[] = {
      {"", {}},
      {"# comment\n! comment\n\n  \t\f\n   # indented comment\n", {}},
      {"-Xmx4G\n# heap\n\n-XX:+UseG1GC\n", {"-Xmx4G", "-XX:+UseG1GC"}},
      {"-XX:OnOutOfMemoryError=kill -9 %p\n", {"-XX:OnOutOfMemoryError=kill -9 %p"}},
      // Leading white space goes, trailing white space stays.
      {" \t\f-a  \n", {"-a  "}},
      // No key/value split and no escape decoding at this level.
      {"-Dsep=\\t\n-Dx=\\u0041\n", {"-Dsep=\\t", "-Dx=\\u0041"}},
      {"a # b\nc ! d\n", {"a # b", "c ! d"}},
      {"-a\n-a\n", {"-a", "-a"}},
      {"last", {"last"}},
      // Terminators: LF, CR, CR LF, and a mix.
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\rb\r\n\nc", {"a", "b", "c"}},
      // Vertical tab and NUL are data.
      {"\va\n", {"\va"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      // Continuation: an odd number of trailing backslashes.
      {"-Dlist=a,\\\n   b\n", {"-Dlist=a,b"}},
      {"a\\\r\n\t b\n", {"ab"}},
      {"a\\\r b\r", {"ab"}},
      {"a\\\\\nb\n", {"a\\\\", "b"}},
      {"a\\\\\\\nb\n", {"a\\\\b"}},
      {"a\\\nb\\\nc\n", {"abc"}},
      // A continuation line that is blank ends the logical line.
      {"x=1\\\n\ny=2\n", {"x=1", "y=2"}},
      {"x=1\\\r\n\r\ny=2\r\n", {"x=1", "y=2"}},
      {"x=1\\\n   \ny=2\n", {"x=1", "y=2"}},
      // LF CR after the backslash is two terminators, not one.
      {"x=1\\\n\ry=2\n", {"x=1", "y=2"}},
      // Comment markers count only while the logical line is empty.
      {"k=v\\\n#x\n", {"k=v#x"}},
      {"\\\n# comment\nk=v\n", {"k=v"}},
      {"\\\n  ! comment\nk=v\n", {"k=v"}},
      // A comment never continues.
      {"# note \\\nk=v\n", {"k=v"}},
      {"# note \\\r\nk=v\n", {"k=v"}},
      {"k=v\n# no terminator", {"k=v"}},
      // End of input ends the last line and drops a final odd backslash.
      {"k=v\\", {"k=v"}},
      {"k=v\\\n", {"k=v"}},
      {"k=v\\\\", {"k=v\\\\"}},
      // A lone backslash at the end is the one way to an empty line.
      {"-Xmx1G\n\\", {"-Xmx1G", ""}},
      {"-Xmx1G\n  \\\n", {"-Xmx1G", ""}},
      // A CR LF, unlike CR or LF alone, finds its second byte and continues.
      {"-Xmx1G\n\\\r\n", {"-Xmx1G"}},
      {"-Xmx1G\n\\\r", {"-Xmx1G", ""}},
      {"-Xmx1G\n\\\n  ", {"-Xmx1G"}},
      {"\\\n\\\n", {""}},
  };
  for (const deliveryMode& delivery : kDeliveries) {
    for (const Case& c : cases) {
      EXPECT_EQ(readAllLines(c.input, delivery), c.want)
          << Quote(c.input) << " delivered " << delivery.name;
    }
  }
}

TEST(LineReaderTest, ReportsEndOfInputRepeatedly) {
  stringSource source("a\n");
  lineReader reader(source);
  EXPECT_EQ(reader.readLine().value, "a");
  EXPECT_TRUE(reader.readLine().error.Is(ErrEOF()));
  EXPECT_TRUE(reader.readLine().error.Is(ErrEOF()));
}

TEST(LineReaderTest, ReadsLongLinesWholeInBlocks) {
  // Three physical lines, each continued onto the next after leading white
  // space, make one logical line of 300000 bytes, over several read blocks.
  const size_t partSizes[] = {99000, 99000, 300000 - 5 - 198000};
  std::string want = "long=";
  std::string input = "long=";
  for (size_t part = 0; part < 3; ++part) {
    std::string text(partSizes[part], static_cast<char>('a' + part));
    text[100] = '\\';  // an escaped pair inside the line does not continue it
    text[101] = '\\';
    want += text;
    input += text + (part < 2 ? "\\\n \t " : "\nnext=1\n");
  }

  stringSource source(input);
  lineReader reader(source);
  auto [lines, err] = reader.readLines();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 300000u);
  EXPECT_TRUE(lines[0] == want);
  EXPECT_EQ(lines[1], "next=1");
  expectBlockRequests(source.requests(), "a long line");
  EXPECT_LE(source.requests().size(), (input.size() + kReadBlock - 1) / kReadBlock + 4);

  stringSource again(input);
  auto [map, loadErr] = Load(again);
  ASSERT_FALSE(loadErr) << loadErr.Text();
  // Each escaped pair decodes to one byte.
  EXPECT_EQ(map.find("long")->second.size(), 300000u - 5 - 3);
}

// The size a source claims, right, out of date or beyond any memory (as a
// sparse file of many gigabytes claims), changes nothing: the reader asks
// for blocks, and holds only the line in progress.
TEST(LineReaderTest, ReadsInBlocksWhateverSizeTheSourceClaims) {
  const std::string input = "a=1\nlong=" + std::string(150000, 'x') + "\n# the end";
  for (size_t hint : {size_t{0}, input.size(), input.size() - 100, size_t{10}, size_t{1} << 46,
                      SIZE_MAX}) {
    stringSource source(input, kWhole, hint);
    auto [map, err] = Load(source);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.find("long")->second.size(), 150000u);
    if (hint > 0 && hint < 8192) {
      EXPECT_EQ(source.requests().front(), hint + 1);
    } else {
      expectBlockRequests(source.requests(), std::to_string(hint));
    }

    stringSource lines(input, kWhole, hint);
    auto [list, linesErr] = lineReader(lines).readLines();
    ASSERT_FALSE(linesErr) << linesErr.Text();
    EXPECT_EQ(list.size(), 2u);
  }
}

TEST(LineReaderTest, ReturnsReadErrorsUnchanged) {
  Error failure = SysError("read", "/etc/jvm.config", EIO);
  // The terminator of "b" ends the block, and the byte after it is needed
  // to rule out a continuation, so the failing read comes first.
  failingSource source("a\nb\n", failure);
  lineReader reader(source);
  EXPECT_EQ(reader.readLine().value, "a");
  auto [line, err] = reader.readLine();
  EXPECT_TRUE(err.Is(failure));
  EXPECT_EQ(line, "");

  failingSource again("a\nb", failure);
  auto [lines, linesErr] = lineReader(again).readLines();
  EXPECT_TRUE(linesErr.Is(failure));
  EXPECT_TRUE(lines.empty());
}

Result<PropertyMap> loadString(const std::string& input) {
  stringSource source(input);
  return Load(source);
}

TEST(LoadTest, SplitsKeysAndValues) {
  struct Case {
    std::string input;
    PropertyMap want;
  } cases[] = {
      {"", {}},
      {"# only\n! comments\n\n \t \n", {}},
      {"key=value", {{"key", "value"}}},
      {"key:value", {{"key", "value"}}},
      {"key value", {{"key", "value"}}},
      {"key = value", {{"key", "value"}}},
      {"key : value", {{"key", "value"}}},
      {"key\tvalue", {{"key", "value"}}},
      {"key\f\fvalue", {{"key", "value"}}},
      {"   key=value", {{"key", "value"}}},
      {"key", {{"key", ""}}},
      {"key=", {{"key", ""}}},
      {"key   ", {{"key", ""}}},
      {"key==value", {{"key", "=value"}}},
      {"key = = value", {{"key", "= value"}}},
      {"key :value", {{"key", "value"}}},
      {"key:=value", {{"key", "=value"}}},
      {"=value", {{"", "value"}}},
      {":", {{"", ""}}},
      {"key=value   ", {{"key", "value   "}}},
      {"key=a # b", {{"key", "a # b"}}},
      {"   # note", {}},
      // Escaped separators and white space belong to the key.
      {"a\\:b=1", {{"a:b", "1"}}},
      {"a\\ b=1", {{"a b", "1"}}},
      {"a\\=b\\\tc d", {{"a=b\tc", "d"}}},
      {"a\\\\=1", {{"a\\", "1"}}},
      {"a\\\\\\=b=1", {{"a\\=b", "1"}}},
      {"\\#k=\\!v", {{"#k", "!v"}}},
      {"k\vx=1", {{"k\vx", "1"}}},
      // Continuations join before the split.
      {"list=a,\\\n    b", {{"list", "a,b"}}},
      {"x=a\\\\\ny=b", {{"x", "a\\"}, {"y", "b"}}},
      {"x=1\\\n\ny=2", {{"x", "1"}, {"y", "2"}}},
      {"x=1\\\r\n\r\ny=2", {{"x", "1"}, {"y", "2"}}},
      {"x=1\\\r\ny=2", {{"x", "1y=2"}}},
      {"k\\\n  ey=v", {{"key", "v"}}},
      {"a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
      {"a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}},
      // A final lone backslash makes an entry with the empty key.
      {"k=v\n\\", {{"k", "v"}, {"", ""}}},
      {"k=v\n  \\\n", {{"k", "v"}, {"", ""}}},
      // Escapes.
      {"v=\\t\\n\\r\\f", {{"v", "\t\n\r\f"}}},
      {"v=\\q\\b\\\\\\ ", {{"v", "qb\\ "}}},
      {"v=\\u0041\\u004a\\u004A", {{"v", "AJJ"}}},
      {"v=x\\u0000y", {{"v", std::string("x\0y", 3)}}},
      {"v=\\\\u0041", {{"v", "\\u0041"}}},
      {"\\u006b=\\u0076", {{"k", "v"}}},
      {"v=\\u0020 ", {{"v", "  "}}},
  };
  for (const Case& c : cases) {
    auto [map, err] = loadString(c.input);
    EXPECT_FALSE(err) << Quote(c.input) << ": " << err.Text();
    EXPECT_EQ(map, c.want) << Quote(c.input);
  }
}

// A full load of a large file holds its entries in at most twice the
// file's bytes whatever the length of its lines, and in little more than
// the file when they are of ordinary length; duplicates of a key stay in
// the text as replaced records without breaking the bound.
TEST(LoadTest, HoldsALargeFileInAtMostTwiceItsBytes) {
  constexpr size_t kSize = 4 << 20;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Each line is appended piece by piece: GCC 12 at -O3 warns falsely
  // (-Wrestrict) about the inlined operator+ of string temporaries.
  auto make = [&](auto line) {
    std::string text;
    for (size_t i = 0; text.size() < kSize; ++i) line(text, i);
    return text;
  };
  auto fourLetters = [&](std::string& out, size_t i) {
    for (int d = 0; d < 4; ++d, i /= alphabet.size()) out += alphabet[i % alphabet.size()];
    out += '\n';
  };
  struct Case {
    const char* name;
    std::string text;
    double bound;
  } cases[] = {
      {"four-letter keys", make(fourLetters), 2.0},
      {"numbered keys", make([](std::string& out, size_t i) {
         out.append("k").append(std::to_string(i)).append("\n");
       }),
       2.0},
      {"short pairs", make([](std::string& out, size_t i) {
         std::string n = std::to_string(i);
         out.append("k").append(n).append("=v").append(n).append("\n");
       }),
       2.0},
      {"one key again and again", make([](std::string& out, size_t) { out.append("a\n"); }), 2.0},
      {"a few keys again and again",
       make([&](std::string& out, size_t i) { fourLetters(out, i % 5000); }), 2.0},
      {"settings", make([](std::string& out, size_t i) {
         std::string n = std::to_string(i * 2654435761u % 100000000);
         out.append("server.module.").append(n).append(".setting = /opt/app/data/");
         out.append(n).append("/value\n");
       }),
       1.2},
  };
  for (const Case& c : cases) {
    auto [map, err] = loadString(c.text);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_GT(map.size(), 0u) << c.name;
    EXPECT_LE(static_cast<double>(map.Footprint()), c.bound * static_cast<double>(c.text.size()))
        << c.name << ": " << map.size() << " entries";
  }
}

// Where the reader is byte-oriented and produces UTF-8, unlike a reader
// that works on UTF-16 characters.
TEST(LoadTest, KeepsBytesAndEncodesEscapesAsUtf8) {
  struct Case {
    std::string input;
    PropertyMap want;
  } cases[] = {
      {"v=\\u007F", {{"v", "\x7f"}}},
      {"v=\\u0080", {{"v", "\xc2\x80"}}},
      {"v=\\u00e9", {{"v", "\xc3\xa9"}}},
      {"v=\\u07FF", {{"v", "\xdf\xbf"}}},
      {"v=\\u0800", {{"v", "\xe0\xa0\x80"}}},
      {"v=\\u20AC", {{"v", "\xe2\x82\xac"}}},
      {"v=\\uFFFF", {{"v", "\xef\xbf\xbf"}}},
      // Each surrogate on its own, even a well-formed pair.
      {"v=\\uD83D\\uDE00", {{"v", kReplacement + kReplacement}}},
      {"v=\\ud800x\\uDFFF", {{"v", kReplacement + "x" + kReplacement}}},
      // UTF-8 text is split at the separator and kept whole.
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87=\xd0\xb7\xd0\xbd\xd0\xb0\xd1\x87",
       {{"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "\xd0\xb7\xd0\xbd\xd0\xb0\xd1\x87"}}},
      {kKeyCjk + " " + kValueCjk + "\\u0041", {{kKeyCjk, kValueCjk + "A"}}},
      {kKeyCjk + "\\ " + kKeyCjk + ":\\t" + kValueCjk,
       {{kKeyCjk + " " + kKeyCjk, "\t" + kValueCjk}}},
      // An escaped first byte of a character leaves the character whole.
      {"v=\\\xc3\xa9", {{"v", "\xc3\xa9"}}},
      // A no-break space is not white space here.
      {"k" + kNoBreakSpace + "=v", {{"k" + kNoBreakSpace, "v"}}},
      // Bytes that are not UTF-8 pass through, escapes or not.
      {"k\xff=\xfe\x80", {{"k\xff", "\xfe\x80"}}},
      {"k\xff=\xfe\\t\x80", {{"k\xff", "\xfe\t\x80"}}},
  };
  for (const Case& c : cases) {
    auto [map, err] = loadString(c.input);
    EXPECT_FALSE(err) << Quote(c.input) << ": " << err.Text();
    EXPECT_EQ(map, c.want) << Quote(c.input);
  }
}

TEST(LoadTest, RefusesMalformedUnicodeEscapes) {
  const char* cases[] = {
      "v=\\u004",     "v=\\u",    "v=\\u00G1", "v=\\u 041",
      "v=\\u12\\n",   "k\\u00=1", "k\\u00e:1", "good=1\nbad=\\uXYZW\nlater=2\n",
      "\\u0041\\u=1",
  };
  for (const char* input : cases) {
    auto [map, err] = loadString(input);
    EXPECT_EQ(err.Text(), "malformed \\uxxxx encoding") << Quote(input);
    EXPECT_TRUE(map.empty()) << Quote(input);
  }
}

TEST(LoadTest, ReadErrorComesBeforeAnyLineIsSplit) {
  Error failure = SysError("read", "/opt/app/etc/node.properties", EIO);
  failingSource source("a=1\nbad=\\u00G1\n", failure);
  auto [map, err] = Load(source);
  EXPECT_TRUE(err.Is(failure)) << err.Text();
  EXPECT_TRUE(map.empty());
}

TEST(LoadConvertTest, DecodesTheSegmentOnly) {
  std::string bytes = "xx\\u0041\\tyy";
  EXPECT_EQ(loadConvert(bytes.data(), 2, 8).value, "A\t");
  EXPECT_EQ(loadConvert(bytes.data(), 0, 2).value, "xx");
  EXPECT_EQ(loadConvert(bytes.data(), 5, 0).value, "");
  // The four digits have to lie inside the segment.
  EXPECT_EQ(loadConvert(bytes.data(), 2, 5).error.Text(), "malformed \\uxxxx encoding");
}

// Counts closes, can fail them, and can fail an open with a given error.
class recordingFileSystem : public FileSystem {
 public:
  explicit recordingFileSystem(const testing::MemoryFileSystem& inner) : inner_(inner) {}

  Result<FileStatus> Stat(const std::string& path) const override { return inner_.Stat(path); }
  Error MkdirAll(const std::string& path, unsigned mode) const override {
    return inner_.MkdirAll(path, mode);
  }
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) const override {
    if (OpenFailure) return {nullptr, OpenFailure};
    auto [file, err] = inner_.Open(path);
    if (err) return {nullptr, err};
    return {std::make_unique<recordingFile>(std::move(file), Closes), Error()};
  }

  Error OpenFailure;
  std::shared_ptr<int> Closes = std::make_shared<int>(0);

 private:
  class recordingFile : public ReadableFile {
   public:
    recordingFile(std::unique_ptr<ReadableFile> inner, std::shared_ptr<int> closes)
        : inner_(std::move(inner)), closes_(std::move(closes)) {}
    Result<size_t> Read(char* buffer, size_t size) override { return inner_->Read(buffer, size); }
    Error Close() override {
      ++*closes_;
      (void)inner_->Close();
      return SysError("close", "file", EIO);
    }

   private:
    std::unique_ptr<ReadableFile> inner_;
    std::shared_ptr<int> closes_;
  };

  const testing::MemoryFileSystem& inner_;
};

class LoadFileTest : public ::testing::Test {
 protected:
  LoadFileTest() {
    files_.File("/etc/node.properties", "node.id=1\nnode.data-dir=/var/data\n")
        .File("/etc/bad.properties", "a=1\nb=\\u12\n")
        .File("/etc/broken.properties", "a=1\n")
        .FailReads("/etc/broken.properties", EIO)
        .File("/etc/locked.properties", "a=1\n", 0)
        .File("/etc/jvm.config", "-server\n# heap\n-Xmx1G\n")
        .Dir("/etc/dir");
  }

  testing::MemoryFileSystem files_;
  recordingFileSystem fs_{files_};
};

TEST_F(LoadFileTest, LoadsAndClosesOnEveryPath) {
  auto [map, err] = LoadFile(fs_, "/etc/node.properties");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(map, (PropertyMap{{"node.id", "1"}, {"node.data-dir", "/var/data"}}));
  EXPECT_EQ(*fs_.Closes, 1);

  auto [lines, linesErr] = LoadLines(fs_, "/etc/jvm.config");
  EXPECT_FALSE(linesErr) << linesErr.Text();
  EXPECT_EQ(lines, (StringList{"-server", "-Xmx1G"}));
  EXPECT_EQ(*fs_.Closes, 2);

  struct Case {
    std::string path, wantErr;
  } failures[] = {
      {"/etc/bad.properties", "malformed \\uxxxx encoding"},
      {"/etc/broken.properties", "read /etc/broken.properties: input/output error"},
      {"/etc/dir", "read /etc/dir: is a directory"},
  };
  for (const Case& c : failures) {
    int before = *fs_.Closes;
    auto [badMap, badErr] = LoadFile(fs_, c.path);
    EXPECT_EQ(badErr.Text(), c.wantErr);
    EXPECT_TRUE(badMap.empty()) << c.path;
    EXPECT_EQ(*fs_.Closes, before + 1) << c.path;
  }
  for (const char* path : {"/etc/broken.properties", "/etc/dir"}) {
    int before = *fs_.Closes;
    auto [badLines, badErr] = LoadLines(fs_, path);
    EXPECT_EQ(badErr.Text().rfind("read ", 0), 0u) << badErr.Text();
    EXPECT_TRUE(badLines.empty()) << path;
    EXPECT_EQ(*fs_.Closes, before + 1) << path;
  }
}

// Keeping a few keys changes what the map holds, never what is read,
// checked or reported.
TEST_F(LoadFileTest, KeepsOnlyTheNamedKeysAndFailsAsLoadFileDoes) {
  files_.File("/etc/launcher.properties",
              "main-class=First\nother=\\u0041\nmain\\-class = Later\n"
              "agent\\\n  -name:lib.so\nmain-class=Last\nprocess-name\n")
      .File("/etc/bad-elsewhere.properties", "main-class=X\nother=\\u00G1\n")
      .File("/etc/broken-later.properties", "main-class=X\nx=\\u00G1\n")
      .FailReads("/etc/broken-later.properties", EIO);
  auto [map, err] =
      LoadFileKeys(fs_, "/etc/launcher.properties", {"main-class", "agent-name", "process-name"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(map, (PropertyMap{{"main-class", "Last"}, {"agent-name", "lib.so"}, {"process-name", ""}}));
  EXPECT_EQ(LoadFileKeys(fs_, "/etc/launcher.properties", {"absent"}).value, PropertyMap());

  for (const char* path : {"/etc/bad-elsewhere.properties", "/etc/broken-later.properties",
                           "/etc/dir", "/etc/missing.properties"}) {
    int before = *fs_.Closes;
    auto [keptMap, keptErr] = LoadFileKeys(fs_, path, {"main-class"});
    auto [allMap, allErr] = LoadFile(fs_, path);
    EXPECT_TRUE(keptErr) << path;
    EXPECT_EQ(keptErr.Text(), allErr.Text()) << path;
    EXPECT_TRUE(keptMap.empty()) << path;
    EXPECT_EQ(*fs_.Closes - before, std::string(path) == "/etc/missing.properties" ? 0 : 2) << path;
  }
}

TEST_F(LoadFileTest, ReturnsOpenErrorsUnchanged) {
  struct Case {
    std::string path, wantErr;
    int wantErrno;
  } cases[] = {
      {"/etc/missing.properties", "open /etc/missing.properties: no such file or directory",
       ENOENT},
      {"/etc/locked.properties", "open /etc/locked.properties: permission denied", EACCES},
      {"/etc/node.properties/x", "open /etc/node.properties/x: not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    auto [map, err] = LoadFile(fs_, c.path);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(err.SysErrno(), c.wantErrno) << c.path;
    auto [lines, linesErr] = LoadLines(fs_, c.path);
    EXPECT_EQ(linesErr.Text(), c.wantErr);
  }
  EXPECT_EQ(*fs_.Closes, 0);

  fs_.OpenFailure = Error::New("open /etc/node.properties: too many open files");
  EXPECT_TRUE(LoadFile(fs_, "/etc/node.properties").error.Is(fs_.OpenFailure));
  EXPECT_TRUE(LoadLines(fs_, "/etc/node.properties").error.Is(fs_.OpenFailure));
}

TEST(ParseTest, BuildsThePropertyMap) {
  struct Case {
    StringList list;
    PropertyMap want;
  } cases[] = {
      {{}, {}},
      {{"a=1"}, {{"a", "1"}}},
      {{" a = 1 "}, {{"a", "1"}}},
      {{"a=x=y"}, {{"a", "x=y"}}},
      {{"a="}, {{"a", ""}}},
      {{"=x"}, {{"", "x"}}},
      {{"a=1", "b=2", "a=3"}, {{"a", "3"}, {"b", "2"}}},
      {{"a=\\u0041\\t"}, {{"a", "\\u0041\\t"}}},
      {{"\t\n\v\f\r a \r=\r b c \t"}, {{"a", "b c"}}},
      {{kNoBreakSpace + "a" + kNoBreakSpace + "=" + kIdeographicSpace + "b" + kIdeographicSpace},
       {{"a", "b"}}},
      {{kZeroWidthSpace + "a=1"}, {{kZeroWidthSpace + "a", "1"}}},
      // A lone 0xA0 byte is not UTF-8 and so not a no-break space.
      {{kLoneA0 + "a=1" + kLoneA0}, {{kLoneA0 + "a", "1" + kLoneA0}}},
      {{"Config=x", "config.file=x", "log.output-file.x=y", "LOG.LEVELS-FILE=z"},
       {{"Config", "x"},
        {"config.file", "x"},
        {"log.output-file.x", "y"},
        {"LOG.LEVELS-FILE", "z"}}},
  };
  for (const Case& c : cases) {
    auto [map, err] = Parse(c.list);
    EXPECT_FALSE(err) << FmtArg(c.list).Value() << ": " << err.Text();
    EXPECT_EQ(map, c.want) << FmtArg(c.list).Value();
  }
}

TEST(ParseTest, RefusesMalformedEntriesAndReservedKeys) {
  struct Case {
    StringList list;
    std::string wantErr;
  } cases[] = {
      {{"flag"}, "property is malformed: flag"},
      {{"a=1", " flag ", "config=x"}, "property is malformed:  flag "},
      {{" config = x"}, "cannot specify config using -D option (use --config)"},
      {{kIdeographicSpace + "config" + kNoBreakSpace + "=x"},
       "cannot specify config using -D option (use --config)"},
      {{"log.output-file=/tmp/x"},
       "cannot specify server log using -D option (use --server-log-file)"},
      {{"a=1", "log.levels-file="},
       "cannot specify log levels using -D option (use --log-levels-file)"},
  };
  for (const Case& c : cases) {
    auto [map, err] = Parse(c.list);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_FALSE(err.Cause());
    EXPECT_TRUE(map.empty()) << FmtArg(c.list).Value();
  }
}

}  // namespace
}  // namespace launcher::properties
