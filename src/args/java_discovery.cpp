// SPDX-License-Identifier: Apache-2.0
#include "args/java_discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "children/capture.h"
#include "sys/refused_call.h"
#include "text/path.h"

namespace launcher {

namespace {

// Exists (links followed), is no directory, and may be executed by the
// effective ids. Where the kernel cannot answer for the effective ids, any
// execute bit has to do.
bool isExecutable(const std::string& candidate) {
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (CallRefused(errno)) return (st.st_mode & 0111) != 0;
  return false;
}

bool isSeparator(char c) { return c == '.' || c == '-'; }

}  // namespace

Result<std::string> FindJava(const std::string& jvmDir, const std::string& pathEnv) {
  if (!jvmDir.empty()) return {path::Join({jvmDir, "bin/java"}), Error()};

  Error notInstalled = Error::New("java is not installed");
  // An empty PATH names no directory, but inside PATH an empty piece names
  // the working directory.
  if (pathEnv.empty()) return {"", notInstalled};
  std::string_view dirs = pathEnv;
  for (size_t begin = 0;;) {
    size_t colon = dirs.find(':', begin);
    std::string_view piece = dirs.substr(
        begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin);
    std::string candidate = path::Join({piece.empty() ? std::string_view(".") : piece, "java"});
    if (isExecutable(candidate)) {
      // A java found through a relative piece depends on the working
      // directory of the moment; it is refused rather than run.
      if (!path::IsAbs(candidate)) break;
      return {candidate, Error()};
    }
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  return {"", notInstalled};
}

namespace {

StringList versionArgs(const std::string& java, const StringList& options) {
  StringList args;
  args.reserve(options.size() + 2);
  args.push_back(java);
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("-version");
  return args;
}

}  // namespace

VersionQuery PrestartJvmVersion(const std::string& java, const StringList& options) {
  StringList args = versionArgs(java, options);
  process::CapturedChild child = process::StartCaptured(java, args);
  return VersionQuery{std::move(args), std::move(child)};
}

Result<std::string> DetectJvmVersion(const std::string& java, const StringList& options,
                                     VersionQuery prestarted) {
  StringList args = versionArgs(java, options);
  process::CapturedRun run;
  if (!prestarted.Args.empty() && prestarted.Args == args) {
    run = prestarted.Child.Finish();
  } else {
    // A query started for other options is still collected to its end
    // before the question is asked anew.
    if (!prestarted.Args.empty()) (void)prestarted.Child.Finish();
    run = process::RunCaptured(java, args);
  }
  if (run.error) {
    return {"", Errorf("could not exec java to determine jvm version: %w", run.error)};
  }
  return ExtractJvmVersion(run.output);
}

// The first `version "` that has a further `"` on its line; the text runs to
// the last `"` of that line. A carriage return is an ordinary character, so
// this is scanned by hand rather than matched by std::regex.
Result<std::string> ExtractJvmVersion(const std::string& output) {
  static constexpr std::string_view kMarker = "version \"";
  std::string_view text = output;
  for (size_t at = text.find(kMarker); at != std::string_view::npos;
       at = text.find(kMarker, at + 1)) {
    size_t start = at + kMarker.size();
    size_t lineEnd = text.find('\n', start);
    std::string_view line = text.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t closing = line.rfind('"');
    if (closing != std::string_view::npos) return {std::string(line.substr(0, closing)), Error()};
  }
  return {"", Errorf("unrecognized java version output: %s", output)};
}

std::string GetMajorJavaVersion(const std::string& version) {
  size_t start = 0;
  while (start < version.size() && isSeparator(version[start])) ++start;
  size_t end = start;
  while (end < version.size() && !isSeparator(version[end])) ++end;
  return version.substr(start, end - start);
}

}  // namespace launcher
