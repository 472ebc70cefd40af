// SPDX-License-Identifier: Apache-2.0
#include "directory/path_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "directory/file_system.h"
#include "support/memory_file_system.h"
#include "support/temp_dir.h"
#include "sys/working_dir.h"
#include "text/path.h"

namespace launcher {
namespace {

using testing::ModeOf;
using testing::ScopedUmask;
using testing::TempDir;

using testing::MemoryFileSystem;

// Changes the working directory for one test and changes it back.
class ScopedChdir {
 public:
  // The current directory is opened before chdir runs, so the way back is held as a descriptor and
  // needs no path. Failures are noted with EXPECT because gtest's ASSERT macros cannot be used in
  // a constructor.
  explicit ScopedChdir(const std::string& dir)
      : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  // The working directory belongs to the whole process, so without this step later tests would
  // resolve their relative paths in the wrong place.
  ~ScopedChdir() {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
  }

 private:
  int saved_;
};

// A working directory that has been removed, so that getcwd fails.
class LostWorkingDirectory {
 public:
  // By the time the body runs, both members are built: the directory exists and has been entered.
  // Linux lets an empty directory be removed while a process stands in it.
  LostWorkingDirectory() : chdir_(tmp_.Path()) { EXPECT_EQ(rmdir(tmp_.Path().c_str()), 0); }

