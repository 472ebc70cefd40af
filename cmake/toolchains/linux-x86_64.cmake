# SPDX-License-Identifier: Apache-2.0
# Cross build for Linux on x86-64, from a machine of another processor, with
# Debian's cross compiler (g++-x86-64-linux-gnu):
#
#   cmake -S . -B build/x86_64 --toolchain cmake/toolchains/linux-x86_64.cmake
#
# The launcher installs into bin/linux-amd64/. On an x86-64 machine the
# ordinary build is the one to use.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(launcher_triplet x86_64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64-static)
