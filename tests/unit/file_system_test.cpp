// SPDX-License-Identifier: Apache-2.0
#include "directory/file_system.h"
#include "support/temp_dir.h"
#include "support/files.h"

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
using testing::WriteFile;
using testing::ScopedUmask;
using testing::TempDir;

// The descriptor that this process holds open on `path`, or -1.
int findOpenFd(const std::string& path) {
  // The links under /proc/self/fd show resolved paths, so the path is resolved too before
  // comparing. canonical throws when the path does not exist.
  const std::filesystem::path wanted = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read. With an error code the result is then
    // an empty path, which matches nothing, instead of an exception.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == wanted) {
      // The entry's name is the descriptor number.
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

TEST(OsFileSystemTest, StatReportsTypeAndPermissionBitsOfTheLinkTarget) {
  TempDir tmp("file-system");
  WriteFile(tmp / "file", "x", 04751);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  // mkdir takes the umask off its mode, while chmod sets exactly these bits.
  ASSERT_EQ(chmod((tmp / "dir").c_str(), 0350), 0);
  ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "file-link").c_str()), 0);
  // A relative target is resolved from the directory that holds the link, so "dir" means the one
  // beside it. The file's link above is absolute, which covers both kinds.
  ASSERT_EQ(symlink("dir", (tmp / "dir-link").c_str()), 0);
  // A FIFO and a device are neither directory nor regular file, so one flag cannot be worked out
  // as the opposite of the other.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    bool isDir;
    bool isRegular;
    unsigned perm;
  };
  const Case cases[] = {
      // Set-user-id is not one of the permission bits.
      {tmp / "file", /*isDir=*/false, /*isRegular=*/true, 0751},
      {tmp / "dir", /*isDir=*/true, /*isRegular=*/false, 0350},
      {tmp / "file-link", /*isDir=*/false, /*isRegular=*/true, 0751},
      {tmp / "dir-link", /*isDir=*/true, /*isRegular=*/false, 0350},
      {tmp / "fifo", /*isDir=*/false, /*isRegular=*/false, 0600},
      {"/dev/null", /*isDir=*/false, /*isRegular=*/false, 0666},
  };
  OsFileSystem fs;
  for (const Case& c : cases) {
    auto [status, err] = fs.Stat(c.path);
    // Stops here on failure, since the status has no meaning beside an error.
    ASSERT_FALSE(err) << c.path << ": " << err.Text();
    EXPECT_EQ(status.IsDir, c.isDir) << c.path;
    EXPECT_EQ(status.IsRegular, c.isRegular) << c.path;
    EXPECT_EQ(status.Perm, c.perm) << c.path;
  }
}

TEST(OsFileSystemTest, StatFailuresNameThePathAndKeepTheErrno) {
  TempDir tmp("file-system");
  WriteFile(tmp / "file", "");
  // The link exists but its target does not. Stat follows it, so it fails with ENOENT, and the
  // text names the link that was asked for, not the target.
  ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);

  struct Case {
    std::string path;
    int errnum;
    std::string text;
  };
  const Case cases[] = {
      {tmp / "missing", ENOENT, "stat " + (tmp / "missing") + ": no such file or directory"},
      {tmp / "dangling", ENOENT, "stat " + (tmp / "dangling") + ": no such file or directory"},
      {"", ENOENT, "stat : no such file or directory"},
      {tmp / "file/x", ENOTDIR, "stat " + (tmp / "file/x") + ": not a directory"},
  };
  OsFileSystem fs;
  for (const Case& c : cases) {
    Error err = fs.Stat(c.path).error;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(err.SysErrno(), c.errnum) << c.path;
    // ENOTDIR also means that nothing can be there, yet it does not count as "not exist"; only
    // ENOENT does.
    EXPECT_EQ(IsNotExist(err), c.errnum == ENOENT) << c.path;
  }
}

TEST(OsFileSystemTest, OpenReadsToEndOfFileThroughACloseOnExecReadOnlyDescriptor) {
  TempDir tmp("file-system");
  const std::string path = tmp / "lines";
  WriteFile(path, "abcdefg");
  OsFileSystem fs;
  auto [file, err] = fs.Open(path);
  ASSERT_FALSE(err) << err.Text();

  // The descriptor is looked up in /proc, so the flags checked next are those the kernel holds for
  // it.
  int fd = findOpenFd(path);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);

  // Smaller than the 7 bytes of the file, so that one read cannot take it all.
  char buf[4];
  std::string got;
  Result<size_t> r;
  do {
    r = file->Read(buf, sizeof buf);
    // The bytes are kept before the error is looked at, because a read can return its last bytes
    // together with EOF. Testing the error first would lose "efg".
    got.append(buf, r.value);
  } while (!r.error);
  EXPECT_EQ(got, "abcdefg");
  EXPECT_EQ(r.error.Text(), "EOF");
  EXPECT_TRUE(r.error.Is(ErrEOF()));
  // The end stays the end.
  r = file->Read(buf, sizeof buf);
  EXPECT_EQ(r.value, 0u);
  EXPECT_TRUE(r.error.Is(ErrEOF()));

  EXPECT_FALSE(file->Close());
  // Close must really give the descriptor back, not just mark the object as closed.
  EXPECT_EQ(findOpenFd(path), -1);
}

