# SPDX-License-Identifier: Apache-2.0
# Cross build for Linux on ppc64le with Debian's cross compiler
# (g++-powerpc64le-linux-gnu):
#
#   cmake -S . -B build/ppc64le --toolchain cmake/toolchains/linux-ppc64le.cmake
#
# The launcher installs into bin/linux-ppc64le/. Its tests run on a ppc64le
# machine, or on another one through qemu-user: ctest starts the test
# programs with the emulator named below, and the end-to-end tests, which
# start the launcher as any program, need qemu registered with binfmt_misc
# (test.sh does that for its own process tree).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(launcher_triplet powerpc64le-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le-static)
