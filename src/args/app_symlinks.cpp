// SPDX-License-Identifier: Apache-2.0
#include "args/app_symlinks.h"

#include "directory/utils.h"
#include "text/path.h"

namespace launcher {

Error CreateAppSymlinks(const Options& options) {
  const std::string& install = options.InstallPath;
  const std::string& data = options.DataDir;
  // The comparisons are plain string ones: the resolved paths are already
  // absolute and clean, and the default layout must not touch the disk.
  std::string etcLink = path::Join({data, "etc"});
  if (etcLink != options.EtcDir) {
    if (Error err = CreateSymlink(options.EtcDir, etcLink)) {
      return Errorf("failed to symlink the etc dir inside the data dir: %w", err);
    }
  }
  if (install == data) return Error();

  if (Error err = CreateSymlink(path::Join({install, "plugin"}), path::Join({data, "plugin"}))) {
    return Errorf("failed to symlink the install dir inside the data dir: %w", err);
  }
  if (Error err = CreateSymlink(path::Join({install, "secrets-plugin"}),
                                path::Join({data, "secrets-plugin"}))) {
    // The stray closing quote is part of the message that operators know;
    // it is kept byte for byte.
    return Errorf("failed to symlink secrets-plugin from the install dir inside the data dir: %w\"",
                  err);
  }
  return Error();
}

}  // namespace launcher
