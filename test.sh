#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the launcher twice (a normal build and one under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both, builds the other
# build types and a clang build, and fuzzes briefly; then builds the tests
# for each other processor of cmake/toolchains/ and runs them under qemu-user
# (the cross stage). Warnings are errors throughout. Installs what a fresh
# machine lacks when run as root.
# LAUNCHER_TEST_JOBS limits the parallel jobs (default: one per processor).
# LAUNCHER_TEST_CROSS names the processors of the cross stage (default: all
# of them but this machine's, "aarch64 ppc64le riscv64" on x86-64; empty:
# none).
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

# The cross stage's builds: each processor's launcher and tests with its
# toolchain file, one after the other, after the other builds and in the same
# way; each adds "ok ARCH" or "FAILED ARCH" to build/cross-builds.results.
# The processors come from LAUNCHER_TEST_CROSS or cross_architectures; those
# that lack a compiler or qemu are named there with the reason.
cross=${LAUNCHER_TEST_CROSS-$(cross_architectures | tr '\n' ' ')}
cross_builds() {
  local arch dir
  for arch in $cross; do
    dir=build/cross-$arch
    if [ ! -f "cmake/toolchains/linux-$arch.cmake" ]; then
      echo "skipped $arch (no toolchain file cmake/toolchains/linux-$arch.cmake)"
    elif ! command -v "$(cross_triplet "$arch")-g++" >/dev/null 2>&1; then
      echo "skipped $arch (the cross compiler $(cross_triplet "$arch")-g++ is not installed)"
    elif ! command -v "qemu-$arch-static" >/dev/null 2>&1; then
      echo "skipped $arch (qemu-$arch-static is not installed)"
    elif cmake -S . -B "$dir" --toolchain "cmake/toolchains/linux-$arch.cmake" \
        -DLAUNCHER_WERROR=ON -DLAUNCHER_BENCHMARKS=OFF >"$dir.configure.log" 2>&1 &&
      cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
      echo "ok $arch"
    else
      echo "FAILED $arch"
    fi >>build/cross-builds.results
  done
}

# The release tree of every platform (tools/release_tree.sh), after the
# cross builds, when each other processor's build is there; its result goes
# to build/release-tree.result.
release_tree() {
  rm -rf build/release-tree
  if [ "$(grep -c '^ok ' build/cross-builds.results)" -ne "$(cross_architectures | wc -l)" ]; then
    echo "skipped (the cross stage builds only: ${cross:-none})" >build/release-tree.result
    return 0
  fi
  if LAUNCHER_TEST_JOBS=$jobs tools/release_tree.sh "$PWD/build/release-tree" \
      >build/release-tree.log 2>&1; then
    echo ok >build/release-tree.result
  else
    echo FAILED >build/release-tree.result
  fi
}

mkdir -p build
rm -f build/other-builds.results build/cross-builds.results build/release-tree.result
(
  renice -n 10 -p "$BASHPID" >/dev/null 2>&1 || true
  other_builds
  echo "end" >>build/other-builds.results
  : >build/cross-builds.results
  cross_builds
  release_tree
) &
background_pid=$!

echo "== normal build"
run_suite build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
count_suite build/normal
echo "== sanitizer build"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=ON \
  -DLAUNCHER_BENCHMARKS=OFF || status=1
count_suite build/sanitize

echo "== the other build types, and clang"
until grep -qx end build/other-builds.results 2>/dev/null; do
  kill -0 "$background_pid" 2>/dev/null || break
  sleep 1
done
while read -r outcome dir rest; do
  case $outcome in
  end) ;;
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

# The cross stage: each processor's tests under qemu-user, in a process tree
# of their own where binfmt_misc starts that processor's programs through
# qemu (tools/qemu_binfmt.sh). Tests that meet one of qemu's limits skip
# there with a line naming it; those lines are shown.
echo "== the cross stage: the tests under qemu-user for ${cross:-no other processor}"
wait "$background_pid" || true
first=
for arch in $cross; do
  command -v "qemu-$arch-static" >/dev/null 2>&1 && { first=$arch; break; }
