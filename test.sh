#!/usr/bin/env bash
# Builds the launcher twice (a normal build and one under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both. Installs what a
# fresh machine lacks when run as root.
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/ensure_packages.sh
ensure_packages

jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" || return 1
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

mkdir -p build
echo "== normal build"
run_suite build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
echo "== sanitizer build"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=ON \
  -DLAUNCHER_BENCHMARKS=OFF || status=1

if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzzing the configuration readers briefly"
  if cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DLAUNCHER_FUZZERS=ON \
      -DLAUNCHER_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug >build/fuzz.configure.log 2>&1 &&
    cmake --build build/fuzz -j "$jobs" --target properties_fuzz; then
    corpus=$(mktemp -d)
    cp tests/fuzz/corpus/properties/* "$corpus"/
    if build/fuzz/tests/properties_fuzz -max_total_time=20 -timeout=5 -rss_limit_mb=2048 \
        "$corpus" >build/fuzz.log 2>&1; then
      echo "fuzzing: no crash, hang or leak in 20 s"
    else
      tail -40 build/fuzz.log
      echo "fuzzing: FAILED"
      status=1
    fi
    rm -rf "$corpus"
  else
    echo "fuzzing: could not build the fuzz target"
    status=1
  fi
else
  echo "fuzzing: skipped, clang++ is not installed"
fi

exit $status
