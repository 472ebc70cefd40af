#include "args/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "args/args.h"
#include "args/paths.h"
#include "console.h"
#include "directory/path_checks.h"
#include "properties/properties.h"
#include "sys/path.h"

namespace launcher {

namespace {

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// One line of the verbose dump.
std::string dumpLine(std::string_view name, const FmtArg& value) {
  return Sprintf("%-15s = %v\n", {name, value});
}

// The commands that act on a recorded server and never start Java. A file
// or directory that only the Java command line (or the daemon's start) uses
// must not keep them from stopping or reporting a server that runs, so its
// step may fail for them; whatever decides their pid file stays strict.
bool launchesNoJava(CommandCode code) {
  return code == CommandCode::kStop || code == CommandCode::kKill || code == CommandCode::kStatus;
}

// The resolution steps after the command line has been parsed. Each step
// either fills its field or ends the resolution with its own message; a
// step marked Java-only leaves its field empty instead when `lenient`.
Error resolve(const FileSystem& fs, const parseFlags& f, bool lenient, Options& o) {
  const std::string& install = o.InstallPath;
  // A Java-only step: its value goes into `field`; its failure, wrapped
  // by `format`, ends the resolution unless `lenient`, which leaves the
  // field as it is.
  auto javaOnly = [lenient](auto& step, auto& field, std::string_view format) {
    if (!step.error) {
      field = std::move(step.value);
      return Error();
    }
    return lenient ? Error() : Errorf(format, step.error);
  };

  auto etc = ResolvePath(fs, {f.etcDirOpt, path::Join({install, "etc"})});
  if (etc.error) return Errorf("etc directory is missing: %w", etc.error);
  o.EtcDir = etc.value;
  const std::string& etcDir = o.EtcDir;

  // Java-only: main-class, agent-name and process-name.
  auto launcherConfig =
      ResolveFile(fs, {f.launcherConfigOpt, path::Join({install, "bin", "launcher.properties"})});
  if (Error e =
          javaOnly(launcherConfig, o.LauncherConfigPath, "launcher config file is missing: %w"))
    return e;
  if (!o.LauncherConfigPath.empty()) {
    // The Java command reads three of its keys; only the verbose dump shows
    // the rest, so a large file costs no memory unless it is shown.
    auto launcherMap =
        f.verboseOpt ? properties::LoadFile(fs, o.LauncherConfigPath)
                     : properties::LoadFileKeys(fs, o.LauncherConfigPath,
                                                {"main-class", "agent-name", "process-name"});
    if (Error e =
            javaOnly(launcherMap, o.LauncherConfig, "could not read launcher config file: %w"))
      return e;
  }

  auto nodeConfig = ResolveFile(fs, {f.nodeConfigOpt});
  if (nodeConfig.error && !f.nodeConfigOpt.empty()) {
    return Errorf("node config file is missing: %w", nodeConfig.error);
  }
  if (!nodeConfig.error) o.NodeConfigPath = nodeConfig.value;
  auto defaultNodeConfig = ResolveFile(fs, {path::Join({etcDir, "node.properties"})});
  if (!defaultNodeConfig.error && o.NodeConfigPath.empty()) {
    o.NodeConfigPath = defaultNodeConfig.value;
  }

  if (!o.NodeConfigPath.empty()) {
    auto nodeMap = properties::LoadFile(fs, o.NodeConfigPath);
    if (nodeMap.error) return Errorf("could not read node config file: %w", nodeMap.error);
    o.NodeConfig = std::move(nodeMap.value);
  }

  // Java-only: the JVM options.
  auto jvmConfig = ResolvePathAndReadFile(fs, {f.jvmConfigOpt, path::Join({etcDir, "jvm.config"})});
  if (Error e = javaOnly(jvmConfig, o.JvmConfig, "JVM config file is missing: %w")) return e;

  // Java-only: the server's configuration, handed to it by path.
  auto config = ResolveFile(fs, {f.configOpt, path::Join({etcDir, "config.properties"})});
  if (Error e = javaOnly(config, o.ConfigPath, "config file is missing: %w")) return e;

  auto secrets = ResolveFile(fs, {f.secretsConfigOpt, path::Join({etcDir, "secrets.toml"})});
  if (!secrets.error) o.SecretsConfigPath = secrets.value;

  // Java-only: the log levels, handed to the server by path.
  auto logLevels = ResolveFile(fs, {f.logLevelsFileOpt, path::Join({etcDir, "log.properties"})});
  // Only a file that the option names must be there.
  if (logLevels.error && f.logLevelsFileOpt.empty()) logLevels = {};
  if (Error e = javaOnly(logLevels, o.LogLevelFile, "log levels file is missing: %w")) return e;

  // Java-only: where java is found.
  std::string javaHome = envOrEmpty("JAVA_HOME");
  if (!f.jvmDir.empty() || !javaHome.empty()) {
    auto jvm = Resolve(fs, VerifyJvmInstallation, {f.jvmDir, javaHome});
    if (Error e = javaOnly(jvm, o.JvmDir, "JVM installation path is invalid: %w")) return e;
  }

  std::string nodeDataDir;
  if (auto it = o.NodeConfig.find("node.data-dir"); it != o.NodeConfig.end()) {
    nodeDataDir = it->second;
  }
  auto dataDir = Resolve(fs, EnsureWritable, {f.dataDirOpt, nodeDataDir, install});
  if (dataDir.error) return Errorf("data dir is invalid: %w", dataDir.error);
  o.DataDir = dataDir.value;
  const std::string& data = o.DataDir;

  auto pidFile =
      Resolve(fs, EnsureWritable, {f.pidFileOpt, path::Join({data, "var", "run", "launcher.pid"})});
  if (pidFile.error) return Errorf("pid file is not writeable: %w", pidFile.error);
  o.PidFile = pidFile.value;

  // Java-only, as are the next two: only the daemon's start writes the
  // launcher log. The checks still run, creating what they create.
  auto launcherLog = Resolve(
      fs, EnsureWritable, {f.launcherLogFileOpt, path::Join({data, "var", "log", "launcher.log"})});
  if (Error e = javaOnly(launcherLog, o.LauncherLog, "launcher log is not writeable: %w")) return e;

  auto serverLog = Resolve(fs, EnsureWritable,
                           {f.serverLogFileOpt, path::Join({data, "var", "log", "server.log"})});
  if (Error e = javaOnly(serverLog, o.ServerLog, "server log is not writeable: %w")) return e;

  auto systemProperties = properties::Parse(f.systemPropertiesOpt.Values());
  if (Error e = javaOnly(systemProperties, o.SystemProperties,
                         "provided system properties are invalid: %w")) {
    return e;
  }
  // A -D property wins over a node configuration entry of the same key.
  for (const auto& [key, value] : o.NodeConfig) {
    if (!o.SystemProperties.CheckedEmplace(key, value)) {
      return Errorf("could not read node config file: %w",
                    SysError("read", o.NodeConfigPath, ENOMEM));
    }
  }
  return Error();
}

}  // namespace

std::string Options::String() const {
  std::string out;
  out += dumpLine("Verbose", Verbose);
  out += dumpLine("InstallPath", InstallPath);
  out += dumpLine("EtcDir", EtcDir);
  out += dumpLine("ConfigPath", ConfigPath);
  out += dumpLine("DataDir", DataDir);
  out += dumpLine("SecretsConfigPath", SecretsConfigPath);
  out += dumpLine("PidFile", PidFile);
  out += dumpLine("LauncherConfigPath", LauncherConfigPath);
  out += dumpLine("NodeConfigPath", NodeConfigPath);
  out += dumpLine("LauncherLog", LauncherLog);
  out += dumpLine("ServerLog", ServerLog);
  out += dumpLine("LogLevelFile", LogLevelFile);
  out += dumpLine("JvmDir", JvmDir);
  out += dumpLine("LauncherConfig", LauncherConfig);
  out += dumpLine("NodeConfig", NodeConfig);
  out += dumpLine("JvmConfig", JvmConfig);
  out += dumpLine("JvmOptions", JvmOptions);
  out += dumpLine("SystemProperties", SystemProperties);
  return out;
}

ParsedOptions ParseOptions(const FileSystem& fs, const std::string& installPath,
                           const StringList& args) {
  ParsedArgs parsed = ParseArgs(args);
  ParsedOptions out;
  out.outcome = parsed.outcome;
  if (parsed.outcome != ArgsOutcome::kCommand || parsed.error) {
    out.error = parsed.error;
    return out;
  }
  const parseFlags& flags = *parsed.flags;

  Options& options = out.options;
  options.Verbose = flags.verboseOpt;
  options.InstallPath = installPath;
  options.JvmOptions = flags.jvmOpt.Values();

  if (Error err = resolve(fs, flags, launchesNoJava(parsed.code), options)) {
    return {ArgsOutcome::kCommand, CommandCode::kNoCommand, Options(), err};
  }
  if (options.Verbose) WriteAll(STDERR_FILENO, options.String() + "\n");
  out.code = parsed.code;
  return out;
}

}  // namespace launcher
