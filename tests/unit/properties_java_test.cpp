// SPDX-License-Identifier: Apache-2.0
// Loads random properties files with java.util.Properties and with Load and
// requires the same entries. The files are ASCII and their \u escapes name
// no UTF-16 surrogate, which keeps them off the places where this reader
// deliberately differs (properties_test.cpp shows those).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "properties/properties.h"
#include "support/files.h"

namespace launcher::properties {
namespace {

using launcher::testing::ReadFile;

constexpr uint32_t kSeed = 0x5eed2024;
constexpr int kFiles = 400;
constexpr auto kProgramTimeLimit = std::chrono::seconds(120);

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A fresh directory for this run's files, under LAUNCHER_TEST_TMP when set.
std::string makeScratchDir() {
  const char* base = std::getenv("LAUNCHER_TEST_TMP");
  std::string parent = base && *base ? base : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  std::string pattern = parent + "/properties_java.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// Runs `args` with standard output and standard error in the given files.
// Returns the exit status, or a description of what went wrong.
std::string runProgram(const std::vector<std::string>& args, const std::string& outPath,
                       const std::string& errPath, int& status) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return "open " + outPath + ": " + std::strerror(errno);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) {
    close(out);
    return "open " + errPath + ": " + std::strerror(errno);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int forkErrno = errno;
  close(out);
  close(err);
  if (pid < 0) return std::string("fork: ") + std::strerror(forkErrno);

  auto deadline = std::chrono::steady_clock::now() + kProgramTimeLimit;
  int wstatus = 0;
  while (true) {
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return args[0] + " did not finish in time";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(wstatus)) return args[0] + " was killed by a signal";
  status = WEXITSTATUS(wstatus);
  return "";
}

// Random file contents that lean hard on what the reader has to get right:
// backslashes next to terminators, separators and white space, comment
// markers in odd places, and escapes good and bad.
class fileGenerator {
 public:
  explicit fileGenerator(uint32_t seed) : rng_(seed) {}

  std::string Next(size_t maxPieces) {
    std::string out;
    size_t pieces = below(maxPieces + 1);
    for (size_t i = 0; i < pieces; ++i) appendPiece(out, false);
    return out;
  }

  // Exactly `pieces` pieces with no "u" after a backslash but in a whole
  // escape, so that a large file does not end in the escape error almost
  // surely.
  std::string WellFormed(size_t pieces) {
    std::string out;
    for (size_t i = 0; i < pieces; ++i) appendPiece(out, true);
    return out;
  }

 private:
  struct piece {
    std::string_view text;
    unsigned weight;
  };

  // No "d" or "D" anywhere: an escape of four hex digits then can never
  // name a surrogate.
  static constexpr std::string_view kHexDigits = "0123456789abcefABCEF";
  static constexpr piece kPieces[] = {
      {"\\", 28}, {"=", 12}, {":", 10},  {" ", 16},    {"\t", 6},      {"\f", 4},
      {"#", 6},   {"!", 4},  {"\n", 16}, {"\r", 6},    {"\r\n", 8},    {"a", 12},
      {"b", 8},   {"k", 6},  {"x", 6},   {"0", 4},     {"1", 4},       {"e", 4},
      {"F", 2},   {"t", 4},  {"n", 4},   {"r", 2},     {"f", 2},       {"u", 2},
      {"\v", 2},  {"~", 2},  {"key", 4}, {"value", 4}, {{"\0", 1}, 1}, {"\x7f", 1},
  };
  static constexpr unsigned kEscapeWeight = 6;     // a well-formed \u escape
  static constexpr unsigned kMalformedWeight = 1;  // a \u escape cut short

  size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }

  void appendPiece(std::string& out, bool wellFormed) {
    unsigned total = kEscapeWeight + kMalformedWeight;
    for (const piece& p : kPieces) total += p.weight;
    unsigned pick = static_cast<unsigned>(below(total));
    if (wellFormed && (pick >= kEscapeWeight && pick < kEscapeWeight + kMalformedWeight)) {
      pick = 0;
    }
    if (pick < kEscapeWeight) {
      out += "\\u";
      for (int i = 0; i < 4; ++i) out += kHexDigits[below(kHexDigits.size())];
      return;
    }
    pick -= kEscapeWeight;
    if (pick < kMalformedWeight) {
      out += "\\u";
      size_t digits = below(4);
      for (size_t i = 0; i < digits; ++i) out += kHexDigits[below(kHexDigits.size())];
      out += "g=\n"[below(3)];
      return;
    }
    pick -= kMalformedWeight;
    for (const piece& p : kPieces) {
      if (pick < p.weight) {
        out += wellFormed && p.text == "u" ? "v" : p.text;
        return;
      }
      pick -= p.weight;
    }
  }

