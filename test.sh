#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The project's tests, in stages that run alone or together:
#
#   ./test.sh                 every stage, in this order (what CI runs)
#   ./test.sh quick           a developer's loop: the normal build, its unit
#                             tests and the end-to-end tests not labelled slow
#   ./test.sh STAGE...        the stages named, in the order given
#
# The stages:
#   normal    the normal build (RelWithDebInfo) and every test of it
#   sanitize  a build under AddressSanitizer and UndefinedBehaviorSanitizer
#             and its tests (the README's test, which builds its own, left out)
#   tuned     the release's build (LAUNCHER_PROFILE=release-tuned) and its
#             tests but the slow ones: the executable as it ships, and the
#             layout of its code
#   builds    the other build types, a static PIE and a clang build, built
#             only: optimisation levels bring warnings of their own
#   fuzz      the configuration readers fuzzed briefly (clang)
#   cross     each other processor of cmake/toolchains/: its build, and its
#             tests under qemu-user; then the release tree of every platform
#             (tools/release_tree.sh) and its life cycle under qemu
#
# Warnings are errors throughout. Each stage ends with a line of its wall
# and CPU time (user+sys of everything it ran); each skipped test is listed
# with its reason; the last line counts "N passed, N failed, N skipped". A
# suite's full output is in build/STAGE.ctest.log and build/DIR/Testing/.
# Installs what a fresh machine lacks when run as root.
# LAUNCHER_TEST_JOBS limits the parallel jobs (default: one per processor).
# LAUNCHER_TEST_CROSS names the processors of the cross stage (default: all
# of them but this machine's, "aarch64 ppc64le riscv64" on x86-64; empty:
# none).
set -euo pipefail
cd "$(dirname "$0")"

all_stages="normal sanitize tuned builds fuzz cross"
usage() {
  echo "usage: $0 [quick | STAGE...]   (stages: $all_stages; none: all of them)" >&2
  exit 2
}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || read -r -a stages <<<"$all_stages"
for stage in "${stages[@]}"; do
  case " quick $all_stages " in
  *" $stage "*) ;;
  *) usage ;;
  esac
done

. ./tools/ensure_packages.sh
ensure_packages

jobs=${LAUNCHER_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
cross=${LAUNCHER_TEST_CROSS-$(cross_architectures | tr '\n' ' ')}
passed=0
failed=0
skipped=0
mkdir -p build

# Sets cpu to the CPU seconds (user+sys) of this shell and of every child
# it has waited for, which includes theirs. `times` speaks of the shell it
# runs in, so it runs in this one, not in a command substitution.
cpu=0
cpu_seconds() {
  times >build/times.txt
  cpu=$(awk '{
    for (i = 1; i <= NF; i++) {
      split($i, part, "m")
      sub(/s$/, "", part[2])
      total += part[1] * 60 + part[2]
    }
  } END { printf "%.0f\n", total }' build/times.txt)
}

# Configures and builds DIR (its targets $build_targets, default all) with
# the cmake options given; a failure counts as one failed test, with its
# errors shown.
build_targets=
build() {
  local dir=$1
  shift
  if cmake -S . -B "$dir" -DLAUNCHER_WERROR=ON "$@" >"$dir.configure.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" ${build_targets:+--target $build_targets} \
      >"$dir.build.log" 2>&1; then
    return 0
  fi
  grep -E -B2 -A12 'error|Error' "$dir.configure.log" "$dir.build.log" 2>/dev/null | head -60
  echo "build $dir: FAILED"
  failed=$((failed + 1))
  return 1
}

# Each skipped test of a suite's last run with its reason, from GoogleTest's
# and unittest's lines for it.
list_skips() {
  awk '
    /^\[ RUN      \] / { test = $4 }
    /: Skipped$/ { getline reason; print "  skipped " test ": " reason }
    / \.\.\. skipped / {
      line = $0
      sub(/^ */, "", line)
      reason = line
      sub(/.* \.\.\. skipped /, "", reason)
      name = line
      sub(/ \.\.\. skipped .*/, "", name)
      sub(/^[^ ]+ \(/, "", name)
      sub(/\)$/, "", name)
      print "  skipped " name ": " reason
    }' "$1/Testing/Temporary/LastTest.log" 2>/dev/null
}

# Runs the ctest of the build DIR with the ARGs, prints its summary and the
# skips, and adds its counts to the totals; the whole output goes to
# DIR.ctest.log. Returns 1 if a test failed. A test that did not run is a
# skip; a test that skipped some of its cases but ran others passed, and
# those cases are listed too.
run_ctest() {
  local dir=$1
  shift
  local status=0 line total bad skips
  (cd "$dir" && "${ctest_prefix[@]}" ctest --output-on-failure -j "$jobs" --timeout 900 "$@") \
    >"$dir.ctest.log" 2>&1 || status=1
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$dir.ctest.log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    tail -n 40 "$dir.ctest.log"
    echo "$dir: ctest ran no test"
    failed=$((failed + 1))
    return 1
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$dir.ctest.log" || true)
  passed=$((passed + total - bad - skips))
  failed=$((failed + bad))
  skipped=$((skipped + skips))
  echo "$dir: $((total - bad - skips)) passed, $bad failed, $skips skipped of $total"
  list_skips "$dir"
  if [ "$status" -ne 0 ]; then
    grep -E -A200 'The following tests FAILED' "$dir.ctest.log" | head -40
    # The failing tests' output.
    grep -E -B2 -A60 '(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception)' "$dir.ctest.log" | head -200
  fi
  return "$status"
}
ctest_prefix=()

# A build that is not tested: it passes when it builds.
build_only() {
  build "$@" -DLAUNCHER_BENCHMARKS=OFF || return 1
  echo "build $1: ok"
  passed=$((passed + 1))
}

skip() {
  echo "  skipped $1"
  skipped=$((skipped + 1))
}

stage_normal() {
  build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 1
  run_ctest build/normal
}

stage_quick() {
  build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 1
  echo "quick: leaves out the tests labelled slow: $(cd build/normal && ctest -N -L slow |
    sed -nE 's/^ *Test +#[0-9]+: //p' | tr '\n' ' ')"
  run_ctest build/normal -LE slow
}

