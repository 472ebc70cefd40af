// SPDX-License-Identifier: Apache-2.0
// Throughput of the properties reader on a large text, held in memory or
// in a file: plain lines, escapes, continuation lines, comments and blank
// lines, the keys in random order, and files of nothing but short keys,
// with short values and with none; the reader that keeps only a few keys,
// as the launcher configuration is read; and the cost of keys crafted to
// collide in the map's index beside ordinary keys of the same shape. The
// peak memory of a load is for the process benchmark to measure: here the
// inputs themselves sit in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "directory/file_system.h"
#include "properties/properties.h"
#include "support/properties_text.h"
#include "support/string_source.h"

namespace {

using launcher::ByteSource;
using launcher::ErrEOF;
using launcher::Error;
using launcher::Result;

using launcher::bench::MakePropertiesText;
using launcher::bench::PropertiesMix;

constexpr size_t kInputSize = 50u << 20;

const std::string& input(PropertiesMix kind) {
  static const std::string messages = MakePropertiesText(PropertiesMix::kMessages, kInputSize);
  static const std::string settings = MakePropertiesText(PropertiesMix::kShortSettings, kInputSize);
  static const std::string shortKeys = MakePropertiesText(PropertiesMix::kShortKeys, kInputSize);
  static const std::string bareKeys = MakePropertiesText(PropertiesMix::kBareKeys, kInputSize);
  switch (kind) {
    case PropertiesMix::kMessages:
      return messages;
    case PropertiesMix::kShortSettings:
      return settings;
    case PropertiesMix::kShortKeys:
      return shortKeys;
    case PropertiesMix::kBareKeys:
      break;
  }
  return bareKeys;
}

// Writes `data` to a fresh file; its path, or "" when it cannot.
std::string writeInput(const std::string& data) {
  char path[] = "/tmp/properties_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  if (!written) {
    unlink(path);
    return "";
  }
  return path;
}

// Reads `data` from memory once per iteration; gives the number of entries.
size_t loadEach(benchmark::State& state, const std::string& data) {
  size_t entries = 0;
  for (auto _ : state) {
    launcher::testing::StringSource source(data);
    auto result = launcher::properties::Load(source);
    if (result.error) {
      state.SkipWithError(result.error.Text().c_str());
      break;
    }
    entries = result.value.size();
    benchmark::DoNotOptimize(result);
  }
  return entries;
}

void BM_Load(benchmark::State& state) {
  const std::string& data = input(static_cast<PropertiesMix>(state.range(0)));
  const size_t entries = loadEach(state, data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_Load)
    ->Arg(static_cast<int>(PropertiesMix::kMessages))
    ->Arg(static_cast<int>(PropertiesMix::kShortSettings))
    ->Arg(static_cast<int>(PropertiesMix::kShortKeys))
    ->Arg(static_cast<int>(PropertiesMix::kBareKeys))
    ->Unit(benchmark::kMillisecond);

// The whole road of a configuration file: open, reads of 64 KiB, the split
// and the index; or, as the launcher configuration is read, the same with
// only three keys kept.
void loadFileEach(benchmark::State& state, bool fewKeys) {
  const std::string& data = input(static_cast<PropertiesMix>(state.range(0)));
  std::string path = writeInput(data);
  if (path.empty()) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  launcher::OsFileSystem fs;
  for (auto _ : state) {
    auto result = fewKeys ? launcher::properties::LoadFileKeys(
                                fs, path, {"main-class", "agent-name", "process-name"})
                          : launcher::properties::LoadFile(fs, path);
    if (result.error) {
      state.SkipWithError(result.error.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_LoadFile(benchmark::State& state) { loadFileEach(state, false); }
BENCHMARK(BM_LoadFile)
    ->Arg(static_cast<int>(PropertiesMix::kMessages))
    ->Arg(static_cast<int>(PropertiesMix::kShortSettings))
    ->Arg(static_cast<int>(PropertiesMix::kShortKeys))
    ->Arg(static_cast<int>(PropertiesMix::kBareKeys))
    ->Unit(benchmark::kMillisecond);

void BM_LoadFileKeys(benchmark::State& state) { loadFileEach(state, true); }
BENCHMARK(BM_LoadFileKeys)
    ->Arg(static_cast<int>(PropertiesMix::kMessages))
    ->Arg(static_cast<int>(PropertiesMix::kShortKeys))
    ->Unit(benchmark::kMillisecond);

// 20,000 keys of 240 bytes built from 15 pairs of 8-byte words. In the
// colliding set, each pair either stays as it is or has the top bits of
// bytes 3 and 7 of the first word and byte 7 of the second flipped: for a
// hash that mixes word by word with an xor, a product with an odd constant
// and a shift, that flip cancels itself out, so all the keys share one
// hash whatever its seed, and an index that trusts it probes every earlier
// key for each new one. The ordinary set flips the low bit instead, which
// gives keys of the same length and bytes that a hash must tell apart.
enum class KeySet { kOrdinary, kColliding };

std::string keysText(KeySet set) {
  constexpr size_t kKeys = 20000;
  constexpr size_t kPairs = 15;
  const uint64_t firstFlip = set == KeySet::kColliding ? 0x8000000000000000u : 0x0000000100000000u;
  const uint64_t secondFlip = set == KeySet::kColliding ? 0x8000000080000000u : 0x0000000000000001u;
  std::string text;
  for (size_t i = 0; i < kKeys; ++i) {
    for (size_t pair = 0; pair < kPairs; ++pair) {
      // Letters whose low bit may flip without leaving the letters.
      uint64_t first = 0x6262626262626262u + pair;
      uint64_t second = 0x6464646464646464u + (pair << 8);
      if ((i >> pair) & 1) {
        first ^= firstFlip;
        second ^= secondFlip;
      }
      char words[16];
      std::memcpy(words, &first, 8);
      std::memcpy(words + 8, &second, 8);
      text.append(words, 16);
    }
    text += "=" + std::to_string(i) + "\n";
  }
  return text;
}

void BM_LoadKeys(benchmark::State& state) {
  KeySet set = static_cast<KeySet>(state.range(0));
  static const std::string ordinary = keysText(KeySet::kOrdinary);
  static const std::string colliding = keysText(KeySet::kColliding);
  const std::string& data = set == KeySet::kOrdinary ? ordinary : colliding;
  const size_t entries = loadEach(state, data);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_LoadKeys)
    ->ArgName("colliding")
    ->Arg(static_cast<int>(KeySet::kOrdinary))
    ->Arg(static_cast<int>(KeySet::kColliding))
    ->Unit(benchmark::kMillisecond);

// The line reader alone, as LoadLines uses it.
void BM_ReadLines(benchmark::State& state) {
  const std::string& data = input(PropertiesMix::kMessages);
  for (auto _ : state) {
    launcher::testing::StringSource source(data);
    auto result = launcher::properties::lineReader(source).readLines();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
