// SPDX-License-Identifier: Apache-2.0
#include "fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace launcher {

namespace {

void writeError(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

}  // namespace

void EndOnTerminate() noexcept {
  // Nothing here may allocate: the usual reason to be here is memory that
  // could not be had.
  const char* what = "terminate called";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      // Memory that the program could not have is an error like any other
      // that the input causes (such as a file too large to hold), not a
      // fault of the program: it ends as errors do.
      writeError("ERROR: cannot allocate memory\n");
      _exit(1);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "uncaught exception";
    }
  }
  writeError("launcher: fatal: ");
  writeError(what);
  writeError("\n");
  std::abort();
}

}  // namespace launcher
