// SPDX-License-Identifier: Apache-2.0
#include "directory/utils.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace launcher {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;

// Exercises the path helpers against the real file system: the existence check, directory
// creation, opening a log for appending and replacing symbolic links. Each test works in its own
// scratch directory and sets up files, links and modes with plain system calls, so that the helper
// under test is the only one of them involved. Results are then read back independently, and
// failures are compared by their full text and errno, which makes the wording of the errors part
// of what is tested.
std::string linkTarget(const std::string& link) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(link, ec);
  EXPECT_FALSE(ec) << link << ": " << ec.message();
  return target;
}

// Uses lstat, which looks at the link itself, so a dangling link counts too. A path with nothing
// there gives false, just as a file or directory does.
bool isSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(ExistsTest, FollowsLinks) {
  TempDir tmp("utils");
  std::ofstream(tmp / "file") << "x";
  ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);

  EXPECT_TRUE(Exists(tmp / "file"));
  EXPECT_TRUE(Exists(tmp / "link"));
  EXPECT_TRUE(Exists(tmp / "."));
  // The link itself is there, but its target is not, and the answer is about the target.
  EXPECT_FALSE(Exists(tmp / "dangling"));
  EXPECT_FALSE(Exists(tmp / "missing"));
  // A lookup below a regular file fails with ENOTDIR rather than ENOENT, and must still come out
  // as plain absence.
  EXPECT_FALSE(Exists(tmp / "file/x"));
  EXPECT_FALSE(Exists(""));
}

TEST(MakeDirsTest, CreatesAncestorsWithFullModeLessUmask) {
  TempDir tmp("utils");
  // Fixes the umask so that the expected modes don't depend on the caller's: 0777 less 022 is
  // 0755, for the ancestor as well as the last directory.
  ScopedUmask mask(022);
  ASSERT_FALSE(MakeDirs(tmp / "var/log"));
  EXPECT_EQ(ModeOf(tmp / "var"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "var/log"), 0755u);

  // Nested scopes end in reverse order, so 022 comes back first and then the mask the process
  // started with. The path below also ends in a slash, which must make no difference.
  ScopedUmask none(0);
  ASSERT_FALSE(MakeDirs(tmp / "open/dir/"));
  EXPECT_EQ(ModeOf(tmp / "open/dir"), 0777u);
}

TEST(MakeDirsTest, LeavesAnExistingDirectoryAlone) {
  TempDir tmp("utils");
  ASSERT_EQ(mkdir((tmp / "data").c_str(), 0700), 0);
  // Set by chmod because the umask does not touch it. 0510 is unlike the mode a fresh directory
  // would get, so any change by MakeDirs would show.
  ASSERT_EQ(chmod((tmp / "data").c_str(), 0510), 0);
  EXPECT_FALSE(MakeDirs(tmp / "data"));
  EXPECT_EQ(ModeOf(tmp / "data"), 0510u);
}

TEST(MakeDirsTest, AFileInTheWayIsReportedAsNotADirectory) {
  TempDir tmp("utils");
  std::ofstream(tmp / "file") << "";
  Error atPath = MakeDirs(tmp / "file");
  EXPECT_EQ(atPath.Text(), "mkdir " + (tmp / "file") + ": not a directory");
  // The error names the file that blocks the way, not the longer path that was asked for.
  Error below = MakeDirs(tmp / "file/log");
  EXPECT_EQ(below.Text(), "mkdir " + (tmp / "file") + ": not a directory");
  EXPECT_EQ(below.SysErrno(), ENOTDIR);
}

TEST(OpenAppendTest, CreatesWithMode0644LessUmaskCloseOnExecAndAppendOnly) {
  TempDir tmp("utils");
  // With no bits masked, the 0644 seen below is the mode that OpenAppend itself asks for.
  ScopedUmask mask(0);
  const std::string log = tmp / "launcher.log";
  auto [fd, err] = OpenAppend(log);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ModeOf(log), 0644u);
  EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
  const int flags = fcntl(fd.Get(), F_GETFL);
  // The access mode is a field of several bits, not a flag, so it is masked out and compared as a
  // whole.
  EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
  EXPECT_NE(flags & O_APPEND, 0);

  // 0644 less 077 leaves 0600, so a stricter umask still narrows the log.
  ScopedUmask strict(077);
  auto narrow = OpenAppend(tmp / "private.log");
  ASSERT_FALSE(narrow.error) << narrow.error.Text();
  EXPECT_EQ(ModeOf(tmp / "private.log"), 0600u);
}

TEST(OpenAppendTest, KeepsWhatIsAlreadyThere) {
  TempDir tmp("utils");
  const std::string log = tmp / "launcher.log";
  std::ofstream(log) << "first\n";
  {
    auto [fd, err] = OpenAppend(log);
    ASSERT_FALSE(err) << err.Text();
    // Even after a seek, every write lands at the end.
    ASSERT_EQ(lseek(fd.Get(), 0, SEEK_SET), 0);
    ASSERT_EQ(write(fd.Get(), "second\n", 7), 7);
  }
  // Without append mode the 7 bytes written at offset 0 would have covered the 6 of the first
  // line, leaving just the second.
  EXPECT_EQ(ReadFile(log), "first\nsecond\n");
}

