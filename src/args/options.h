// The resolved launch configuration and its resolution from the command
// line, the installation, the configuration files and the environment.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "directory/file_system.h"
#include "error.h"

namespace launcher {

struct JavaCommand {
  StringList Args;
  StringList Env;
  Error error;
};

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
  PropertyMap SystemProperties;
  std::function<void()> PrintUsage;

  // The verbose dump: one "%-15s = %v\n" line per field.
  std::string String() const;
  // Links etc, plugin and secrets-plugin inside the data directory.
  Error CreateAppSymlinks() const;
  // The Java argument list and environment, daemon mode or foreground.
  JavaCommand JavaExecution(bool daemon) const;
  // Starts the java version query of the next JavaExecution, which then
  // collects it; whatever goes wrong is left for JavaExecution to report.
  void PrestartJavaExecution() const;
};

struct ParsedOptions {
  CommandCode code = kNoCommand;
  std::shared_ptr<Options> options;
  Error error;
};

// Parses `args` (without the program name) and resolves every setting. Ends
// the process for the help option and wherever the option parser does. For
// stop, kill and status, which never start Java, a file or directory that
// only the Java launch uses may be missing or unfit: its field stays empty.
ParsedOptions ParseOptions(const FileSystem& fs, const std::string& installPath,
                           const StringList& args);

}  // namespace launcher
