// SPDX-License-Identifier: Apache-2.0
#include "args/java_execution.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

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

// The launcher's own properties, which outrank a -D option or node entry
// of the same key.
PropertyMap launcherProperties(const Options& options, JavaMode mode) {
  PropertyMap own;
  if (!options.LogLevelFile.empty() && Exists(options.LogLevelFile)) {
    own.insert_or_assign("log.levels-file", options.LogLevelFile);
  }
  if (mode == JavaMode::kDaemon) {
    own.insert_or_assign("log.output-file", options.ServerLog);
    own.insert_or_assign("log.enable-console", "false");
  }
  own.insert_or_assign("config", options.ConfigPath);
  if (!options.SecretsConfigPath.empty()) {
    own.insert_or_assign("secretsConfig", options.SecretsConfigPath);
  }
  return own;
}

// Every property that Java gets, each key once, in no order: the system
// properties, then the launcher's own over them. No copy of them is made,
// which may be as large as the node configuration.
template <typename Visit>
void forEachProperty(const Options& options, const PropertyMap& own, Visit visit) {
  ForEachSystemProperty(options, [&](std::string_view key, std::string_view value) {
    if (!own.contains(key)) visit(key, value);
  });
  for (const auto& [key, value] : own) visit(key, value);
}

// The -D arguments, in key order.
StringList propertyArguments(const Options& options, const PropertyMap& own) {
  std::vector<PropertyMap::value_type> properties;
  properties.reserve(options.SystemProperties.size() + options.NodeConfig.size() + own.size());
  forEachProperty(options, own, [&](std::string_view key, std::string_view value) {
    properties.emplace_back(key, value);
  });
  std::sort(properties.begin(), properties.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  StringList args;
  args.reserve(properties.size());
  for (const auto& [key, value] : properties) args.push_back(Format("-D%s=%s", key, value));
  return args;
}

// What an exec takes. Linux refuses one whose argument or environment
// string, its terminating zero counted, is longer than 32 pages
// (MAX_ARG_STRLEN), or whose strings (the program's path among them) and a
// pointer for each argument and environment string take more than a
// quarter of the stack's limit, at most three quarters of 8 MiB and at
// least 128 KiB. The launcher counts the Java command against this before
// it builds it, so that a command the exec would refuse ends before
// anything starts, naming what is too long, instead of after every
// argument has been made.
class execRoom {
 public:
  execRoom() {
    constexpr size_t kLeast = 128 << 10;
    size_t room = size_t{6} << 20;
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
      room = std::min<size_t>(room, stack.rlim_cur / 4);
    }
    room_ = std::max(room, kLeast);
    longest_ = 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  }

  // Counts a string of `length` bytes, which `kind` and `name` describe;
  // the error of one that no exec takes. `pointer` is false for the
  // program's path, which the exec copies without a pointer.
  Error Add(size_t length, std::string_view kind, std::string_view name, bool pointer = true) {
    size_t taken = length + 1;
    if (taken > longest_) {
      return Errorf("%s %s is too long for the Java command line: its argument takes %d bytes, "
                    "more than the %d that one argument may take",
                    kind, shortened(name), taken, longest_);
    }
    bytes_ += taken + (pointer ? sizeof(char*) : 0);
    if (taken > largest_) {
      largest_ = taken;
      largestKind_ = kind;
      largestName_ = name;
    }
    return Error();
  }
  Error Add(std::string_view argument) {
    description what = describe(argument);
    return Add(argument.size(), what.kind, what.name);
  }
  Error AddEnvironment(std::string_view entry) {
    return Add(entry.size(), "environment variable", entry.substr(0, entry.find('=')));
  }

  // The error of a command whose strings, all counted, no exec takes.
  Error Check() const {
    if (bytes_ <= room_) return Error();
    return Errorf("the Java command line is too long: its arguments and environment take %d "
                  "bytes, more than the %d that the system allows (the largest: %s %s, %d bytes)",
                  bytes_, room_, largestKind_, shortened(largestName_), largest_);
  }

 private:
  struct description {
    std::string_view kind;
    std::string_view name;
  };

  // What a built argument is, for its message: a -D argument names its
  // property.
  static description describe(std::string_view argument) {
    if (argument.substr(0, 2) == "-D") {
      std::string_view key = argument.substr(2);
      return {"system property", key.substr(0, key.find('='))};
    }
    return {"Java argument", argument};
  }

  // A name as a message shows it: a name of many kilobytes is cut.
  static std::string shortened(std::string_view name) {
    constexpr size_t kShown = 64;
    if (name.size() <= kShown) return std::string(name);
    return std::string(name.substr(0, kShown)) + "...";
  }

  size_t room_;
  size_t longest_;
  size_t bytes_ = 0;
  size_t largest_ = 0;
  std::string_view largestKind_;
  std::string_view largestName_;
};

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
  // CheckJavaCommand has counted all but the implicit options, which only
  // the version decides: the whole is counted again.
  execRoom room;
  (void)room.Add(java.size(), "java executable", java, false);
  for (const std::string& arg : args) {
    if (Error err = room.Add(arg)) return failure(err);
  }
  StringList properties = propertyArguments(options, launcherProperties(options, mode));
  for (const std::string& arg : properties) {
    if (Error err = room.Add(arg)) return failure(err);
  }
  args.insert(args.end(), std::make_move_iterator(properties.begin()),
              std::make_move_iterator(properties.end()));
  args.emplace_back(*mainClass);
  if (Error err = room.Add(args.back())) return failure(err);
  if (options.Verbose) *printed += JoinStrings(args, " ") + "\n";

  StringList env = javaEnvironment(options, environment, *printed);
  for (const std::string& entry : env) {
    if (Error err = room.AddEnvironment(entry)) return failure(err);
  }
  if (Error err = room.Check()) return failure(err);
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

