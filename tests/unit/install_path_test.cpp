// SPDX-License-Identifier: Apache-2.0
#include "directory/install_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/memory_file_system.h"
#include "sys/working_dir.h"
#include "text/path.h"

namespace launcher {
namespace {

using testing::MemoryFileSystem;

// Builds directory trees in a MemoryFileSystem, asks FindInstallPath for the root that belongs to
// an executable path, and compares the root or the error text. The layout tests hand their tables
// to runLayouts, which gives each case a fresh tree. The last test needs a real temporary
// directory, because a relative path depends on the working directory of the process, and it has
// to put that directory back before it ends.
constexpr const char* kExe = "/opt/app/bin/linux-amd64/launcher";
constexpr const char* kUndetected = "could not detect installation directory";

struct LayoutCase {
  const char* name;
  std::function<void(MemoryFileSystem&)> layout;
  std::string executable;
  std::string want;  // the root, or the error text
};

// One string serves for both outcomes: on an error its text is compared with `want`, otherwise the
// root is, so a case that fails when it should succeed shows the error text.
void runLayouts(const std::vector<LayoutCase>& cases) {
  for (const LayoutCase& c : cases) {
    MemoryFileSystem fs;
    // The executable itself is a "launcher" file in its own directory,
    // which must never be taken for the marker.
    fs.File(path::Clean(c.executable), "", 0755);
    c.layout(fs);
    auto [root, err] = FindInstallPath(fs, c.executable);
    EXPECT_EQ(err ? err.Text() : root, c.want) << c.name;
  }
}

// With kExe the search starts above the executable's own directory, at /opt/app/bin. A marker
// /opt/app/bin/launcher there gives the parent of that directory, /opt/app. A marker only at
// /opt/launcher is reached after /opt/app/bin and /opt/app and gives "/".
TEST(FindInstallPathTest, TheRootIsTheParentOfTheNearestMarker) {
  runLayouts({
      {"marker file", [](MemoryFileSystem& fs) { fs.File("/opt/app/bin/launcher"); }, kExe,
       "/opt/app"},
      {"marker link to a file",
       [](MemoryFileSystem& fs) {
         fs.File("/opt/app/bin/launcher.sh").Link("/opt/app/bin/launcher", "launcher.sh");
       },
       kExe, "/opt/app"},
      {"marker of any non-directory kind",
       [](MemoryFileSystem& fs) { fs.Special("/opt/app/bin/launcher"); }, kExe, "/opt/app"},
      {"deeper platform directory", [](MemoryFileSystem& fs) { fs.File("/opt/app/bin/launcher"); },
       "/opt/app/bin/x/y/z/launcher", "/opt/app"},
      {"nearest marker wins",
       [](MemoryFileSystem& fs) { fs.File("/opt/app/bin/launcher").File("/opt/launcher"); }, kExe,
       "/opt/app"},
      {"unclean executable path", [](MemoryFileSystem& fs) { fs.File("/opt/app/bin/launcher"); },
       "/opt//app/bin/./other/../linux-amd64/launcher", "/opt/app"},
      {"walks up to /opt", [](MemoryFileSystem& fs) { fs.File("/opt/launcher"); }, kExe, "/"},
      {"directory named launcher is no marker",
       [](MemoryFileSystem& fs) { fs.Dir("/opt/app/bin/launcher").File("/opt/app/launcher"); },
       kExe, "/opt"},
      {"dangling marker link is no marker",
       [](MemoryFileSystem& fs) {
         fs.Link("/opt/app/bin/launcher", "/nowhere").File("/opt/launcher");
       },
       kExe, "/"},
  });
}

// For /srv/one/two/launcher the walk tests /srv/one and /srv, then stops, so /launcher is not
// found. For /x/launcher the first directory to test is already "/", and there /launcher counts.
TEST(FindInstallPathTest, TheRootDirectoryIsTestedOnlyWhenTheWalkStartsThere) {
  const auto rootMarker = [](MemoryFileSystem& fs) { fs.File("/launcher"); };
  const auto noMarker = [](MemoryFileSystem&) {};
  runLayouts({
      {"walk stops below the root", rootMarker, "/srv/one/two/launcher", kUndetected},
      {"no platform directory, no marker", noMarker, "/opt/app/bin/launcher", kUndetected},
      {"no platform directory, marker above",
       [](MemoryFileSystem& fs) { fs.File("/opt/launcher"); }, "/opt/app/bin/launcher", "/"},
      {"executable one below the root", rootMarker, "/x/launcher", "/"},
      {"executable one below the root, no marker", noMarker, "/x/launcher", kUndetected},
      {"executable in the root", noMarker, "/launcher", "/"},
  });
}

TEST(FindInstallPathTest, TheExecutableMustBeNamedLauncherExactly) {
  MemoryFileSystem fs;
  fs.File("/opt/app/bin/launcher");
  for (const std::string name : {"Launcher", "launcher.bin", "launcher-old"}) {
    auto [root, err] = FindInstallPath(fs, "/opt/app/bin/linux-amd64/" + name);
    EXPECT_EQ(err.Text(), "expected executable to be named 'launcher' not '" + name + "'");
    EXPECT_EQ(root, "");
  }
}

TEST(FindInstallPathTest, ARelativeExecutableNeedsTheWorkingDirectory) {
  const char* base = std::getenv("LAUNCHER_TEST_TMP");
  const std::string tmpRoot = base != nullptr && *base != '\0' ? base : "/tmp";
  std::filesystem::create_directories(tmpRoot);
  std::string dir = tmpRoot + "/install-path-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  dir = std::filesystem::canonical(dir);  // as getcwd will report it
  // A descriptor leads back to the old working directory even while the current one no longer
  // exists.
  const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);

  MemoryFileSystem fs;
  // The marker exists only in memory; the real directory stays empty, which lets rmdir remove it
  // below.
  fs.File(dir + "/bin/launcher");
  auto found = FindInstallPath(fs, "bin/linux-amd64/launcher");
  // Without a working directory no ancestor can be made absolute.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
  auto lost = FindInstallPath(fs, "bin/linux-amd64/launcher");
  // Taken while the working directory is still gone; after fchdir it would succeed and give no
  // text to compare.
  Error getwd = path::Getwd().error;
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);

  EXPECT_FALSE(found.error) << found.error.Text();
  EXPECT_EQ(found.value, dir);
  ASSERT_TRUE(getwd);
  EXPECT_EQ(lost.error.Text(), "failed to resolve the parent directory of bin: " + getwd.Text());
  // The system error must survive under the added message, not only its text.
  EXPECT_EQ(lost.error.Cause().SysErrno(), ENOENT);
}

}  // namespace
}  // namespace launcher