 private:
  // Must stay declared before chdir_: members are built in this order and destroyed in reverse, so
  // the directory exists before it is entered, and the process has left it before tmp_ is
  // destroyed.
  TempDir tmp_{"path-checks"};
  ScopedChdir chdir_;
};

// The in-memory tests need the real working directory too, since the checks turn a relative path
// into an absolute one with it before they ask the filesystem.
std::string cwd() {
  auto [wd, err] = path::Getwd();
  EXPECT_FALSE(err) << err.Text();
  return wd;
}

// An empty `want` means the check passes. The fixed reasons must be the
// very values, not look-alikes such as the stat error "... not a directory".
void expectReason(const Error& err, const std::string& want, const std::string& context) {
  // The caller moves on to its next case after a mismatch here, as nothing in this function is
  // fatal.
  if (want.empty()) {
    EXPECT_FALSE(err) << context << ": " << err.Text();
    return;
  }
  EXPECT_EQ(err.Text(), want) << context;
  // Identity is tested just where the whole text is a fixed reason. "mkdir /data/locked/run:
  // permission denied" ends like one but is not equal to it, so for that case the text comparison
  // is the entire test.
  for (const Error* fixed : {&ErrNotAFile(), &ErrNotADirectory(), &ErrPermission()}) {
    if (want == fixed->Text()) {
      EXPECT_TRUE(err.Is(*fixed)) << context;
    }
  }
}

struct CheckCase {
  std::string path;
  std::string want;  // empty: the check passes
};

// The cases run in order against one filesystem, so a directory that EnsureWritable creates for
// one case is still there for the next. The path doubles as the failure context.
void runCases(PathCheck check, const FileSystem& fs, const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) expectReason(check(fs, c.path), c.want, c.path);
}

// The path must be spelt as the check passes it to Stat: absolute for a relative input, and the
// link's own name for a dangling link.
std::string missing(const std::string& path) {
  return "stat " + path + ": no such file or directory";
}

// Entries of every kind, including ones whose stat fails other than with
// ENOENT (a name below a file, a link loop).
MemoryFileSystem kindsOfEntries() {
  // The directory /opt/app/etc is not added by itself; it comes into being as the parent of the
  // file, and the cases below rely on that.
  MemoryFileSystem fs;
  fs.File("/opt/app/etc/config.properties")
      .Special("/dev/null")
      .Link("/links/file", "/opt/app/etc/config.properties")
      .Link("/links/dir", "/opt/app/etc")
      .Link("/links/dangling", "/nowhere")
      .Link("/links/loop", "/links/loop2")
      .Link("/links/loop2", "/links/loop");
  return fs;
}

// Links are followed, so a link to a directory fails like the directory. A stat error of the
// not-exist kind is passed on with its path, while other stat errors turn into the fixed reason
// "not a file".
TEST(FileExistsTest, PassesForAnyNonDirectory) {
  MemoryFileSystem fs = kindsOfEntries();
  // Placed under the real working directory because "relative.properties" is looked up there; the
  // missing relative name likewise shows up in its error as an absolute path.
  fs.File(cwd() + "/relative.properties");
  runCases(FileExists, fs,
           {
               {"/opt/app/etc/config.properties", ""},
               {"/links/file", ""},
               {"/dev/null", ""},
               {"relative.properties", ""},
               {"/opt/app/etc", "not a file"},
               {"/links/dir", "not a file"},
               {"/missing", missing("/missing")},
               {"/links/dangling", missing("/links/dangling")},
               {"missing.properties", missing(cwd() + "/missing.properties")},
               // ENOTDIR and ELOOP are not of the not-exist kind.
               {"/opt/app/etc/config.properties/x", "not a file"},
               {"/links/loop", "not a file"},
           });
}

// The mirror of FileExists: the same entries, with files, devices and unreadable statuses all
// ending in "not a directory". A dangling link still reports the stat error, naming the link and
// not its target /nowhere.
TEST(DirExistsTest, PassesForDirectoriesOnly) {
  MemoryFileSystem fs = kindsOfEntries();
  fs.Dir(cwd() + "/conf");
  runCases(DirExists, fs,
           {
               {"/opt/app/etc", ""},
               {"/links/dir", ""},
               {"conf", ""},
               {"/", ""},
               {"/opt/app/etc/config.properties", "not a directory"},
               {"/links/file", "not a directory"},
               {"/dev/null", "not a directory"},
               {"/missing", missing("/missing")},
               {"/links/dangling", missing("/links/dangling")},
               {"/opt/app/etc/config.properties/x", "not a directory"},
               {"/links/loop", "not a directory"},
           });
}

TEST(EnsureWritableTest, ExistingPathsAreJudgedByTheirWriteBits) {
  MemoryFileSystem fs;
  // Any one write bit is enough, whoever it belongs to: 0002 & 0222 and 0020 & 0222 are both
  // non-zero and pass, while 0444 & 0222 and 0555 & 0222 are zero and fail.
  fs.File("/data/read-only", "", 0444)
      .File("/data/other-write", "", 0002)
      .File("/data/group-write", "", 0020)
      .Dir("/data/locked", 0555)
      .Dir("/data/shared", 0755)
      .File("/data/file")
      .Link("/data/to-read-only", "/data/read-only")
      .Link("/links/loop", "/links/loop2")
      .Link("/links/loop2", "/links/loop");
  runCases(EnsureWritable, fs,
           {
               {"/data/other-write", ""},
               {"/data/group-write", ""},
               {"/data/shared", ""},
               {"/data/read-only", "permission denied"},
               {"/data/to-read-only", "permission denied"},
               {"/data/locked", "permission denied"},
               // A stat failure that is not "missing" gives no status at all.
               {"/data/file/x", "permission denied"},
               {"/links/loop", "permission denied"},
           });
}

TEST(EnsureWritableTest, MissingPathCreatesItsParentsButNotItself) {
  MemoryFileSystem fs;
  fs.Dir("/tmp", 0777);
  // Two levels are missing here, a and then b, so the test also covers creation of more than the
  // direct parent.
  EXPECT_FALSE(EnsureWritable(fs, "/tmp/a/b/app.pid"));
  EXPECT_TRUE(fs.IsDirectory("/tmp/a"));
  // Created parents are private to the owner, whatever the mode of the directory above them, here
  // 0777.
  EXPECT_EQ(fs.PermOf("/tmp/a"), 0700u);
  EXPECT_EQ(fs.PermOf("/tmp/a/b"), 0700u);
  // Creating the file is left to the caller; a check that made it would leave an empty file
  // behind.
  EXPECT_FALSE(fs.Has("/tmp/a/b/app.pid"));
}

TEST(EnsureWritableTest, MissingPathIsJudgedByItsParent) {
  MemoryFileSystem fs;
  // Mode 0200 has a write bit but neither read nor search permission, which shows that the write
  // bits alone decide.
  fs.Dir("/data/locked", 0555)
      .Dir("/data/writable", 0200)
      .Link("/data/writable/dangling", "/nowhere");
  // A dangling link counts as missing, because stat follows it and reports ENOENT; its own parent
  // /data/writable is then judged, not the target's.
  runCases(EnsureWritable, fs,
           {
               {"/data/writable/app.pid", ""},
               {"/data/writable/dangling", ""},
               {"/data/locked/app.pid", "permission denied"},
               // The parent cannot be created: the mkdir error, not the fixed reason.
               {"/data/locked/run/app.pid", "mkdir /data/locked/run: permission denied"},
           });
  EXPECT_FALSE(fs.Has("/data/locked/run"));
}

// Records every MkdirAll call and can make it fail as a racing process or
// a read-only filesystem would.
class ScriptedMkdirFileSystem : public MemoryFileSystem {
 public:
  // Overrides the virtual method that the base also uses for its own recursion, so nested calls
  // are recorded here after the first one.
  Error MkdirAll(const std::string& path, unsigned mode) const override {
    // std::to_string writes the mode in decimal, so 0700 is recorded as 448.
    calls.push_back(path + " " + std::to_string(mode));
    // Returns before the base is reached, so a scripted failure leaves no directory behind, not
    // even for EEXIST.
    if (failWith != 0) return SysError("mkdir", path, failWith);
    return MemoryFileSystem::MkdirAll(path, mode);
  }
  // An errno value; zero lets calls through to the in-memory filesystem.
  int failWith = 0;
  // Mutable because MkdirAll is const in the interface.
  mutable StringList calls;
};

TEST(EnsureWritableTest, CreatesTheParentOfThePathAsGiven) {
  ScriptedMkdirFileSystem fs;
  fs.Dir(cwd());
  // The result is ignored, as the test is about the argument that reaches MkdirAll.
  EnsureWritable(fs, "var/./run/launcher.pid");
  // Later calls are the in-memory filesystem's own recursion.
  ASSERT_FALSE(fs.calls.empty());
  // The parent arrives cleaned but still relative: "var/./run/launcher.pid" gives "var/run", so
  // the entry reads "var/run 448".
  EXPECT_EQ(fs.calls.front(), "var/run " + std::to_string(0700));
}

TEST(EnsureWritableTest, AlreadyExistsFromMkdirAllStillChecksTheParent) {
  // Both values can mean that someone else made the directory first, so they must not end the
  // check by themselves.
  for (int errnum : {EEXIST, ENOTEMPTY}) {
    ScriptedMkdirFileSystem fs;
    fs.failWith = errnum;
    fs.Dir("/data/writable", 0700).Dir("/data/locked", 0500);
    // The run directory does not exist even now, since the scripted call created nothing. The
    // verdict therefore comes from the nearest existing ancestor: 0700 on /data/writable passes.
    expectReason(EnsureWritable(fs, "/data/writable/run/app.pid"), "", ErrnoText(errnum));
    // Mode 0500 has no write bit, and the answer is the fixed reason without a "mkdir" prefix,
    // because the mkdir error itself was set aside.
    expectReason(EnsureWritable(fs, "/data/locked/run/app.pid"), "permission denied",
                 ErrnoText(errnum));
  }
  ScriptedMkdirFileSystem readOnly;
  readOnly.failWith = EROFS;
  readOnly.Dir("/data", 0700);
  // EROFS is not an already-exists error, so it is returned as it came, text and errno both,
  // although /data has a write bit.
  Error err = EnsureWritable(readOnly, "/data/run/app.pid");
  EXPECT_EQ(err.Text(), "mkdir /data/run: read-only file system");
  EXPECT_EQ(err.SysErrno(), EROFS);
}

TEST(CheckWritableTest, JudgesAsEnsureWritableWithoutCreatingAnything) {
  MemoryFileSystem fs;
  fs.File("/data/read-only", "", 0444)
      .File("/data/other-write", "", 0002)
      .File("/data/file")
      .Dir("/data/locked", 0555)
      .Dir("/data/writable", 0200);
  // One table serves both functions so that they cannot drift apart. For
  // /data/locked/run/deeper/app.pid the error names /data/locked/run, the topmost directory that
  // could not be made, and not the direct parent.
  const std::vector<CheckCase> cases = {
      {"/data/other-write", ""},
      {"/data/read-only", "permission denied"},
      {"/data/file/x", "permission denied"},
      {"/data/writable/app.pid", ""},
      {"/data/writable/run/deeper/app.pid", ""},
      {"/data/locked/app.pid", "permission denied"},
      {"/data/locked/run/app.pid", "mkdir /data/locked/run: permission denied"},
      {"/data/locked/run/deeper/app.pid", "mkdir /data/locked/run: permission denied"},
      {"/data/file/run/app.pid", "permission denied"},
  };
  for (const CheckCase& c : cases) {
    // Each case gets its own copy, because EnsureWritable creates directories that would change
    // later cases and would also make the final check on fs fail.
    MemoryFileSystem created = fs;
    expectReason(EnsureWritable(created, c.path), c.want, "EnsureWritable " + c.path);
  }
  const MemoryFileSystem before = fs;
  // Runs on fs itself and not on a copy, so that a directory created by CheckWritable would show
  // up in the Has calls that follow.
  runCases(CheckWritable, fs, cases);
  for (const char* dir : {"/data/writable/run", "/data/locked/run"}) EXPECT_FALSE(fs.Has(dir));
}

TEST(WritableTest, WalksUpToTheNearestExistingAncestorWithoutCreatingAnything) {
  MemoryFileSystem fs;
  fs.Dir("/srv/rw", 0700).Dir("/srv/ro", 0555).File("/srv/file", "", 0644);
  // For /srv/rw/a/b/c the walk ends at /srv/rw, whose 0700 passes. /srv/file has a write bit too,
  // yet a path below it is refused, since a file cannot hold entries. Unlike EnsureWritable, a
  // refusal carries no mkdir text.
  runCases(Writable, fs,
           {
               {"/srv/rw", ""},
               {"/srv/rw/a/b/c", ""},
               {"/srv/ro/a/b/c", "permission denied"},
               {"/srv/file/a", "permission denied"},
           });
  EXPECT_FALSE(fs.Has("/srv/rw/a"));
}

TEST(VerifyJvmInstallationTest, NeedsAnOwnerExecutableRegularBinJava) {
  MemoryFileSystem fs;
  // The modes separate the owner's execute bit from the others: 0100 is enough by itself, while
  // 0011 and 0644 both lack it and are refused.
  fs.File("/jdk/ok/bin/java", "", 0755)
      .File("/jdk/owner-only/bin/java", "", 0100)
      .File("/jdk/group-other/bin/java", "", 0011)
      .File("/jdk/plain/bin/java", "", 0644)
      .File("/jdk/linked-target/java", "", 0700)
      .Link("/jdk/linked/bin/java", "/jdk/linked-target/java")
      .Link("/jdk/dangling/bin/java", "/nowhere")
      .Link("/jdk/loop/bin/java", "/jdk/loop/bin/java")
      .Dir("/jdk/no-java/bin")
      .File("/jdk/bin-file/bin", "", 0755)
      .Dir("/jdk/java-dir/bin/java", 0755)
      .Special("/jdk/java-device/bin/java", 0755)
      .File("/jdk/not-dir", "", 0755);
  // The home directory is checked first, so a missing home is reported by its own path and not by
  // that of bin/java. A device is refused here though FileExists accepts one, and trailing slashes
  // vanish when bin/java is joined on.
  runCases(VerifyJvmInstallation, fs,
           {
               {"/jdk/ok", ""},
               {"/jdk/owner-only", ""},
               {"/jdk/linked", ""},
               {"/jdk/group-other", "permission denied"},
               {"/jdk/plain", "permission denied"},
               {"/jdk/missing", missing("/jdk/missing")},
               {"/jdk/not-dir", "not a directory"},
               {"/jdk/no-java", missing("/jdk/no-java/bin/java")},
               {"/jdk/no-java//", missing("/jdk/no-java/bin/java")},
               {"/jdk/dangling", missing("/jdk/dangling/bin/java")},
               {"/jdk/bin-file", "not a file"},
               {"/jdk/java-dir", "not a file"},
               {"/jdk/java-device", "not a file"},
               {"/jdk/loop", "not a file"},
           });
}

// A file system that holds nothing and notes the path it was asked about.
class NotingFileSystem : public FileSystem {
 public:
  // Answers ENOENT for whatever path comes in and keeps the last one asked about; asked_ is
  // mutable because Stat is const.
  Result<FileStatus> Stat(const std::string& path) const override {
    asked_ = path;
    return {{}, SysError("stat", path, ENOENT)};
  }
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) const override {
    return {nullptr, SysError("open", path, ENOENT)};
  }
  Error MkdirAll(const std::string& path, unsigned) const override {
    return SysError("mkdir", path, EACCES);
  }
  const std::string& Asked() const { return asked_; }

