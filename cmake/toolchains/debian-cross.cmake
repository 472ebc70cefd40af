# SPDX-License-Identifier: Apache-2.0
# The part every Debian cross toolchain file shares: the compiler of the
# triplet launcher_triplet, and libraries and packages looked up in its root
# alone (GoogleTest, when not found there, is built from its sources; see
# tests/CMakeLists.txt), programs on the build machine.
set(CMAKE_C_COMPILER ${launcher_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${launcher_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${launcher_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
