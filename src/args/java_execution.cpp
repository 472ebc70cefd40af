// SPDX-License-Identifier: Apache-2.0
#include "args/java_execution.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "args/java_discovery.h"
#include "args/java_static_config.h"
#include "console.h"
#include "directory/utils.h"
#include "sys/write_all.h"
#include "text/path.h"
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

// The java executable and its version, asked with the JVM options file's
// options, which may be unknown to this java: the query is then repeated
// without them, while the launch still passes them.
Error findJava(const Options& options, VersionQuery prestarted, const std::string& pathEnv,
               std::string& java, std::string& version) {
  auto found = FindJava(options.JvmDir, pathEnv);
  if (found.error) return found.error;
  auto detected = DetectJvmVersion(found.value, options.JvmConfig, std::move(prestarted));
  if (detected.error) detected = DetectJvmVersion(found.value, {});
  if (detected.error) return detected.error;
  java = std::move(found.value);
  version = std::move(detected.value);
  return Error();
}

// The -D arguments, in key order: the -D options and the node
// configuration, with the launcher's own properties over them.
StringList propertyArguments(const Options& options, JavaMode mode) {
  PropertyMap properties = options.SystemProperties;
  if (!options.LogLevelFile.empty() && Exists(options.LogLevelFile)) {
    properties.insert_or_assign("log.levels-file", options.LogLevelFile);
  }
  if (mode == JavaMode::kDaemon) {
    properties.insert_or_assign("log.output-file", options.ServerLog);
    properties.insert_or_assign("log.enable-console", "false");
  }
  properties.insert_or_assign("config", options.ConfigPath);
  if (!options.SecretsConfigPath.empty()) {
    properties.insert_or_assign("secretsConfig", options.SecretsConfigPath);
  }
  StringList args;
  for (const auto& [key, value] : properties.Sorted()) {
    args.push_back(Format("-D%s=%s", key, value));
  }
  return args;
}

// The implicit options of the java's major version; a version without any
// field has no major version and so no row.
void addImplicitOptions(const Options& options, const std::string& version, StringList& args,
                        std::string& printed) {
  std::string major = GetMajorJavaVersion(version);
  const StringList* implicit = LookupImplicitJvmConfig(major);
  if (implicit == nullptr) return;
  for (const std::string& entry : *implicit) {
    if (!entry.empty()) args.push_back(entry);
  }
  if (options.Verbose) printed += Format("Implicit JVM %s config: %v\n", major, *implicit);
}

// The native agent that launcher.properties names, which must exist.
Error addAgent(const Options& options, StringList& args, std::string& printed) {
  std::optional<std::string_view> agentName = configValue(options.LauncherConfig, "agent-name");
  if (!agentName || agentName->empty()) return Error();
  std::string agentPath =
      path::Join({options.InstallPath, "bin", kArchSpecificDirectory, *agentName});
  if (options.Verbose) printed += Format("Agent path: %s\n", agentPath);
  if (!Exists(agentPath)) return Errorf("agent does not exist at location %s", agentPath);
  args.push_back("-agentpath:" + agentPath);
  return Error();
}

// The launcher's environment, with the process-name shim preloaded where
// launcher.properties names a process name; the server runs without its
// process name rather than not at all when the shim is missing.
StringList javaEnvironment(const Options& options, const StringList& environment,
                           std::string& printed) {
  PropertyMap env = environmentMap(environment);
  std::optional<std::string_view> processName = configValue(options.LauncherConfig, "process-name");
  if (processName && !processName->empty()) {
    std::string shim =
        path::Join({options.InstallPath, "bin", kArchSpecificDirectory, "libprocname.so"});
    if (options.Verbose) printed += Format("Procname shim: %s\n", shim);
    if (!Exists(shim)) {
      printed += Format("procname shim does not exist at location %s\n", shim);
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
  if (options.Verbose) printed += "Environment: " + JoinStrings(envList, " ") + "\n";
  return envList;
}

}  // namespace

JavaCommand BuildJavaCommand(const Options& options, JavaMode mode, VersionQuery prestarted,
                             const StringList& environment, const std::string& pathEnv,
                             std::string* printed) {
  std::string java;
  std::string version;
  if (Error err = findJava(options, std::move(prestarted), pathEnv, java, version)) {
    return failure(err);
  }
  std::optional<std::string_view> mainClass = configValue(options.LauncherConfig, "main-class");
  if (!mainClass) {
    return failure(Error::New("launcher config is missing 'main-class' property"));
  }

  StringList args = {java, "-cp", ClassPath(options)};
  args.insert(args.end(), options.JvmConfig.begin(), options.JvmConfig.end());
  addImplicitOptions(options, version, args, *printed);
  args.insert(args.end(), options.JvmOptions.begin(), options.JvmOptions.end());
  if (Error err = addAgent(options, args, *printed)) return failure(err);
  StringList properties = propertyArguments(options, mode);
  args.insert(args.end(), properties.begin(), properties.end());
  args.emplace_back(*mainClass);
  if (options.Verbose) *printed += JoinStrings(args, " ") + "\n";

  StringList env = javaEnvironment(options, environment, *printed);
  return JavaCommand{std::move(args), std::move(env), Error()};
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
