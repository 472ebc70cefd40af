// Assembling the Java server's argument list and environment from the
// resolved options.
#pragma once

#include <string>

#include "args/options.h"
#include "error.h"

namespace launcher {

// The work of Options::JavaExecution with its inputs made explicit:
// `environment` is the launcher's environment as "NAME=value" entries and
// `pathEnv` the value of PATH. The lines meant for standard output are
// appended to `printed`, also those written before a failure.
JavaCommand BuildJavaCommand(const Options& options, bool daemon, const StringList& environment,
                             const std::string& pathEnv, std::string* printed);

}  // namespace launcher
