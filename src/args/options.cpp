// SPDX-License-Identifier: Apache-2.0
#include "args/options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "args/args.h"
#include "args/layout_defaults.h"
#include "args/paths.h"
#include "console.h"
#include "directory/path_checks.h"
#include "properties/properties.h"
#include "readiness/readiness_config.h"
#include "readiness/stop_config.h"
#include "sys/write_all.h"
#include "text/path.h"

namespace launcher {

namespace {

// The node configuration's key of the data directory.
constexpr std::string_view kNodeDataDirKey = "node.data-dir";

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Where the verbose dump goes: into a string, or to a descriptor in pieces
// of 64 KiB, so that the dump of a large configuration holds no copy of
// it (BM_VerboseStatusBigProperties of tests/bench/process_bench.cpp
// measures its memory). What the descriptor does not take ends the
// writing there: the dump is a courtesy.
class dumpOut {
 public:
  explicit dumpOut(int fd = -1) : fd_(fd) {}
  dumpOut(const dumpOut&) = delete;
  dumpOut& operator=(const dumpOut&) = delete;
  ~dumpOut() { flush(); }

  void Append(std::string_view text) {
    if (refused_) return;
    out_.append(text);
    if (fd_ >= 0 && out_.size() >= kPiece) flush();
  }
  // One "%-15s = %v\n" line.
  void Line(std::string_view name, const FmtArg& value) {
    Append(Sprintf("%-15s = %v\n", {name, value}));
  }
  // The same line for a map, written entry by entry.
  void Line(std::string_view name, const PropertyMap& map) { Line(name, map.Sorted()); }
  // The same for entries in ascending order of their keys.
  void Line(std::string_view name, const std::vector<PropertyMap::value_type>& entries) {
    Append(Sprintf("%-15s = map[", {name}));
    bool first = true;
    for (const auto& [key, value] : entries) {
      if (!first) Append(" ");
      first = false;
      Append(key);
      Append(":");
      Append(value);
    }
    Append("]\n");
  }
  std::string Text() { return std::move(out_); }

 private:
  static constexpr size_t kPiece = 64 << 10;

  void flush() {
    if (fd_ < 0 || out_.empty()) return;
    if (WriteAll(fd_, out_)) refused_ = true;
    out_.clear();
  }