  std::mt19937 rng_;
};

// What java.util.Properties made of one file.
struct javaResult {
  std::string path;
  bool failed = false;
  std::string message;
  PropertyMap entries;
};

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::vector<javaResult> parseDump(const std::string& dump) {
  std::vector<javaResult> results;
  std::stringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    if (view.starts_with("FILE ")) {
      results.emplace_back();
      results.back().path = std::string(view.substr(5));
    } else if (results.empty()) {
      continue;
    } else if (view.starts_with("ENTRY ")) {
      view.remove_prefix(6);
      size_t space = view.find(' ');
      results.back().entries.insert_or_assign(unhex(view.substr(0, space)),
                                              unhex(view.substr(space + 1)));
    } else if (view.starts_with("ERROR ")) {
      results.back().failed = true;
      results.back().message = std::string(view.substr(6));
    }
  }
  return results;
}

// Hands out the content in pieces of one size, to move the block
// boundaries around.
class pieceSource : public ByteSource {
 public:
  pieceSource(const std::string& data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    if (pos_ >= data_.size()) return {0, ErrEOF()};
    size_t n = std::min({size, piece_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  const std::string& data_;
  size_t piece_;
  size_t pos_ = 0;
};

bool isLarge(int file) { return file % 50 == 49; }

class PropertiesJavaTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string dir_;
};

TEST_F(PropertiesJavaTest, LoadsRandomFilesLikeJava) {
  if (findOnPath("javac").empty() || findOnPath("java").empty()) {
    GTEST_SKIP() << "javac and java are not both on PATH; the comparison with "
                    "java.util.Properties needs a JDK";
  }
  dir_ = makeScratchDir();
  ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);

  int status = -1;
  std::string dumper = std::string(LAUNCHER_TEST_SOURCE_DIR) + "/unit/support/PropertiesDump.java";
  std::string problem =
      runProgram({"javac", "-d", dir_, dumper}, dir_ + "/javac.out", dir_ + "/javac.err", status);
  ASSERT_EQ(problem, "");
  ASSERT_EQ(status, 0) << ReadFile(dir_ + "/javac.err");

  fileGenerator generator(kSeed);
  std::vector<std::string> contents;
  std::vector<std::string> args = {"java", "-cp", dir_, "PropertiesDump"};
  for (int i = 0; i < kFiles; ++i) {
    // Now and then a file long enough to span several read blocks of the
    // source, and a few that span the reader's own blocks of 64 KiB.
    contents.push_back(isLarge(i) ? generator.WellFormed(60000)
                                  : generator.Next(i % 40 == 39 ? 6000 : 80));
    std::string path = dir_ + "/" + std::to_string(i) + ".properties";
    std::ofstream out(path, std::ios::binary);
    out << contents.back();
    out.close();
    ASSERT_TRUE(out.good()) << "writing " << path;
    args.push_back(path);
  }
  problem = runProgram(args, dir_ + "/java.out", dir_ + "/java.err", status);
  ASSERT_EQ(problem, "");
  ASSERT_EQ(status, 0) << ReadFile(dir_ + "/java.err");
  std::vector<javaResult> java = parseDump(ReadFile(dir_ + "/java.out"));
  ASSERT_EQ(java.size(), contents.size()) << ReadFile(dir_ + "/java.err");

  const size_t pieces[] = {8192, 1, 2, 3, 7, 100};
  int loaded = 0;
  int mismatches = 0;
  for (size_t i = 0; i < contents.size() && mismatches < 10; ++i) {
    const std::string& content = contents[i];
    // The large files come whole, or in pieces of an odd size.
    size_t piece = isLarge(static_cast<int>(i)) ? (i / 50 % 2 == 0 ? size_t{1} << 20 : 7)
                                                : pieces[i % std::size(pieces)];
    pieceSource source(content, piece);
    auto [map, err] = Load(source);
    const javaResult& peer = java[i];
    if (peer.failed) {
      EXPECT_NE(peer.message.find("Malformed \\uxxxx encoding"), std::string::npos) << peer.message;
    } else {
      ++loaded;
    }
    if (isLarge(static_cast<int>(i))) {
      EXPECT_FALSE(peer.failed) << "file " << i << " of " << content.size() << " bytes";
      EXPECT_GT(content.size(), size_t{64} << 10) << "file " << i;
    }
    bool same =
        peer.failed ? err.Text() == "malformed \\uxxxx encoding" : !err && map == peer.entries;
    EXPECT_TRUE(same) << "file " << i << " of seed " << kSeed << ": " << Quote(content)
                      << "\n  ours: " << (err ? err.Text() : Quote(FmtArg(map).Value()))
                      << "\n  java: "
                      << (peer.failed ? peer.message : Quote(FmtArg(peer.entries).Value()));
    if (!same) ++mismatches;
  }
  // The comparison means little if most files end in an escape error.
  EXPECT_GT(loaded, kFiles / 2);
}

}  // namespace
}  // namespace launcher::properties
