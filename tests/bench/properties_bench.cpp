// Throughput of the properties reader on a large text, held in memory or
// in a file: plain lines, escapes, continuation lines, comments and blank
// lines, the keys in random order.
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
  return kind == PropertiesMix::kMessages ? messages : settings;
}

void BM_Load(benchmark::State& state) {
  const std::string& data = input(static_cast<PropertiesMix>(state.range(0)));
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_Load)
    ->Arg(static_cast<int>(PropertiesMix::kMessages))
    ->Arg(static_cast<int>(PropertiesMix::kShortSettings))
    ->Unit(benchmark::kMillisecond);

// The whole road of a configuration file: stat, open, one read of the
// file's size, the split and the index.
void BM_LoadFile(benchmark::State& state) {
  const std::string& data = input(static_cast<PropertiesMix>(state.range(0)));
  char path[] = "/tmp/properties_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("cannot write the input file");
    if (fd >= 0) close(fd);
    unlink(path);
    return;
  }
  close(fd);
  launcher::OsFileSystem fs;
  for (auto _ : state) {
    auto result = launcher::properties::LoadFile(fs, path);
    if (result.error) {
      state.SkipWithError(result.error.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_LoadFile)
    ->Arg(static_cast<int>(PropertiesMix::kMessages))
    ->Arg(static_cast<int>(PropertiesMix::kShortSettings))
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