  int fd_;
  bool refused_ = false;
  std::string out_;
};

// The verbose dump, one "%-15s = %v\n" line per field.
void dump(const Options& o, dumpOut& out) {
  out.Line("Verbose", o.Verbose);
  out.Line("InstallPath", o.InstallPath);
  out.Line("EtcDir", o.EtcDir);
  out.Line("ConfigPath", o.ConfigPath);
  out.Line("DataDir", o.DataDir);
  out.Line("SecretsConfigPath", o.SecretsConfigPath);
  out.Line("PidFile", o.PidFile);
  out.Line("LauncherConfigPath", o.LauncherConfigPath);
  out.Line("NodeConfigPath", o.NodeConfigPath);
  out.Line("LauncherLog", o.LauncherLog);
  out.Line("ServerLog", o.ServerLog);
  out.Line("LogLevelFile", o.LogLevelFile);
  out.Line("JvmDir", o.JvmDir);
  out.Line("LauncherConfig", o.LauncherConfig);
  out.Line("NodeConfig", o.NodeConfig);
  out.Line("JvmConfig", o.JvmConfig);
  out.Line("JvmOptions", o.JvmOptions);
  std::vector<PropertyMap::value_type> properties;
  properties.reserve(o.SystemProperties.size() + o.NodeConfig.size());
  ForEachSystemProperty(o, [&](std::string_view key, std::string_view value) {
    properties.emplace_back(key, value);
  });
  std::sort(properties.begin(), properties.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.Line("SystemProperties", properties);
}

// The commands that act on a recorded server and never start Java. A file
// or directory that only the Java command line (or the daemon's start) uses
// must not keep them from stopping or reporting a server that runs, so its
// step may fail for them; whatever decides their pid file stays strict.
bool launchesNoJava(CommandCode code) {
  return code == CommandCode::kStop || code == CommandCode::kKill || code == CommandCode::kStatus;
}

// The commands that change nothing where nothing runs: a command that only
// looks (status, help) or ends a server (stop, kill) creates no directory
// and no file, so that root's look into a service user's tree leaves it as
// it was, the user's to create.
bool createsNothing(CommandCode code) {
  return launchesNoJava(code) || code == CommandCode::kHelp;
}

// What every resolution step works from: the file system, the raw option
// values, whether a Java-only step may leave its field empty, and the
// writability check, which creates the missing parents or only judges them.
struct resolution {
  const FileSystem& fs;
  const parseFlags& flags;
  bool lenient;
  PathCheck writable;
};

// A Java-only step: its value goes into `field`; its failure, wrapped by
// `format`, ends the resolution unless `lenient`, which leaves the field
// as it is.
template <typename Value, typename Field>
Error javaOnly(const resolution& r, Result<Value>& step, Field& field, ErrorFormat format) {
  if (!step.error) {
    field = std::move(step.value);
    return Error();
  }
  return r.lenient ? Error() : Errorf(format, step.error);
}

// A place the build configured, or the tree's own.
std::string defaultPlace(std::string_view configured, std::initializer_list<std::string_view> own) {
  return configured.empty() ? path::Join(own) : std::string(configured);
}

Error resolveEtcDir(const resolution& r, Options& o) {
  auto etc =
      ResolvePath(r.fs, {r.flags.etcDirOpt, defaultPlace(kDefaultEtcDir, {o.InstallPath, "etc"})});
  if (etc.error) return Errorf("etc directory is missing: %w", etc.error);
  o.EtcDir = etc.value;
  return Error();
}

// Java-only: main-class, agent-name, process-name, the readiness keys, and
// the stop keys, which a stop without the file does without.
Error resolveLauncherConfig(const resolution& r, Options& o) {
  auto file = ResolveAndOpenFile(
      r.fs, {r.flags.launcherConfigOpt, path::Join({o.InstallPath, "bin", "launcher.properties"})});
  Result<std::string> path{file.value.Path, file.error};
  if (Error e = javaOnly(r, path, o.LauncherConfigPath, "launcher config file is missing: %w")) {
    return e;
  }
  if (o.LauncherConfigPath.empty()) return Error();
  // The Java command reads three of its keys, the wait for readiness three
  // more and `stop` two; only the verbose dump shows the rest, so a large file costs
  // no memory unless it is shown.
  FoundFileSystem fs(r.fs, file.value);
  auto map = r.flags.verboseOpt
                 ? properties::LoadFile(fs, o.LauncherConfigPath)
                 : properties::LoadFileKeys(fs, o.LauncherConfigPath,
                                            {"main-class", "agent-name", "process-name",
                                             process::kReadyPortKey, process::kReadyLogLineKey,
                                             process::kReadyTimeoutKey, process::kStopTimeoutKey,
                                             process::kStopThreadDumpKey});
  return javaOnly(r, map, o.LauncherConfig, "could not read launcher config file: %w");
}

// The option's file must be there when it is given; otherwise the default
// file is read when there is one.
Error resolveNodeConfig(const resolution& r, Options& o) {
  const bool given = !r.flags.nodeConfigOpt.empty();
  auto file = ResolveAndOpenFile(
      r.fs, {given ? r.flags.nodeConfigOpt : path::Join({o.EtcDir, "node.properties"})});
  if (file.error) {
    return given ? Errorf("node config file is missing: %w", file.error) : Error();
  }
  o.NodeConfigPath = file.value.Path;
  // The commands that start no Java need of it only the key that decides
  // their paths, and every line read for the file's errors: a large file
  // costs them no memory unless the verbose dump shows it
  // (BM_StatusBigNodeProperties of tests/bench/process_bench.cpp).
  FoundFileSystem fs(r.fs, file.value);
  auto map = r.lenient && !r.flags.verboseOpt
                 ? properties::LoadFileKeys(fs, o.NodeConfigPath, {kNodeDataDirKey})
                 : properties::LoadFile(fs, o.NodeConfigPath);
  if (map.error) return Errorf("could not read node config file: %w", map.error);
  o.NodeConfig = std::move(map.value);
  return Error();
}

// Java-only: the JVM options.
Error resolveJvmConfig(const resolution& r, Options& o) {
  auto lines =
      ResolvePathAndReadFile(r.fs, {r.flags.jvmConfigOpt, path::Join({o.EtcDir, "jvm.config"})});
  return javaOnly(r, lines, o.JvmConfig, "JVM config file is missing: %w");
}

// Java-only: the server's configuration files, handed to it by path. The
// secrets file may be missing; the log levels file only when no option
// names it.
Error resolveServerConfigs(const resolution& r, Options& o) {
  const std::string& etcDir = o.EtcDir;
  auto config = ResolveFile(r.fs, {r.flags.configOpt, path::Join({etcDir, "config.properties"})});
  if (Error e = javaOnly(r, config, o.ConfigPath, "config file is missing: %w")) return e;

  auto secrets =
      ResolveFile(r.fs, {r.flags.secretsConfigOpt, path::Join({etcDir, "secrets.toml"})});
  if (!secrets.error) o.SecretsConfigPath = secrets.value;

  auto logLevels =
      ResolveFile(r.fs, {r.flags.logLevelsFileOpt, path::Join({etcDir, "log.properties"})});
  if (logLevels.error && r.flags.logLevelsFileOpt.empty()) logLevels = {};
  return javaOnly(r, logLevels, o.LogLevelFile, "log levels file is missing: %w");
}

// Java-only: where java is found; with neither the option nor JAVA_HOME,
// along PATH later.
Error resolveJvmDir(const resolution& r, Options& o) {
  std::string javaHome = envOrEmpty("JAVA_HOME");
  if (r.flags.jvmDir.empty() && javaHome.empty()) return Error();
  auto jvm = Resolve(r.fs, VerifyJvmInstallation, {r.flags.jvmDir, javaHome});
  return javaOnly(r, jvm, o.JvmDir, "JVM installation path is invalid: %w");
}

Error resolveDataDir(const resolution& r, Options& o) {
  std::string nodeDataDir;
  if (auto it = o.NodeConfig.find(kNodeDataDirKey); it != o.NodeConfig.end()) {
    nodeDataDir = it->second;
  }
  auto dataDir =
      Resolve(r.fs, r.writable,
              {r.flags.dataDirOpt, nodeDataDir, defaultPlace(kDefaultDataDir, {o.InstallPath})});
  if (dataDir.error) return Errorf("data dir is invalid: %w", dataDir.error);
  o.DataDir = dataDir.value;
  return Error();
}

Error resolvePidFile(const resolution& r, Options& o) {
  auto pidFile = Resolve(
      r.fs, r.writable,
      {r.flags.pidFileOpt,
       path::Join({defaultPlace(kDefaultRunDir, {o.DataDir, "var", "run"}), "launcher.pid"})});
  if (pidFile.error) return Errorf("pid file is not writeable: %w", pidFile.error);
  o.PidFile = pidFile.value;
  return Error();
}

// The file system of `fs` that answers a second look at a directory it has
// found with the first look's answer, until it makes one: the two logs'
// checks look at the directory they share once.
class directoryMemo final : public FileSystem {
 public:
  explicit directoryMemo(const FileSystem& fs) : fs_(fs) {}
  Result<FileStatus> Stat(const std::string& path) const override {
    if (!seen_.empty() && path == seen_) return {seenStatus_, Error()};
    auto status = fs_.Stat(path);
    if (!status.error && status.value.IsDir) {
      seen_ = path;
      seenStatus_ = status.value;
    }
    return status;
  }
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) const override {
    return fs_.Open(path);
  }
  Error MkdirAll(const std::string& path, unsigned mode) const override {
    seen_.clear();
    return fs_.MkdirAll(path, mode);
  }

 private:
  const FileSystem& fs_;
  mutable std::string seen_;
  mutable FileStatus seenStatus_;
};

// Java-only, both: only the daemon's start writes the launcher log and
// hands the server log to Java. The checks still run, creating what they
// create for a command that creates.
Error resolveLogs(const resolution& r, Options& o) {
  directoryMemo fs(r.fs);
  const std::string logDir = defaultPlace(kDefaultLogDir, {o.DataDir, "var", "log"});
  auto launcherLog = Resolve(fs, r.writable,
                             {r.flags.launcherLogFileOpt, path::Join({logDir, "launcher.log"})});
  if (Error e = javaOnly(r, launcherLog, o.LauncherLog, "launcher log is not writeable: %w")) {
    return e;
  }
  auto serverLog =
      Resolve(fs, r.writable, {r.flags.serverLogFileOpt, path::Join({logDir, "server.log"})});
  return javaOnly(r, serverLog, o.ServerLog, "server log is not writeable: %w");
}

// Java-only: the -D properties, which outrank the node configuration's
// entries of the same keys (ForEachSystemProperty).
Error resolveSystemProperties(const resolution& r, Options& o) {
  auto parsed = properties::Parse(r.flags.systemPropertiesOpt.Values());
  return javaOnly(r, parsed, o.SystemProperties, "provided system properties are invalid: %w");
}

// The resolution steps after the command line has been parsed, in their
// order: each either fills its fields or ends the resolution with its own
// message; a later step may use the fields of an earlier one.
Error resolve(const resolution& r, Options& o) {
  if (Error e = resolveEtcDir(r, o)) return e;
  if (Error e = resolveLauncherConfig(r, o)) return e;
  if (Error e = resolveNodeConfig(r, o)) return e;
  if (Error e = resolveJvmConfig(r, o)) return e;
  if (Error e = resolveServerConfigs(r, o)) return e;
  if (Error e = resolveJvmDir(r, o)) return e;
  if (Error e = resolveDataDir(r, o)) return e;
  if (Error e = resolvePidFile(r, o)) return e;
  if (Error e = resolveLogs(r, o)) return e;
  return resolveSystemProperties(r, o);
}

}  // namespace

std::string Options::String() const {
  dumpOut out;
  dump(*this, out);
  return out.Text();
}

ParsedOptions ParseOptions(const FileSystem& fs, const std::string& installPath,
                           const StringList& args) {
  ParsedArgs parsed = ParseArgs(args);
  ParsedOptions out;
  out.outcome = parsed.outcome;
  if (parsed.outcome != ArgsOutcome::kCommand) {
    out.error = parsed.error;
    return out;
  }
  const parseFlags& flags = *parsed.flags;

  Options& options = out.options;
  options.Verbose = flags.verboseOpt;
  options.InstallPath = installPath;
  options.JvmOptions = flags.jvmOpt.Values();

  const PathCheck writable = createsNothing(parsed.code) ? CheckWritable : EnsureWritable;
  if (Error err = resolve({fs, flags, launchesNoJava(parsed.code), writable}, options)) {
    return {ArgsOutcome::kCommand, CommandCode::kNoCommand, Options(), err};
  }
  // The dump is a courtesy: the resolution stands when it cannot be written.
  if (options.Verbose) {
    dumpOut shown(STDERR_FILENO);
    dump(options, shown);
    shown.Append("\n");
  }
  out.code = parsed.code;
  return out;
}

}  // namespace launcher