 private:
  mutable std::string asked_;
};

// The path that a check looks at (absFile's).
std::string absFile(const std::string& path) {
  // Watches the conversion from outside, through the path that FileExists passes to Stat. The
  // error is expected and dropped. Had Stat not been called the result would be empty, which
  // matches none of the expectations below.
  NotingFileSystem fs;
  (void)FileExists(fs, path);
  return fs.Asked();
}

TEST(AbsFileTest, AbsolutePathsStayAsGivenAndRelativeOnesAreCleaned) {
  const std::string wd = cwd();
  // Unlike path::Abs, which turns this into "/b", the checks leave an absolute path alone. The
  // difference matters with links: if /a is a link, the kernel resolves /a/.. from the link's
  // target.
  EXPECT_EQ(absFile("/a/../b"), "/a/../b");
  EXPECT_EQ(absFile("//x/"), "//x/");
  EXPECT_EQ(absFile("a/../b"), path::Join({wd, "b"}));
  EXPECT_EQ(absFile("./x//y/"), path::Join({wd, "x/y"}));
  // An empty path means the working directory itself, so it is not refused as such.
  EXPECT_EQ(absFile(""), wd);
  EXPECT_EQ(absFile(".."), path::Dir(wd));
}

TEST(AbsFileTest, FallsBackToTheRootWithoutAWorkingDirectory) {
  LostWorkingDirectory lost;
  // Fatal, because with a working getcwd the expectations below would be testing something else.
  ASSERT_TRUE(path::Getwd().error) << "getcwd still works here";
  // The relative path is taken from "/", so "/a/../b" is cleaned to "/b".
  EXPECT_EQ(absFile("a/../b"), "/b");
  EXPECT_EQ(absFile("x//y/"), "/x/y");
  EXPECT_EQ(absFile(""), "/");
  EXPECT_EQ(absFile("/a/../b"), "/a/../b");
}

