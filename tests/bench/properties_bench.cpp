// Throughput of the properties reader on a large file held in memory: plain
// lines, escapes, continuation lines, comments and blank lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "properties/properties.h"
#include "support/string_source.h"

namespace {

using launcher::ByteSource;
using launcher::ErrEOF;
using launcher::Error;
using launcher::Result;

enum mix { kMessages, kShortSettings };

// kMessages looks like a large message catalogue: readable values, \u
// escapes for non-ASCII text, long entries continued over several lines,
// comments and blank lines (about 120 bytes a line). kShortSettings is the
// worst case for the map: short unique keys and values (about 65 bytes).
std::string makeInput(mix kind, size_t target) {
  std::string out;
  out.reserve(target + 512);
  for (size_t i = 0; out.size() < target; ++i) {
    std::string n = std::to_string(i);
    if (kind == kShortSettings) {
      if (i % 16 == 0) out += "# group " + n + "\n\n";
      if (i % 16 == 1) {
        out += "escaped\\ key\\:" + n + " = tab\\there \\u00e9\\u20AC \\=eq \\\\back\n";
      } else if (i % 16 == 2) {
        out += "list." + n + " = alpha,\\\n    beta,\\\r\n    gamma,\\\n\tdelta\r\n";
      } else {
        out += "server.module." + n + ".setting=/opt/app/data/" + n + "/value\n";
      }
      continue;
    }
    switch (i % 8) {
      case 0:
        out += "\n# Messages of the screen " + n + ", shown to operators.\n";
        [[fallthrough]];
      case 1:
      case 2:
      case 3:
        out += "screen." + n + ".title = The operation on item " + n +
               " finished; see the log for details\n";
        break;
      case 4:
        out += "screen." + n + ".greeting = Gr\\u00fc\\u00dfe, \\u00e9t\\u00e9 \\u20AC " + n +
               "\\t(tab)\\n(new line) C:\\\\data\\\\in\n";
        break;
      case 5:
        out += "screen." + n + ".help = The first part of a long text that goes on,\\\n" +
               "        and a second part after an indented continuation,\\\r\n" +
               "        and a third part to end it " + n + "\r\n";
        break;
      case 6:
        out += "screen." + n + ".path\\ name\\:with\\=escapes : /srv/app/" + n + "/x\n";
        break;
      default:
        out += "  screen." + n + ".label\t" + "Label number " + n + " with trailing text  \n";
    }
  }
  return out;
}

const std::string& input(mix kind) {
  static const std::string messages = makeInput(kMessages, 50u << 20);
  static const std::string settings = makeInput(kShortSettings, 50u << 20);
  return kind == kMessages ? messages : settings;
}

void BM_Load(benchmark::State& state) {
  const std::string& data = input(static_cast<mix>(state.range(0)));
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
BENCHMARK(BM_Load)->Arg(kMessages)->Arg(kShortSettings)->Unit(benchmark::kMillisecond);

// The line reader alone, as LoadLines uses it.
void BM_ReadLines(benchmark::State& state) {
  const std::string& data = input(kMessages);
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
