// SPDX-License-Identifier: Apache-2.0
// Whole-process costs of the launcher, each set against what a user would
// pay anyway, timed in the same iterations so that drift of the machine
// hits both alike:
// - Status: `launcher status` on a live pid beside a minimal static status
//   check (open, shared lock, read, signal 0); counters give both, their
//   ratio and the launcher's peak resident set.
// - StatusBigProperties: `launcher status` with a 50 MB launcher.properties
//   beside the plain one; the time is the difference, so bytes per second
//   is the reader's throughput end to end.
// - StatusBigNodeProperties: the same with the 50 MB file as
//   etc/node.properties, of which status reads only the data directory's
//   key; and VerboseStatusBigProperties: `launcher -v status` with the big
//   launcher.properties, whose every entry the dump shows. Their peak
//   resident set is set against the file's size.
// - RunToExec: `launcher run` up to its exec of a stand-in java that exits
//   at once, less the stand-in's own work (its -version answer beyond a
//   bare process, and the final process).
// Built with the benchmarks and never run by the test suite:
//   build/tests/process_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/properties_text.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBigPropertiesSize = 50'000'000;
const std::vector<std::string> kJvmConfig = {"-server", "-Xmx1G", "-XX:+UseG1GC"};

struct outcome {
  double ms = 0;
  bool ok = false;
};

// Runs `argv` with the given environment and standard streams on
// /dev/null, and times it from just before the spawn to just after the
// reap.
outcome timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  outcome result;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return result;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return result;
  result.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// The median peak resident set of `argv` over five runs, in KiB; 0 when a