TEST(IsExecOwnerTest, OnlyTheOwnerExecuteBitCounts) {
  EXPECT_TRUE(IsExecOwner(0100));
  EXPECT_TRUE(IsExecOwner(0755));
  // In 0677 group and others may execute but the owner digit 6 is read and write, so 0677 & 0100
  // is zero.
  EXPECT_FALSE(IsExecOwner(0677));
  EXPECT_FALSE(IsExecOwner(0011));
  // The set-user-ID bit sits above the permission bits and does not count as execute.
  EXPECT_FALSE(IsExecOwner(04000));
}

// The same rules on the real filesystem, where the caller is typically
// root: the checks must not be swayed by what the kernel would allow.
TEST(PathChecksOnDiskTest, FileAndDirectoryChecks) {
  TempDir tmp("path-checks");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the checks look at it.
  std::ofstream(tmp / "file") << "x";
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "file-link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "dir-link").c_str()), 0);
  // Nothing named "gone" is created, which leaves the link dangling.
  ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
  OsFileSystem fs;

  runCases(FileExists, fs,
           {
               {tmp / "file", ""},
               {tmp / "file-link", ""},
               {"/dev/null", ""},
               {tmp / "dir-link", "not a file"},
               {tmp / "dangling", missing(tmp / "dangling")},
               {tmp / "file/x", "not a file"},
           });
  runCases(DirExists, fs,
           {
               {tmp / "dir-link", ""},
               {tmp / "file", "not a directory"},
               {tmp / "missing", missing(tmp / "missing")},
           });
}