TEST(OpenAppendTest, MissingDirectoryIsAnOpenError) {
  TempDir tmp("utils");
  // The parent directories are not created on the way; a caller that needs them has to make them
  // first.
  auto [fd, err] = OpenAppend(tmp / "var/log/launcher.log");
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(err.Text(), "open " + (tmp / "var/log/launcher.log") + ": no such file or directory");
  EXPECT_EQ(err.SysErrno(), ENOENT);
}

TEST(CreateSymlinkTest, NothingButALinkIsReplaced) {
  TempDir tmp("utils");
  ASSERT_EQ(mkdir((tmp / "etc").c_str(), 0755), 0);
  std::ofstream(tmp / "file") << "";
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);

  for (const std::string name : {"file", "dir"}) {
    // The target exists, so the refusal can come only from what already stands at the link's path.
    Error err = CreateSymlink(tmp / "etc", tmp / name);
    EXPECT_EQ(err.Text(), "failed to check if symlink exists: path " + (tmp / name) +
                              " exists and is not a symlink");
    EXPECT_FALSE(isSymlink(tmp / name)) << name;
  }
}

TEST(CreateSymlinkTest, CreatesOrReplacesTheLink) {
  TempDir tmp("utils");
  ASSERT_EQ(mkdir((tmp / "etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "old").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "old").c_str(), (tmp / "elsewhere").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);

  // Three starting points: nothing there, a link to a live directory, and a link whose target is
  // gone. The last would be missed by a check that follows links, and creating the new link would
  // then fail because the name is taken.
  for (const std::string name : {"fresh", "elsewhere", "dangling"}) {
    Error err = CreateSymlink(tmp / "etc", tmp / name);
    EXPECT_FALSE(err) << name << ": " << err.Text();
    EXPECT_EQ(linkTarget(tmp / name), tmp / "etc") << name;
  }
}

TEST(CreateSymlinkTest, AMissingTargetRemovesTheOldLinkAndCreatesNothing) {
  TempDir tmp("utils");
  ASSERT_EQ(mkdir((tmp / "old").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "old").c_str(), (tmp / "plugin").c_str()), 0);

  // A missing target is not an error, yet the stale link still has to go. Since isSymlink sees
  // dangling links, it would also catch a new one made to the missing target.
  EXPECT_FALSE(CreateSymlink(tmp / "gone", tmp / "plugin"));
  EXPECT_FALSE(isSymlink(tmp / "plugin"));
  EXPECT_FALSE(CreateSymlink(tmp / "gone", tmp / "fresh"));
  EXPECT_FALSE(isSymlink(tmp / "fresh"));
}

TEST(CreateSymlinkTest, ErrorsNestUnderTheirStep) {
  TempDir tmp("utils");
  ASSERT_EQ(mkdir((tmp / "etc").c_str(), 0755), 0);
  std::ofstream(tmp / "file") << "";

  Error blocked = CreateSymlink(tmp / "etc", tmp / "file");
  EXPECT_EQ(blocked.Text(), "failed to check if symlink exists: path " + (tmp / "file") +
                                " exists and is not a symlink");
  EXPECT_EQ(blocked.Cause().Text(), "path " + (tmp / "file") + " exists and is not a symlink");
  EXPECT_EQ(ReadFile(tmp / "file"), "") << "a regular file is never replaced";

  // Nothing stands at this path, so the check passes and the failure comes from the second step,
  // under that step's own prefix.
  const std::string link = tmp / "missing-dir/etc";
  Error noDir = CreateSymlink(tmp / "etc", link);
  const std::string linkError =
      "symlink " + (tmp / "etc") + " " + link + ": no such file or directory";
  EXPECT_EQ(noDir.Text(), "failed to create symlink: " + linkError);
  EXPECT_EQ(noDir.Cause().Text(), linkError);
  EXPECT_EQ(noDir.Cause().SysErrno(), ENOENT);
}

TEST(CreateSymlinkTest, AsRootTheLinksDirectoryIsNotReachedThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can plant a link owned by another user";
  TempDir tmp("utils");
  const std::string secret = tmp / "secret";
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "etc").c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret.c_str(), (tmp / "data").c_str()), 0);
  // Changes the owner of the link itself; chown would follow it and give away the directory behind
  // it.
  ASSERT_EQ(lchown((tmp / "data").c_str(), 65534, 65534), 0);

  Error err = CreateSymlink(tmp / "etc", tmp / "data/etc");
  EXPECT_EQ(err.Text(), "failed to check if symlink exists: open " + (tmp / "data") +
                            ": symbolic link owned by uid 65534, not followed as root");
  // The refusal has to come before anything is created: a link named etc in here would mean that
  // the other user's link had been followed.
  EXPECT_TRUE(std::filesystem::is_empty(secret));

  // The links of the data directory itself are replaced as ever.
  ASSERT_EQ(unlink((tmp / "data").c_str()), 0);
  ASSERT_EQ(mkdir((tmp / "data").c_str(), 0755), 0);
  // Now the directory is a real one made by root and only the last component is a foreign link.
  // That one is replaced, not followed, so its owner does not matter.
  ASSERT_EQ(symlink(secret.c_str(), (tmp / "data/etc").c_str()), 0);
  ASSERT_EQ(lchown((tmp / "data/etc").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(CreateSymlink(tmp / "etc", tmp / "data/etc"));
  EXPECT_EQ(linkTarget(tmp / "data/etc"), tmp / "etc");
}

}  // namespace
}  // namespace launcher
