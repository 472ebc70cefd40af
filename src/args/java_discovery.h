// SPDX-License-Identifier: Apache-2.0
// Choosing the java executable and detecting its major version.
#pragma once

#include <string>

#include "error.h"
#include "children/capture.h"

namespace launcher {

// JvmDir/bin/java when `jvmDir` is non-empty, else the first java along
// `pathEnv`; "java is not installed" when there is none (or it is relative).
Result<std::string> FindJava(const std::string& jvmDir, const std::string& pathEnv);

// A version query started ahead of the DetectJvmVersion that collects it,
// so that other work goes on while java answers. The value owns the child:
// a query that goes unused is killed and reaped with it. An empty value
// stands for no query started.
struct VersionQuery {
  StringList Args;  // the whole command line asked, java first
  process::CapturedChild Child;
};

// Starts the query that DetectJvmVersion(java, options) makes.
VersionQuery PrestartJvmVersion(const std::string& java, const StringList& options);
// Runs `java OPTIONS... -version` and extracts the version text. The answer
// of `prestarted` is taken when it asked the same; a query that asked
// otherwise is collected and the question asked anew.
Result<std::string> DetectJvmVersion(const std::string& java, const StringList& options,
                                     VersionQuery prestarted = {});
Result<std::string> ExtractJvmVersion(const std::string& output);
// The first field of the version split at runs of "." and "-"; "" when none.
std::string GetMajorJavaVersion(const std::string& version);

}  // namespace launcher
