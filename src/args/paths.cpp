// SPDX-License-Identifier: Apache-2.0
#include "args/paths.h"

#include "properties/properties.h"
#include "sys/path.h"
#include "text/strings.h"

namespace launcher {

namespace {

std::string firstNonEmpty(const StringList& candidates) {
  for (const std::string& candidate : candidates) {
    if (!candidate.empty()) return candidate;
  }
  return "";
}

// The name shown when a lookup fails: the caller's own spelling.
std::string shownCandidate(const StringList& candidates) {
  std::string first = firstNonEmpty(candidates);
  return first.empty() ? "n/a" : first;
}

}  // namespace

Result<std::string> Resolve(const FileSystem& fs, PathCheck check, const StringList& candidates) {
  // A later candidate stands in for an absent value only, never for a bad one.
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    auto [absolute, err] = path::Abs(candidate);
    if (err) return {"", err};
    if (Error reason = check(fs, absolute)) {
      return {"", Errorf("path %s is invalid: %w", absolute, reason)};
    }
    return {absolute, Error()};
  }
  return {"", Errorf("no search path matches: %s", JoinStrings(candidates, ", "))};
}

Result<std::string> ResolveFile(const FileSystem& fs, const StringList& candidates) {
  Result<std::string> resolved = Resolve(fs, FileExists, candidates);
  if (resolved.error) return {"", Errorf("could not find file: %s", shownCandidate(candidates))};
  return resolved;
}

Result<std::string> ResolvePath(const FileSystem& fs, const StringList& candidates) {
  Result<std::string> resolved = Resolve(fs, DirExists, candidates);
  if (resolved.error) {
    return {"", Errorf("could not find directory: %s", shownCandidate(candidates))};
  }
  return resolved;
}

Result<StringList> ResolvePathAndReadFile(const FileSystem& fs, const StringList& candidates) {
  auto [file, err] = ResolveFile(fs, candidates);
  if (err) return {{}, err};
  return properties::LoadLines(fs, file);
}

}  // namespace launcher