stage_sanitize() {
  build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_SANITIZE=ON \
    -DLAUNCHER_BENCHMARKS=OFF || return 1
  run_ctest build/sanitize
}

stage_tuned() {
  build build/tuned -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_PROFILE=release-tuned \
    -DLAUNCHER_BENCHMARKS=OFF || return 1
  run_ctest build/tuned -LE slow
}

# None is the type Debian's and Arch's helpers pass, with their flags in
# CXXFLAGS; an empty type is RelWithDebInfo. The benchmarks, which only the
# normal build needs, are left out.
stage_builds() {
  local type status=0
  for type in Debug Release MinSizeRel None; do
    build_only "build/type-$type" -DCMAKE_BUILD_TYPE=$type || status=1
  done
  build_only build/static-pie -DLAUNCHER_STATIC_PIE=ON || status=1
  if command -v clang++ >/dev/null 2>&1; then
    build_only build/clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release || status=1
  else
    skip "build/clang: clang++ is not installed"
  fi
  return $status
}

stage_fuzz() {
  if ! command -v clang++ >/dev/null 2>&1; then
    skip "fuzzing: clang++ is not installed"
    return 0
  fi
  build_targets=properties_fuzz
  build build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DLAUNCHER_FUZZERS=ON \
    -DLAUNCHER_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug || { build_targets=; return 1; }
  build_targets=
  local corpus status=0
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
  return $status
}

# Each processor's build and tests under qemu-user, in a process tree of its
# own where binfmt_misc starts that processor's programs through qemu
# (tools/qemu_binfmt.sh). Tests that meet one of qemu's limits skip there
# with a line naming it. Then the release tree: its layout, and the life
# cycle by each processor's executable under qemu the same as by this
# machine's.
stage_cross() {
  local arch dir first= probe status=0 built=0
  if [ -z "$cross" ]; then
    skip "the cross stage: no processor chosen (LAUNCHER_TEST_CROSS is empty)"
    return 0
  fi
  for arch in $cross; do
    command -v "qemu-$arch-static" >/dev/null 2>&1 && { first=$arch; break; }
  done
  if [ -z "$first" ]; then
    skip "the cross stage: qemu-user-static is not installed"
    return 0
  fi
  if ! probe=$(tools/qemu_binfmt.sh --probe "$first" 2>&1); then
    skip "the cross stage: ${probe:-no binfmt_misc in a user namespace}"
    return 0
  fi
  for arch in $cross; do
    dir=build/cross-$arch
    if [ ! -f "cmake/toolchains/linux-$arch.cmake" ]; then
      skip "cross $arch: no toolchain file cmake/toolchains/linux-$arch.cmake"
    elif ! command -v "$(cross_triplet "$arch")-g++" >/dev/null 2>&1; then
      skip "cross $arch: the cross compiler $(cross_triplet "$arch")-g++ is not installed"
    elif ! command -v "qemu-$arch-static" >/dev/null 2>&1; then
      skip "cross $arch: qemu-$arch-static is not installed"
    elif ! build_only "$dir" --toolchain "cmake/toolchains/linux-$arch.cmake"; then
      status=1
    else
      built=$((built + 1))
      ctest_prefix=(../../tools/qemu_binfmt.sh "$arch")
      run_ctest "$dir" || status=1
      ctest_prefix=()
    fi
  done

  rm -rf build/release-tree
  if [ "$built" -ne "$(cross_architectures | wc -l)" ]; then
    skip "release tree: the cross stage builds only ${cross:-none} here"
    return $status
  fi
  if ! LAUNCHER_TEST_JOBS=$jobs tools/release_tree.sh "$PWD/build/release-tree" \
      >build/release-tree.log 2>&1; then
    tail -n 40 build/release-tree.log
    echo "release tree: FAILED to build"
    failed=$((failed + 1))
    return 1
  fi
  # The harness copies LAUNCHER_BIN into each installation, which the test
  # then replaces with the tree's files.
  local tree=$PWD/build/release-tree
  for arch in $cross; do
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
  return $status
}

status=0
for stage in "${stages[@]}"; do
  echo "== $stage"
  start=$SECONDS
  cpu_seconds
  cpu_before=$cpu
  "stage_$stage" || status=1
  cpu_seconds
  echo "== $stage: $((SECONDS - start)) s, CPU $((cpu - cpu_before)) s (user+sys)"
done

[ "$failed" -eq 0 ] || status=1
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
