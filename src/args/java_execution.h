// SPDX-License-Identifier: Apache-2.0
// Assembling the Java server's argument list and environment from the
// resolved options.
#pragma once

#include <string>

#include "args/java_discovery.h"
#include "args/options.h"
#include "error.h"

namespace launcher {

struct JavaCommand {
  StringList Args;
  StringList Env;
  Error error;
};

// How the server is to run: in the foreground, its log on the console, or
// as the daemon, its log in the server log file.
enum class JavaMode { kForeground, kDaemon };

// The class path that Java is given after "-cp": the installation's lib/*.
std::string ClassPath(const Options& options);

// The error of a Java command that the exec would refuse, an argument or
// the whole list too long, known before anything is started: all of the
// command but the implicit options of the java's version is counted, and
// JavaExecution counts the whole again.
Error CheckJavaCommand(const Options& options, JavaMode mode);

// Starts the java version query of the JavaExecution of `options`, so that
// other work goes on while java answers; whatever goes wrong is left for
// JavaExecution to report.
VersionQuery PrestartJavaExecution(const Options& options);

// The Java argument list and environment, from the launcher's environment;
// the lines meant for standard output are written there. `prestarted` is
// the query of PrestartJavaExecution, if one was started.
JavaCommand JavaExecution(const Options& options, JavaMode mode, VersionQuery prestarted = {});

// The work of JavaExecution with its inputs made explicit: `environment` is
// the launcher's environment as "NAME=value" entries and `pathEnv` the
// value of PATH. The lines meant for standard output are appended to
// `printed`, also those written before a failure.
JavaCommand BuildJavaCommand(const Options& options, JavaMode mode, VersionQuery prestarted,
                             const StringList& environment, const std::string& pathEnv,
                             std::string* printed);

}  // namespace launcher
