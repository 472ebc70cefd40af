// SPDX-License-Identifier: Apache-2.0
#include "directory/install_path.h"

#include "directory/path_checks.h"
#include "sys/working_dir.h"
#include "text/path.h"

namespace launcher {

namespace {

constexpr const char* kExecutableName = "launcher";

}  // namespace

Result<std::string> FindInstallPath(const FileSystem& fs, const std::string& executable) {
  std::string name = path::Base(executable);
  if (name != kExecutableName) {
    return {"", Errorf("expected executable to be named '%s' not '%s'", kExecutableName, name)};
  }
  // The executable's own directory holds the executable itself, so the
  // search for the marker starts one level above it.
  std::string dir = path::Join({path::Dir(executable), ".."});
  for (;;) {
    // Any failure of the check only means that the marker is not here.
    Error markerMissing = FileExists(fs, path::Join({dir, kExecutableName}));
    auto [parent, err] = path::Abs(path::Join({dir, ".."}));
    if (err) return {"", Errorf("failed to resolve the parent directory of %s: %w", dir, err)};
    if (!markerMissing) return {parent, Error()};
    // The root is examined only when the walk starts there.
    if (parent == "/") return {"", Error::New("could not detect installation directory")};
    dir = parent;
  }
}

}  // namespace launcher
