// SPDX-License-Identifier: Apache-2.0
// Whether the test programs run under an emulator (qemu-user, for a cross
// build), and the limits of qemu-user by which a test that meets one skips
// there, naming it. Natively nothing skips.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

namespace launcher::testing {

// The emulator that a cross build's tests run under, as the build names
// it (qemu-aarch64-static, say); empty for a native build.
inline constexpr std::string_view kEmulator = LAUNCHER_TEST_EMULATOR;

inline bool UnderQemu() { return kEmulator.substr(0, 5) == "qemu-"; }

// qemu-user's limits, as the skip lines name them.
namespace qemu {
// It makes a vfork'd child by fork, which shares no memory: the child's
// failed exec shows as exit status 127, not as the start's error.
inline constexpr const char* kSpawnExecFailure =
    "a failed exec inside a vfork'd child shows as exit status 127";
// Its own signal handling sets the mask and the handlers that a program it
// starts is given.
inline constexpr const char* kSignalState =
    "qemu's own signal handling shapes the signal state of a program it starts";
// It writes a line of its own to standard error when its program dies of
// a signal.
inline constexpr const char* kSignalReport =
    "qemu adds its own line to standard error when the program dies of a signal";
// A program under it cannot install a seccomp filter of its own.
inline constexpr const char* kNoSeccomp = "a program under qemu cannot install a seccomp filter";
}  // namespace qemu

}  // namespace launcher::testing

// Skips the running test under qemu-user, naming the limit that keeps it
// from passing there.
#define LAUNCHER_SKIP_UNDER_QEMU(limit)                                                    \
  if (::launcher::testing::UnderQemu())                                                    \
  GTEST_SKIP() << "under " << ::launcher::testing::kEmulator << ": " << (limit)