TEST(PathChecksOnDiskTest, EnsureWritableUsesModeBitsAndCreatesParents) {
  TempDir tmp("path-checks");
  // A umask of 027 takes no bit from the owner, so directories asked for with 0700 come out as
  // exactly 0700 on disk.
  ScopedUmask mask(027);
  const std::pair<std::string, mode_t> files[] = {{"read-only", 0444}, {"other-write", 0002}};
  for (const auto& [name, mode] : files) {
    std::ofstream(tmp / name) << "";
    // Set with chmod because the umask does not apply to it; at creation, 027 would have removed
    // the very bit that 0002 needs.
    ASSERT_EQ(chmod((tmp / name).c_str(), mode), 0);
  }
  // The umask turns 0555 into 0550, which still has no write bit.
  ASSERT_EQ(mkdir((tmp / "locked").c_str(), 0555), 0);
  OsFileSystem fs;

  // Root could write to the first two whatever their modes, so their refusal shows that the mode
  // bits decide and not a trial access.
  runCases(EnsureWritable, fs,
           {
               {tmp / "read-only", "permission denied"},
               {tmp / "locked", "permission denied"},
               {tmp / "other-write", ""},
               {tmp / "a/b/app.pid", ""},
           });
  struct stat st {};
  ASSERT_EQ(stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "a/b/app.pid"));

  // Declared after tmp, so it is destroyed first and the process leaves the directory before tmp
  // goes.
  ScopedChdir in(tmp.Path());
  EXPECT_FALSE(EnsureWritable(fs, "var/run/launcher.pid"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "var/run"));
}

TEST(PathChecksOnDiskTest, VerifyJvmInstallation) {
  TempDir tmp("path-checks");
  const std::pair<std::string, mode_t> jdks[] = {{"good", 0755}, {"no-owner-exec", 0011}};
  for (const auto& [jdk, mode] : jdks) {
    ASSERT_TRUE(std::filesystem::create_directories(tmp / (jdk + "/bin")));
    std::string java = tmp / (jdk + "/bin/java");
    std::ofstream(java) << "#!/bin/sh\n";
    // Sets the exact mode, free of the umask; with 0011 group and others may execute the file but
    // its owner may not.
    ASSERT_EQ(chmod(java.c_str(), mode), 0);
  }
  ASSERT_EQ(mkdir((tmp / "bin-file").c_str(), 0755), 0);
  // Here bin is a file, so a stat of bin/java fails with ENOTDIR and the answer is "not a file",
  // not a missing path.
  std::ofstream(tmp / "bin-file/bin") << "";
  OsFileSystem fs;

  runCases(VerifyJvmInstallation, fs,
           {
               {tmp / "good", ""},
               {tmp / "no-owner-exec", "permission denied"},
               {tmp / "bin-file", "not a file"},
           });
}

}  // namespace
}  // namespace launcher
