// SPDX-License-Identifier: Apache-2.0
#include "fatal.h"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "support/emulation.h"

namespace launcher {
namespace {

// The first terminate runs inside the catch block, so the exception is still current and the
// handler can look at it. The last one is reached only if `raise` returns normally.
[[noreturn]] void terminateWhileHandling(void (*raise)()) {
  std::set_terminate(EndOnTerminate);
  try {
    raise();
  } catch (...) {
    std::terminate();
  }
  std::terminate();
}

// The cases differ in what is current: a standard exception gives its what(), an int has no text,
// and the third has no exception.
TEST(FatalTest, TerminateWritesOneLineAndAborts) {
  LAUNCHER_SKIP_UNDER_QEMU(testing::qemu::kSignalReport);
  EXPECT_DEATH(terminateWhileHandling([] { throw std::length_error("basic_string::_M_create"); }),
               "^launcher: fatal: basic_string::_M_create\n$");
  EXPECT_DEATH(terminateWhileHandling([] { throw 42; }), "^launcher: fatal: uncaught exception\n$");
  EXPECT_DEATH(
      {
        std::set_terminate(EndOnTerminate);
        std::terminate();
      },
      "^launcher: fatal: terminate called\n$");
}

TEST(FatalTest, MemoryThatCannotBeHadEndsAsAnError) {
  // EXPECT_EXIT, because this must be an ordinary exit with status 1 and not an abort.
  EXPECT_EXIT(terminateWhileHandling([] { throw std::bad_alloc(); }), ::testing::ExitedWithCode(1),
              "^ERROR: cannot allocate memory\n$");
}

}  // namespace
}  // namespace launcher
