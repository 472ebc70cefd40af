# SPDX-License-Identifier: Apache-2.0
# Cross build for Linux on riscv64 with Debian's cross compiler
# (g++-riscv64-linux-gnu):
#
#   cmake -S . -B build/riscv64 --toolchain cmake/toolchains/linux-riscv64.cmake
#
# The launcher installs into bin/linux-riscv64/. Its tests run on a riscv64
# machine, or on another one through qemu-user: ctest starts the test
# programs with the emulator named below, and the end-to-end tests, which
# start the launcher as any program, need qemu registered with binfmt_misc
# (test.sh does that for its own process tree).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(launcher_triplet riscv64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64-static)
