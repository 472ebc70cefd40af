#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the launcher for every platform and installs one tree for all of
# them at PREFIX (under DESTDIR, when set, as cmake --install does):
#
#   tools/release_tree.sh PREFIX [CMAKE_OPTION...]
#
#   PREFIX/bin/launcher                    the script that runs the machine's
#   PREFIX/bin/linux-amd64/launcher        executable
#   PREFIX/bin/linux-arm64/launcher
#   PREFIX/bin/linux-ppc64le/launcher
#   PREFIX/bin/linux-riscv64/launcher
#   PREFIX/share/...                       the manual page, the completion,
#                                          the units and snippets, once
#
# Each platform is a Release build of the release-tuned profile (see
# LAUNCHER_PROFILE in CMakeLists.txt) without the tests in build/release/PLATFORM,
# made with the cross compiler of cmake/toolchains/ for each processor but
# this machine's. The CMAKE_OPTIONs (a product's name, the places of its
# files) go to every build. LAUNCHER_TEST_JOBS or the processors' count
# limits the parallel jobs of each build.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: $0 PREFIX [CMAKE_OPTION...]" >&2
  exit 2
fi
prefix=$1
shift
jobs=${LAUNCHER_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Each processor as uname -m names it, with its platform directory; the one
# of this machine builds natively, the others with their toolchain files.
platforms="x86_64=linux-amd64 aarch64=linux-arm64 ppc64le=linux-ppc64le riscv64=linux-riscv64"
here=$(uname -m)
all=()
for entry in $platforms; do
  all+=("${entry#*=}")
done
list=$(IFS=';' && echo "${all[*]}")

# The build of this machine's platform installs the tree; it names every
# platform in the manual page. The others install their executables alone.
mkdir -p build/release
native=
for entry in $platforms; do
  arch=${entry%%=*}
  platform=${entry#*=}
  dir=build/release/$platform
  toolchain=()
  if [ "$arch" = "$here" ]; then
    native=$dir
  else
    file=cmake/toolchains/linux-$arch.cmake
    if [ ! -f "$file" ]; then
      echo "$0: no toolchain file $file for $platform" >&2
      exit 1
    fi
    toolchain=(--toolchain "$file")
  fi
  echo "== $platform"
  cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DLAUNCHER_PROFILE=release-tuned -DBUILD_TESTING=OFF \
    "-DLAUNCHER_TREE_PLATFORMS=$list" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 ||
    { tail -n 60 "$dir.build.log" >&2; exit 1; }
done
if [ -z "$native" ]; then
  echo "$0: this machine's processor $here is none of the platforms: $platforms" >&2
  exit 1
fi

for entry in $platforms; do
  dir=build/release/${entry#*=}
  if [ "$dir" = "$native" ]; then
    cmake --install "$dir" --prefix "$prefix"
  else
    cmake --install "$dir" --prefix "$prefix" --component executable
  fi
done
echo "installed the tree for ${all[*]} at ${DESTDIR:-}$prefix"