namespace {

StringList launcherEnvironment() {
  StringList environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  return environment;
}

}  // namespace

Error CheckJavaCommand(const Options& options, JavaMode mode) {
  execRoom room;
  // What a later step refuses (no java, no agent, no main class) is left
  // to it: only what is known counts here, so that nothing is refused
  // that the exec would take.
  auto java = FindJava(options.JvmDir, pathEnvironment());
  if (!java.error) {
    (void)room.Add(java.value.size(), "java executable", java.value, false);
    if (Error err = room.Add(java.value.size(), "java executable", java.value)) return err;
  }
  if (Error err = room.Add("-cp")) return err;
  std::string classPath = ClassPath(options);
  if (Error err = room.Add(classPath.size(), "class path", classPath)) return err;
  for (const StringList* list : {&options.JvmConfig, &options.JvmOptions}) {
    for (const std::string& option : *list) {
      if (Error err = room.Add(option.size(), "JVM option", option)) return err;
    }
  }
  std::string ignored;
  StringList agent;
  if (!addAgent(options, agent, ignored)) {
    for (const std::string& arg : agent) {
      if (Error err = room.Add(arg.size(), "agent path", arg)) return err;
    }
  }
  Error tooLong;
  forEachProperty(options, launcherProperties(options, mode),
                  [&](std::string_view key, std::string_view value) {
                    if (!tooLong) {
                      tooLong = room.Add(2 + key.size() + 1 + value.size(), "system property", key);
                    }
                  });
  if (tooLong) return tooLong;
  if (auto mainClass = configValue(options.LauncherConfig, "main-class")) {
    if (Error err = room.Add(mainClass->size(), "main class", *mainClass)) return err;
  }
  StringList env = javaEnvironment(options, launcherEnvironment(), ignored);
  for (const std::string& entry : env) {
    if (Error err = room.AddEnvironment(entry)) return err;
  }
  return room.Check();
}

JavaCommand JavaExecution(const Options& options, JavaMode mode, VersionQuery prestarted) {
  StringList environment = launcherEnvironment();

  std::string printed;
  JavaCommand command = BuildJavaCommand(options, mode, std::move(prestarted), environment,
                                         pathEnvironment(), &printed);
  // The report is a courtesy: the launch goes on when it cannot be written.
  (void)WriteAll(STDOUT_FILENO, printed);
  return command;
}

}  // namespace launcher
