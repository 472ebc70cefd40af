// SPDX-License-Identifier: Apache-2.0
#include "args/paths.h"

#include <utility>

#include "properties/properties.h"
#include "sys/working_dir.h"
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

namespace {

// The first non-empty candidate, made absolute, with `check` applied; the
// check's reason comes back as it is, for the caller to word. False when
// every candidate is empty.
bool checkFirst(const FileSystem& fs, PathCheck check, const StringList& candidates,
                Result<std::string>& out, Error& reason) {
  // A later candidate stands in for an absent value only, never for a bad one.
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    out = path::Abs(candidate);
    if (!out.error) reason = check(fs, out.value);
    return true;
  }
  return false;
}

// A lookup whose own failure text replaces whatever made it fail: the
// reason is never worded, since it is never shown.
Result<std::string> resolveOrSay(const FileSystem& fs, PathCheck check,
                                 const StringList& candidates, ErrorFormat format) {
  Result<std::string> resolved;
  Error reason;
  if (checkFirst(fs, check, candidates, resolved, reason) && !resolved.error && !reason) {
    return resolved;
  }
  return {"", Errorf(format, shownCandidate(candidates))};
}

}  // namespace

Result<std::string> Resolve(const FileSystem& fs, PathCheck check, const StringList& candidates) {
  Result<std::string> resolved;
  Error reason;
  if (!checkFirst(fs, check, candidates, resolved, reason)) {
    return {"", Errorf("no search path matches: %s", JoinStrings(candidates, ", "))};
  }
  if (resolved.error) return {"", resolved.error};
  if (reason) return {"", Errorf("path %s is invalid: %w", resolved.value, reason)};
  return resolved;
}

Result<std::string> ResolveFile(const FileSystem& fs, const StringList& candidates) {
  return resolveOrSay(fs, FileExists, candidates, "could not find file: %s");
}

Result<std::string> ResolvePath(const FileSystem& fs, const StringList& candidates) {
  return resolveOrSay(fs, DirExists, candidates, "could not find directory: %s");
}

Result<StringList> ResolvePathAndReadFile(const FileSystem& fs, const StringList& candidates) {
  auto [found, err] = ResolveAndOpenFile(fs, candidates);
  if (err) return {{}, err};
  return properties::LoadLines(FoundFileSystem(fs, found), found.Path);
}

Result<FoundFile> ResolveAndOpenFile(const FileSystem& fs, const StringList& candidates) {
  auto notFound = [&] { return Result<FoundFile>{{}, Errorf("could not find file: %s", shownCandidate(candidates))}; };
  const std::string first = firstNonEmpty(candidates);
  if (first.empty()) return notFound();
  auto [path, absErr] = path::Abs(first);
  if (absErr) return notFound();
  auto [opened, openErr] = fs.OpenWithStatus(path);
  if (!openErr) {
    if (opened.Status.IsDir) return notFound();
    return {FoundFile{std::move(path), std::move(opened.File), Error()}, Error()};
  }
  // What stands there, looked at as ResolveFile looks, decides whether it
  // is found; found, it is a file that reading will fail on.
  if (FileExists(fs, path)) return notFound();
  return {FoundFile{std::move(path), nullptr, openErr}, Error()};
}

Result<std::unique_ptr<ReadableFile>> FoundFileSystem::Open(const std::string& path) const {
  if (path != found_.Path || (!found_.File && !found_.OpenError)) return fs_.Open(path);
  if (found_.File) return {std::move(found_.File), Error()};
  return {nullptr, std::exchange(found_.OpenError, Error())};
}

}  // namespace launcher