// A reader that asks for one byte more than the size learns of the end from
// that read, and needs no further read to confirm it.
TEST(OsFileSystemTest, AFileOfKnownSizeEndsWithTheReadThatReachesItsEnd) {
  TempDir tmp("file-system");
  const std::string path = tmp / "sized";
  WriteFile(path, "abcdefg");
  OsFileSystem fs;
  char buf[16];

  auto sized = fs.Open(path);
  ASSERT_FALSE(sized.error) << sized.error.Text();
  EXPECT_EQ(sized.value->SizeHint(), 7u);
  Result<size_t> r = sized.value->Read(buf, 8);
  EXPECT_EQ(r.value, 7u);
  EXPECT_TRUE(r.error.Is(ErrEOF()));
  EXPECT_EQ(std::string(buf, r.value), "abcdefg");

  // Smaller requests end at the last one only.
  auto pieces = fs.Open(path);
  ASSERT_FALSE(pieces.error);
  ASSERT_EQ(pieces.value->SizeHint(), 7u);
  // 4 of 7 bytes leave 3, so this read reports no end. The next asks for 4, gets 3 and reports EOF
  // with them.
  r = pieces.value->Read(buf, 4);
  EXPECT_EQ(r.value, 4u);
  EXPECT_FALSE(r.error);
  r = pieces.value->Read(buf, 4);
  EXPECT_EQ(r.value, 3u);
  EXPECT_TRUE(r.error.Is(ErrEOF()));

  // A file that grew after its size was taken is read on to its new end.
  auto growing = fs.Open(path);
  ASSERT_FALSE(growing.error);
  ASSERT_EQ(growing.value->SizeHint(), 7u);
  // The temporary stream is flushed and closed at the end of this statement, so the new bytes are
  // in the file before the first read.
  std::ofstream(path, std::ios::app) << "hijk";
  std::string got;
  // The first read can fill all 8 bytes, one more than the size hint, so reaching the hint must
  // not count as the end. The remaining "ijk" comes after it.
  do {
    r = growing.value->Read(buf, 8);
    got.append(buf, r.value);
  } while (!r.error);
  EXPECT_EQ(got, "abcdefghijk");

  // No size to go by: empty files, directories, pipes.
  WriteFile(tmp / "empty", "");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading waits until it has a writer. On Linux a read-write open does not
  // wait and counts as that writer, so the Open in the loop returns at once.
  int keepOpen = open((tmp / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keepOpen, 0);
  for (const std::string& unsized : {tmp / "empty", tmp / ".", tmp / "fifo"}) {
    auto file = fs.Open(unsized);
    ASSERT_FALSE(file.error) << file.error.Text();
    EXPECT_EQ(file.value->SizeHint(), 0u) << unsized;
  }
  close(keepOpen);
}

TEST(OsFileSystemTest, OpenAndReadErrorsNameTheOperationAndPath) {
  TempDir tmp("file-system");
  OsFileSystem fs;

  auto missing = fs.Open(tmp / "missing");
  EXPECT_EQ(missing.value, nullptr);
  EXPECT_EQ(missing.error.Text(), "open " + (tmp / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error));
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing")) << "Open must not create";

  // A directory opens read-only; reading it is what fails.
  auto dir = fs.Open(tmp / ".");
  ASSERT_FALSE(dir.error) << dir.error.Text();
  char buf[8];
  // The kernel lets a directory be opened for reading and refuses the read itself, so the error
  // names "read" as the operation.
  Result<size_t> r = dir.value->Read(buf, sizeof buf);
  EXPECT_EQ(r.error.Text(), "read " + (tmp / ".") + ": is a directory");
  EXPECT_EQ(r.error.SysErrno(), EISDIR);
  EXPECT_FALSE(dir.value->Close());
}

// One open and one look at what it opened: a file comes readable with
// its status and its size known, a directory unopened, a failure as the
// open's.
TEST(OsFileSystemTest, OpenWithStatusOpensFilesAndLooksAtWhatItOpened) {
  TempDir tmp("file-system");
  WriteFile(tmp / "file", "key=value\n", 0640);
  OsFileSystem fs;

  auto file = fs.OpenWithStatus(tmp / "file");
  ASSERT_FALSE(file.error) << file.error.Text();
  ASSERT_NE(file.value.File, nullptr);
  EXPECT_TRUE(file.value.Status.IsRegular);
  EXPECT_FALSE(file.value.Status.IsDir);
  EXPECT_EQ(file.value.Status.Perm, 0640u);
  // "key=value" and its newline make 10 bytes.
  EXPECT_EQ(file.value.File->SizeHint(), 10u);
  const int fd = findOpenFd(tmp / "file");
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  char buf[16];
  EXPECT_EQ(file.value.File->Read(buf, sizeof buf).value, 10u);
  EXPECT_FALSE(file.value.File->Close());

  auto dir = fs.OpenWithStatus(tmp / ".");
  ASSERT_FALSE(dir.error) << dir.error.Text();
  // No error and yet no file: a caller has to look at the status or at the pointer before it
  // reads.
  EXPECT_EQ(dir.value.File, nullptr);
  EXPECT_TRUE(dir.value.Status.IsDir);
  EXPECT_EQ(findOpenFd(tmp / "."), -1) << "the directory's descriptor is closed";

  auto missing = fs.OpenWithStatus(tmp / "missing");
  EXPECT_EQ(missing.error.Text(), "open " + (tmp / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error));
}

TEST(OsFileSystemTest, MkdirAllCreatesMissingAncestorsWithTheModeLessUmask) {
  TempDir tmp("file-system");
  // Fixes the umask, so that the modes below do not depend on the environment: 0777 less 022 is
  // 0755, while 0700 loses nothing.
  ScopedUmask mask(022);
  OsFileSystem fs;

  // The doubled slash and the trailing one add no empty components.
  ASSERT_FALSE(fs.MkdirAll(tmp / "a/b//c/", 0700));
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "a/b/c"), 0700u);

  ASSERT_FALSE(fs.MkdirAll(tmp / "wide/open", 0777));
  // An ancestor made on the way gets the same mode as the last directory.
  EXPECT_EQ(ModeOf(tmp / "wide"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "wide/open"), 0755u);
}

