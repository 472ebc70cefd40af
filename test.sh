#!/usr/bin/env bash
# Builds the launcher twice (a normal build and one under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both, builds the other
# build types and a clang build, and fuzzes briefly. Warnings are errors
# throughout. Installs what a fresh machine lacks when run as root.
# LAUNCHER_TEST_JOBS limits the parallel jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/ensure_packages.sh
ensure_packages

jobs=${LAUNCHER_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
status=0

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DLAUNCHER_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" || return 1
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900) 2>&1 | tee "$dir.ctest.log"
  return "${PIPESTATUS[0]}"
}

# Adds a suite's "N tests failed out of M" to the totals.
passed=0
failed=0
count_suite() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1.ctest.log" 2>/dev/null | tail -n 1 || true)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# The build types this script does not run, and clang, are built (without
# the benchmarks, which only the normal build needs): optimisation levels
# bring warnings of their own. None is the type Debian's and Arch's helpers
# pass, with their flags in CXXFLAGS; an empty type is RelWithDebInfo. They
# build in the background at a lower priority while the suites below run
# their tests, which mostly wait on processes; each adds "ok DIR" or
# "FAILED DIR" to build/other-builds.results.
build_only() {
  local dir=$1
  shift
  if cmake -S . -B "$dir" -DLAUNCHER_WERROR=ON -DLAUNCHER_BENCHMARKS=OFF "$@" \
      >"$dir.configure.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    echo "ok $dir" >>build/other-builds.results
  else
    echo "FAILED $dir" >>build/other-builds.results
  fi
}
other_builds() {
  local type
  for type in Debug Release MinSizeRel None; do
    build_only "build/type-$type" -DCMAKE_BUILD_TYPE=$type
  done
  build_only build/static-pie -DLAUNCHER_STATIC_PIE=ON
  if command -v clang++ >/dev/null 2>&1; then
    build_only build/clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release
  else
    echo "skipped build/clang (clang++ is not installed)" >>build/other-builds.results
  fi
}

mkdir -p build
rm -f build/other-builds.results
(
  renice -n 10 -p "$BASHPID" >/dev/null 2>&1 || true
  other_builds
) &
other_builds_pid=$!

echo "== normal build"
run_suite build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
count_suite build/normal
echo "== sanitizer build"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=ON \
  -DLAUNCHER_BENCHMARKS=OFF || status=1
count_suite build/sanitize

echo "== the other build types, and clang"
wait "$other_builds_pid" || true
while read -r outcome dir rest; do
  case $outcome in
  ok)
    echo "build $dir: ok"
    passed=$((passed + 1))
    ;;
  FAILED)
    grep -E -B2 -A12 'error|Error' "$dir.configure.log" "$dir.build.log" 2>/dev/null | head -60
    echo "build $dir: FAILED"
    failed=$((failed + 1))
    status=1
    ;;
  *) echo "build $dir: $outcome $rest" ;;
  esac
done <build/other-builds.results

if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzzing the configuration readers briefly"
  if cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DLAUNCHER_FUZZERS=ON \
      -DLAUNCHER_WERROR=ON -DLAUNCHER_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug >build/fuzz.configure.log 2>&1 &&
    cmake --build build/fuzz -j "$jobs" --target properties_fuzz; then
    corpus=$(mktemp -d)
    cp tests/fuzz/corpus/properties/* "$corpus"/
    if build/fuzz/tests/properties_fuzz -max_total_time=20 -timeout=5 -rss_limit_mb=2048 \
        "$corpus" >build/fuzz.log 2>&1; then
      echo "fuzzing: no crash, hang or leak in 20 s"
      passed=$((passed + 1))
    else
      tail -40 build/fuzz.log
      echo "fuzzing: FAILED"
      failed=$((failed + 1))
      status=1
    fi
    rm -rf "$corpus"
  else
    echo "fuzzing: could not build the fuzz target"
    failed=$((failed + 1))
    status=1
  fi
else
  echo "fuzzing: skipped, clang++ is not installed"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit $status
