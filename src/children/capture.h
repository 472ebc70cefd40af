// SPDX-License-Identifier: Apache-2.0
// Running a program to completion while collecting its output.
#pragma once

#include <sys/types.h>

#include <string>

#include "children/child.h"
#include "error.h"
#include "sys/fd.h"

namespace launcher::process {

struct CapturedRun {
  std::string output;  // standard output and standard error, interleaved
  Error error;         // start failure, "exit status N" or "signal: ..."
};

// A child whose output is still to be collected; made by StartCaptured.
// The value owns the child: one that goes without Finish is killed and
// reaped, so that no child of the launcher is left behind or waited on
// without end.
class CapturedChild {
 public:
  CapturedChild() = default;

  // Collects the output to its end and waits for the child, without a time
  // limit; a failure to start comes out here. Call it once.
  CapturedRun Finish();

 private:
  friend CapturedChild StartCaptured(const std::string& program, const StringList& args);
  // Declared first, so that the read end closes before an unfinished child
  // is killed and reaped.
  Child child_;
  UniqueFd output_;
  Error error_;
};

// Starts `program` (no PATH search) with `args` as its whole argument list,
// the current environment and working directory, standard input on
// /dev/null, and standard output and standard error on one pipe. Other work
// may come before Finish, so long as the child's output fits in the pipe.
CapturedChild StartCaptured(const std::string& program, const StringList& args);

// StartCaptured and Finish in one.
CapturedRun RunCaptured(const std::string& program, const StringList& args);

}  // namespace launcher::process
