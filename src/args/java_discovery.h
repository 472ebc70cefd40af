// Choosing the java executable and detecting its major version.
#pragma once

#include <string>

#include "error.h"

namespace launcher {

// JvmDir/bin/java when `jvmDir` is non-empty, else the first java along
// `pathEnv`; "java is not installed" when there is none (or it is relative).
Result<std::string> FindJava(const std::string& jvmDir, const std::string& pathEnv);

// Runs `java OPTIONS... -version` and extracts the version text.
Result<std::string> DetectJvmVersion(const std::string& java, const StringList& options);
// Starts the query that DetectJvmVersion(java, options) makes next, so that
// other work can go on while java answers; that call then collects it.
void PrestartJvmVersion(const std::string& java, const StringList& options);
Result<std::string> ExtractJvmVersion(const std::string& output);
// The first field of the version split at runs of "." and "-"; "" when none.
std::string GetMajorJavaVersion(const std::string& version);

}  // namespace launcher
