#include "args/java_execution.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "args/java_discovery.h"
#include "args/java_static_config.h"
#include "console.h"
#include "directory/utils.h"
#include "sys/path.h"
#include "text/strings.h"

extern char** environ;

namespace launcher {

namespace {

// Native files live in a directory named after the build's operating system
// and processor architecture, a name the build passes in.
constexpr const char* kArchSpecificDirectory = LAUNCHER_PLATFORM_DIRECTORY;

JavaCommand failure(Error error) { return JavaCommand{{}, {}, std::move(error)}; }

// The launcher's value for a name is its first occurrence; entries without
// "=" carry no name and are not passed on.
PropertyMap environmentMap(const StringList& environment) {
  PropertyMap map;
  for (std::string_view entry : environment) {
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    map.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return map;
}

std::optional<std::string_view> configValue(const PropertyMap& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

}  // namespace

JavaCommand BuildJavaCommand(const Options& options, JavaMode mode, VersionQuery prestarted,
                             const StringList& environment, const std::string& pathEnv,
                             std::string* printed) {
  auto java = FindJava(options.JvmDir, pathEnv);
  if (java.error) return failure(java.error);

  // Options of the JVM options file may be unknown to this java; the query
  // is then repeated without them, while the launch still passes them.
  auto version = DetectJvmVersion(java.value, options.JvmConfig, std::move(prestarted));
  if (version.error) version = DetectJvmVersion(java.value, {});
  if (version.error) return failure(version.error);

  PropertyMap properties = options.SystemProperties;
  if (!options.LogLevelFile.empty() && Exists(options.LogLevelFile)) {
    properties.insert_or_assign("log.levels-file", options.LogLevelFile);
  }
  if (mode == JavaMode::kDaemon) {
    properties.insert_or_assign("log.output-file", options.ServerLog);
    properties.insert_or_assign("log.enable-console", "false");
  }

  std::optional<std::string_view> mainClass = configValue(options.LauncherConfig, "main-class");
  if (!mainClass) {
    return failure(Error::New("launcher config is missing 'main-class' property"));
  }

  properties.insert_or_assign("config", options.ConfigPath);
  if (!options.SecretsConfigPath.empty()) {
    properties.insert_or_assign("secretsConfig", options.SecretsConfigPath);
  }
  StringList propertyArgs;
  for (const auto& [key, value] : properties.Sorted()) {
    propertyArgs.push_back(Format("-D%s=%s", key, value));
  }

  StringList args = {java.value, "-cp", ClassPath(options)};
  args.insert(args.end(), options.JvmConfig.begin(), options.JvmConfig.end());

  // A version without any field has no major version and so no row.
  std::string major = GetMajorJavaVersion(version.value);
  if (const StringList* implicit = LookupImplicitJvmConfig(major)) {
    for (const std::string& entry : *implicit) {
      if (!entry.empty()) args.push_back(entry);
    }
    if (options.Verbose) *printed += Format("Implicit JVM %s config: %v\n", major, *implicit);
  }

  args.insert(args.end(), options.JvmOptions.begin(), options.JvmOptions.end());

  std::optional<std::string_view> agentName = configValue(options.LauncherConfig, "agent-name");
  if (agentName && !agentName->empty()) {
    std::string agentPath =
        path::Join({options.InstallPath, "bin", kArchSpecificDirectory, *agentName});
    if (options.Verbose) *printed += Format("Agent path: %s\n", agentPath);
    if (!Exists(agentPath)) {
      return failure(Errorf("agent does not exist at location %s", agentPath));
    }
    args.push_back("-agentpath:" + agentPath);
  }

  args.insert(args.end(), propertyArgs.begin(), propertyArgs.end());
  args.emplace_back(*mainClass);
  if (options.Verbose) *printed += JoinStrings(args, " ") + "\n";

  PropertyMap env = environmentMap(environment);
  std::optional<std::string_view> processName = configValue(options.LauncherConfig, "process-name");
  if (processName && !processName->empty()) {
    std::string shim =
        path::Join({options.InstallPath, "bin", kArchSpecificDirectory, "libprocname.so"});
    if (options.Verbose) *printed += Format("Procname shim: %s\n", shim);
    // The server runs without its process name rather than not at all.
    if (!Exists(shim)) {
      *printed += Format("procname shim does not exist at location %s\n", shim);
    } else {
      auto preload = env.find("LD_PRELOAD");
      std::string_view before = preload == env.end() ? std::string_view() : preload->second;
      env.insert_or_assign("LD_PRELOAD", Format("%s:%s", before, shim));
      env.insert_or_assign("PROCNAME", *processName);
    }
  }

  StringList envList;
  envList.reserve(env.size());
  for (const auto& [name, value] : env.Sorted()) envList.push_back(Format("%s=%s", name, value));
  if (options.Verbose) *printed += "Environment: " + JoinStrings(envList, " ") + "\n";

  return JavaCommand{std::move(args), std::move(envList), Error()};
}

namespace {

std::string pathEnvironment() {
  const char* pathEnv = std::getenv("PATH");
  return pathEnv ? pathEnv : "";
}

}  // namespace

std::string ClassPath(const Options& options) {
  return path::Join({options.InstallPath, "lib", "*"});
}

VersionQuery PrestartJavaExecution(const Options& options) {
  auto java = FindJava(options.JvmDir, pathEnvironment());
  if (java.error) return {};
  return PrestartJvmVersion(java.value, options.JvmConfig);
}

JavaCommand JavaExecution(const Options& options, JavaMode mode, VersionQuery prestarted) {
  StringList environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }

  std::string printed;
  JavaCommand command = BuildJavaCommand(options, mode, std::move(prestarted), environment,
                                         pathEnvironment(), &printed);
  // The report is a courtesy: the launch goes on when it cannot be written.
  (void)WriteAll(STDOUT_FILENO, printed);
  return command;
}

}  // namespace launcher
