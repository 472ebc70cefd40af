// SPDX-License-Identifier: Apache-2.0
// The resolved launch configuration and its resolution from the command
// line, the installation, the configuration files and the environment.
#pragma once

#include <string>

#include "args/args.h"
#include "commands/commands.h"
#include "directory/file_system.h"
#include "error.h"
#include "text/property_map.h"

namespace launcher {

struct Options {
  bool Verbose = false;
  std::string InstallPath;
  std::string EtcDir;
  std::string ConfigPath;
  std::string DataDir;
  std::string SecretsConfigPath;
  std::string PidFile;
  std::string LauncherConfigPath;
  std::string NodeConfigPath;
  std::string LauncherLog;
  std::string ServerLog;
  std::string LogLevelFile;
  std::string JvmDir;
  PropertyMap LauncherConfig;
  PropertyMap NodeConfig;
  StringList JvmConfig;
  StringList JvmOptions;
  // The -D options. The system properties that Java gets are these and
  // every node configuration entry of another key (ForEachSystemProperty):
  // the node configuration is not copied, as it may be large.
  PropertyMap SystemProperties;

  // The verbose dump: one "%-15s = %v\n" line per field.
  std::string String() const;
};

// Calls `visit(key, value)` for each system property of `options`, each
// key once, in no order: the -D options, then the node configuration's
// entries of other keys.
template <typename Visit>
void ForEachSystemProperty(const Options& options, Visit visit) {
  for (const auto& [key, value] : options.SystemProperties) visit(key, value);
  for (const auto& [key, value] : options.NodeConfig) {
    if (!options.SystemProperties.contains(key)) visit(key, value);
  }
}

struct ParsedOptions {
  // Where the command line leads; only kCommand resolves the settings.
  ArgsOutcome outcome = ArgsOutcome::kCommand;
  CommandCode code = CommandCode::kNoCommand;
  Options options;
  // The unknown command, an option error, or why the settings of a
  // command did not resolve.
  Error error;
};

// Parses `args` (without the program name) and resolves every setting. For
// stop, kill and status, which never start Java, a file or directory that
// only the Java launch uses may be missing or unfit: its field stays empty.
ParsedOptions ParseOptions(const FileSystem& fs, const std::string& installPath,
                           const StringList& args);

}  // namespace launcher
