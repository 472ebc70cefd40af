// Running a program to completion while collecting its output.
#pragma once

#include <string>

#include "error.h"

namespace launcher::process {

struct CapturedRun {
  std::string output;  // standard output and standard error, interleaved
  Error error;         // start failure, "exit status N" or "signal: ..."
};

// Runs `program` (no PATH search) with `args` as its whole argument list,
// the current environment and working directory, standard input on
// /dev/null, and waits for it without a time limit.
CapturedRun RunCaptured(const std::string& program, const StringList& args);

}  // namespace launcher::process