done
if [ -z "$cross" ]; then
  echo "cross stage: no processor chosen; the native result stands"
elif [ -z "$first" ]; then
  echo "cross stage: skipped, qemu-user-static is not installed; the native result stands"
elif ! probe=$(tools/qemu_binfmt.sh --probe "$first" 2>&1); then
  echo "cross stage: skipped, ${probe:-no binfmt_misc in a user namespace}; the native result stands"
else
  while read -r outcome arch rest; do
    dir=build/cross-$arch
    case $outcome in
    ok)
      (cd "$dir" && ../../tools/qemu_binfmt.sh "$arch" ctest --output-on-failure -j "$jobs" \
        --timeout 900) >"$dir.ctest.log" 2>&1 || status=1
      before=$failed
      count_suite "$dir"
      # Each skipped test with its reason, from GoogleTest's and unittest's
      # lines.
      skips=$(awk '
        /^\[ RUN      \] / { test = $4 }
        /: Skipped$/ { getline reason; print "  " test ": " reason }
        / \.\.\. skipped / {
          line = $0
          sub(/^ */, "", line)
          reason = line
          sub(/.* \.\.\. skipped /, "", reason)
          name = line
          sub(/ \.\.\. skipped .*/, "", name)
          sub(/^[^ ]+ \(/, "", name)
          sub(/\)/, "", name)
          print "  " name ": " reason
        }' "$dir/Testing/Temporary/LastTest.log")
      echo "cross $arch: $(grep -E 'tests passed, [0-9]+ tests failed' "$dir.ctest.log" | tail -n 1)"
      if [ -n "$skips" ]; then
        echo "cross $arch: $(wc -l <<<"$skips") skipped there:"
        echo "$skips"
      fi
      if [ "$failed" -ne "$before" ]; then
        grep -E -A200 'The following tests FAILED' "$dir.ctest.log" | head -40
        echo "cross $arch: FAILED"
      fi
      ;;
    FAILED)
      grep -E -B2 -A12 'error|Error' "$dir.configure.log" "$dir.build.log" 2>/dev/null | head -60
      echo "cross $arch: build FAILED"
      failed=$((failed + 1))
      status=1
      ;;
    skipped) echo "cross $arch: skipped $rest" ;;
    esac
  done <build/cross-builds.results

  # The release tree: its layout, and the life cycle by each processor's
  # executable under qemu the same as by this machine's.
  result=$(cat build/release-tree.result 2>/dev/null || echo FAILED)
  if [ "${result%% *}" = skipped ]; then
    echo "release tree: $result"
  elif [ "$result" != ok ]; then
    tail -n 40 build/release-tree.log 2>/dev/null
    echo "release tree: FAILED to build"
    failed=$((failed + 1))
    status=1
  else
    # The harness copies LAUNCHER_BIN into each installation, which the
    # test then replaces with the tree's files.
    tree=$PWD/build/release-tree
    for arch in $cross; do
      command -v "qemu-$arch-static" >/dev/null 2>&1 || continue
      if (cd tests/e2e && ../../tools/qemu_binfmt.sh "$arch" env \
          LAUNCHER_BIN="$tree/bin/launcher" LAUNCHER_RELEASE_TREE="$tree" \
          LAUNCHER_TEST_EMULATOR="qemu-$arch-static" PYTHONDONTWRITEBYTECODE=1 \
          python3 -m unittest -v test_release_tree) >"build/release-tree-$arch.log" 2>&1; then
        echo "release tree under qemu-$arch-static: ok"
        passed=$((passed + 1))
      else
        tail -n 40 "build/release-tree-$arch.log"
        echo "release tree under qemu-$arch-static: FAILED"
        failed=$((failed + 1))
        status=1
      fi
    done
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit $status
