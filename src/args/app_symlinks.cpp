#include "args/options.h"
#include "directory/utils.h"
#include "sys/path.h"

namespace launcher {

Error Options::CreateAppSymlinks() const {
  // The comparisons are plain string ones: the resolved paths are already
  // absolute and clean, and the default layout must not touch the disk.
  std::string etcLink = path::Join({DataDir, "etc"});
  if (etcLink != EtcDir) {
    if (Error err = CreateSymlink(EtcDir, etcLink)) {
      return Errorf("failed to symlink the etc dir inside the data dir: %w", err);
    }
  }
  if (InstallPath == DataDir) return Error();

  if (Error err =
          CreateSymlink(path::Join({InstallPath, "plugin"}), path::Join({DataDir, "plugin"}))) {
    return Errorf("failed to symlink the install dir inside the data dir: %w", err);
  }
  if (Error err = CreateSymlink(path::Join({InstallPath, "secrets-plugin"}),
                                path::Join({DataDir, "secrets-plugin"}))) {
    // The stray closing quote is part of the message that operators know;
    // it is kept byte for byte.
    return Errorf("failed to symlink secrets-plugin from the install dir inside the data dir: %w\"",
                  err);
  }
  return Error();
}

}  // namespace launcher