// run fails.
double peakKiB(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& scratch) {
  std::vector<std::string> probe = {PEAK_RSS_BIN, scratch.string()};
  probe.insert(probe.end(), argv.begin(), argv.end());
  std::vector<long> peaks;
  for (int i = 0; i < 5; ++i) {
    if (!timed(probe, env).ok) return 0;
    long kib = 0;
    std::ifstream(scratch) >> kib;
    peaks.push_back(kib);
  }
  std::sort(peaks.begin(), peaks.end());
  return static_cast<double>(peaks[peaks.size() / 2]);
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void copyExecutable(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// An installation tree of the launcher; `pid` 0 leaves the pid file out.
fs::path makeInstall(const fs::path& root, const std::string& launcherProperties, pid_t pid) {
  copyExecutable(LAUNCHER_BIN, root / "bin" / LAUNCHER_PLATFORM_DIRECTORY / "launcher");
  writeFile(root / "bin" / "launcher", "");
  writeFile(root / "bin" / "launcher.properties", launcherProperties);
  writeFile(root / "etc" / "node.properties", "node.environment=bench\nnode.id=bench-node-1\n");
  std::string jvm;
  for (const std::string& line : kJvmConfig) jvm += line + "\n";
  writeFile(root / "etc" / "jvm.config", jvm);
  writeFile(root / "etc" / "config.properties", "http-server.http.port=8080\n");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "var" / "run");
  if (pid != 0) writeFile(root / "var" / "run" / "launcher.pid", std::to_string(pid) + "\n");
  return root;
}

// The trees, made once for all benchmarks and removed at exit.
struct fixture {
  fs::path root;
  fs::path plain, big, bigNode, run, jdk;
  size_t bigBytes = 0;
  size_t bigNodeBytes = 0;
  std::vector<std::string> env;

  fixture() {
    std::string pattern = (fs::temp_directory_path() / "process_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    jdk = root / "jdk";
    copyExecutable(FAKE_JAVA_BIN, jdk / "bin" / "java");
    plain = makeInstall(root / "plain", "main-class=X\n", getpid());
    big = makeInstall(root / "big", "main-class=X\n", getpid());
    bigBytes = 13 + appendBigText(big / "bin" / "launcher.properties");
    bigNode = makeInstall(root / "bignode", "main-class=X\n", getpid());
    writeFile(bigNode / "etc" / "node.properties", "");
    bigNodeBytes = appendBigText(bigNode / "etc" / "node.properties");
    run = makeInstall(root / "run", "main-class=X\n", 0);
    env = {"PATH=/usr/bin:/bin", "HOME=" + root.string(), "JAVA_HOME=" + jdk.string()};
  }
  ~fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::vector<std::string> launcherIn(const fs::path& tree, const std::string& command) const {
    return {(tree / "bin" / LAUNCHER_PLATFORM_DIRECTORY / "launcher").string(), command};
  }

  // Appends about 50 MB of properties text to `path`, a piece at a time:
  // this process's own peak would otherwise be the starting point of every
  // child's. The number of bytes appended.
  static size_t appendBigText(const fs::path& path) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    size_t bytes = 0;
    size_t next = 0;
    while (bytes < kBigPropertiesSize) {
      std::string piece;
      launcher::bench::AppendPropertiesText(piece, launcher::bench::PropertiesMix::kMessages,
                                            1 << 20, next);
      file << piece;
      bytes += piece.size();
    }
    return bytes;
  }
};

const fixture& trees() {
  static const fixture f;
  return f;
}

void BM_Status(benchmark::State& state) {
  const fixture& f = trees();
  const std::vector<std::string> floor = {STATUS_FLOOR_BIN,
                                          (f.plain / "var" / "run" / "launcher.pid").string()};
  const std::vector<std::string> status = f.launcherIn(f.plain, "status");
  double floorMs = 0, statusMs = 0;
  for (auto _ : state) {
    outcome a = timed(floor, f.env);
    outcome b = timed(status, f.env);
    if (!a.ok || !b.ok) {
      state.SkipWithError("the floor or launcher status failed");
      return;
    }
    floorMs += a.ms;
    statusMs += b.ms;
    state.SetIterationTime(b.ms / 1e3);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorMs / n;
  state.counters["status_ms"] = statusMs / n;
  state.counters["vs_floor"] = statusMs / floorMs;
  state.counters["peak_rss_kb"] = peakKiB(status, f.env, f.root / "rss");
  state.counters["floor_peak_rss_kb"] = peakKiB(floor, f.env, f.root / "rss");
}
BENCHMARK(BM_Status)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The time of `big` beyond `plain`, the same status on a plain tree, and
// the peak resident set of `big` against the `bytes` of its big file.
void statusBeyondPlain(benchmark::State& state, const std::vector<std::string>& big,
                       size_t bytes) {
  const fixture& f = trees();
  const std::vector<std::string> plain = f.launcherIn(f.plain, "status");
  for (auto _ : state) {
    outcome a = timed(plain, f.env);
    outcome b = timed(big, f.env);
    if (!a.ok || !b.ok) {
      state.SkipWithError("launcher status failed");
      return;
    }
    state.SetIterationTime(std::max(b.ms - a.ms, 1e-3) / 1e3);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  double peak = peakKiB(big, f.env, f.root / "rss");
  state.counters["peak_rss_kb"] = peak;
  state.counters["peak_vs_file"] = peak * 1024 / static_cast<double>(bytes);
}

void BM_StatusBigProperties(benchmark::State& state) {
  const fixture& f = trees();
  statusBeyondPlain(state, f.launcherIn(f.big, "status"), f.bigBytes);
}
BENCHMARK(BM_StatusBigProperties)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_StatusBigNodeProperties(benchmark::State& state) {
  const fixture& f = trees();
  statusBeyondPlain(state, f.launcherIn(f.bigNode, "status"), f.bigNodeBytes);
}
BENCHMARK(BM_StatusBigNodeProperties)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_VerboseStatusBigProperties(benchmark::State& state) {
  const fixture& f = trees();
  std::vector<std::string> verbose = f.launcherIn(f.big, "status");
  verbose.insert(verbose.begin() + 1, "-v");
  statusBeyondPlain(state, verbose, f.bigBytes);
}
BENCHMARK(BM_VerboseStatusBigProperties)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_RunToExec(benchmark::State& state) {
  const fixture& f = trees();
  const std::string java = (f.jdk / "bin" / "java").string();
  const std::vector<std::string> run = f.launcherIn(f.run, "run");
  std::vector<std::string> version = {java};
  version.insert(version.end(), kJvmConfig.begin(), kJvmConfig.end());
  version.push_back("-version");
  std::vector<std::string> main = {java, "-cp", (f.run / "lib" / "*").string()};
  main.insert(main.end(), kJvmConfig.begin(), kJvmConfig.end());
  main.insert(main.end(), {"-Dnode.environment=bench", "-Dnode.id=bench-node-1", "X"});
  const std::vector<std::string> bare = {java};
  double runMs = 0;
  for (auto _ : state) {
    outcome r = timed(run, f.env);
    outcome v = timed(version, f.env);
    outcome m = timed(main, f.env);
    outcome b = timed(bare, f.env);
    if (!r.ok || !v.ok || !m.ok || !b.ok) {
      state.SkipWithError("launcher run or the stand-in java failed");
      return;
    }
    runMs += r.ms;
    // The final process and the version child's work are java's, not the
    // launcher's; the spawn and reap of the run itself are counted once.
    state.SetIterationTime(std::max(r.ms - m.ms - (v.ms - b.ms), 1e-3) / 1e3);
  }
  state.counters["run_ms"] = runMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunToExec)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