TEST(OsFileSystemTest, MkdirAllAcceptsAnExistingDirectoryAsItIs) {
  TempDir tmp("file-system");
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  // Unlike the mode asked for below, so a MkdirAll that also changed modes would be noticed.
  ASSERT_EQ(chmod((tmp / "dir").c_str(), 0500), 0);
  ASSERT_EQ(symlink("dir", (tmp / "link").c_str()), 0);
  OsFileSystem fs;

  EXPECT_FALSE(fs.MkdirAll(tmp / "dir", 0777));
  // A link that leads to a directory counts as one.
  EXPECT_FALSE(fs.MkdirAll(tmp / "link", 0777));
  EXPECT_FALSE(fs.MkdirAll(tmp / "dir/.", 0777));
  EXPECT_EQ(ModeOf(tmp / "dir"), 0500u);
}

TEST(OsFileSystemTest, MkdirAllNamesTheDirectoryThatCouldNotBeCreated) {
  TempDir tmp("file-system");
  WriteFile(tmp / "file", "");
  OsFileSystem fs;

  // The path exists but is no directory, and the reason given is ENOTDIR, not the EEXIST that a
  // plain mkdir would report.
  Error atPath = fs.MkdirAll(tmp / "file", 0700);
  EXPECT_EQ(atPath.Text(), "mkdir " + (tmp / "file") + ": not a directory");
  EXPECT_EQ(atPath.SysErrno(), ENOTDIR);

  // The error names the component that blocks the way, not the deeper path that was asked for.
  Error below = fs.MkdirAll(tmp / "file/a/b", 0700);
  EXPECT_EQ(below.Text(), "mkdir " + (tmp / "file") + ": not a directory");
}

// A wrapped operation and path make no difference to the answer, and neither do words in a text
// that has no errno. ENOTEMPTY counts as "already exists" along with EEXIST.
TEST(FailureKindTest, OnlyTheErrnoDecides) {
  struct Case {
    const char* name;
    Error err;
    bool notExist;
    bool alreadyExists;
  };
  const Case cases[] = {
      {"bare ENOENT", ErrnoError(ENOENT), true, false},
      {"stat ENOENT", SysError("stat", "/x", ENOENT), true, false},
      {"ENOTDIR", SysError("stat", "/x", ENOTDIR), false, false},
      {"EACCES", SysError("stat", "/x", EACCES), false, false},
      {"ELOOP", SysError("stat", "/x", ELOOP), false, false},
      {"ENAMETOOLONG", SysError("stat", "/x", ENAMETOOLONG), false, false},
      {"bare EEXIST", ErrnoError(EEXIST), false, true},
      {"mkdir EEXIST", SysError("mkdir", "/x", EEXIST), false, true},
      {"mkdir ENOTEMPTY", SysError("mkdir", "/x", ENOTEMPTY), false, true},
      {"texts without errno", Error::New("no such file or directory: file exists"), false, false},
      {"no error", Error(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNotExist(c.err), c.notExist) << c.name;
    EXPECT_EQ(IsAlreadyExists(c.err), c.alreadyExists) << c.name;
  }
}

}  // namespace
}  // namespace launcher
