// SPDX-License-Identifier: Apache-2.0
#include "sys/safe_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace launcher::safepath {
namespace {

using launcher::testing::ReadFile;
using launcher::testing::WriteFile;

using launcher::testing::ModeOf;
using launcher::testing::ScopedUmask;
using launcher::testing::TempDir;

// The owner of the links that the root-only cases plant, as a service user
// would own them.
constexpr uid_t kServiceUser = 65534;

// Uses lstat, so a symbolic link counts as existing even when it dangles, and false means that
// nothing at all has that name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives success a text of its own, so that a call that wrongly succeeds shows up as "ok" against
// the expected message.
std::string text(const Error& err) { return err ? err.Text() : "ok"; }

// The links of the user running the tests are the trusted ones; those of
// anybody else are not.
LinkPolicy trustingMe() { return LinkPolicy::OwnedBy(::geteuid()); }
// One above the effective uid, so links made by the tests themselves count as somebody else's and
// refusals can be tested without being root.
LinkPolicy trustingOthers() { return LinkPolicy::OwnedBy(::geteuid() + 1); }

// A root-only directory holding a root-only file, the kind of target that
// planted links aim at.
class PlantedLinksTest : public ::testing::Test {
 protected:
  // The chmod comes after the write because the mode a new file gets depends on the umask, and
  // expectSecretUntouched later compares it with exactly 0600.
  void SetUp() override {
    ASSERT_EQ(::mkdir(secret_.c_str(), 0700), 0);
    WriteFile(target_, "root only\n");
    ASSERT_EQ(::chmod(target_.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
  }

  // The target is stored as given and never checked, so it may be relative, dangling or the link
  // itself. Missing parents of the link are made as real directories, which is how the tests get
  // data_/var.
  void link(const std::string& target, const std::string& at) {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  // A link owned by the service user; only root can make one.
  void foreignLink(const std::string& target, const std::string& at) {
    link(target, at);
    // lchown changes the link itself; chown would follow it and give the root-only target to the
    // service user.
    ASSERT_EQ(::lchown(at.c_str(), kServiceUser, kServiceUser), 0) << at;
  }

  // Looks for all three traces of a followed link: changed content, a changed mode, or a new
  // entry. The one entry allowed is target itself, so a file created through the dangling link to
  // secret_/nologin would make the count two.
  void expectSecretUntouched() {
    EXPECT_EQ(ReadFile(target_), "root only\n");
    EXPECT_EQ(ModeOf(target_), 0600u);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(secret_)) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "something was made in the root-only directory";
  }

  testing::Watchdog watchdog_;  // an open that waited on a FIFO would hang the suite
  // Members are initialised in the order they are declared, so tmp_ must stay above the paths
  // built from it, and secret_ above target_.
  TempDir tmp_{"safe-path"};
  const std::string secret_ = tmp_ / "secret";
  const std::string target_ = secret_ + "/target";
  const std::string data_ = tmp_ / "data";
};

TEST_F(PlantedLinksTest, OpenFileTakesOnlyARegularFileAndNeverALinkAtThePath) {
  ScopedUmask mask(022);
  WriteFile(data_ + "/regular", "kept\n");
  link(target_, data_ + "/link");
  link(secret_ + "/nologin", data_ + "/dangling");
  ASSERT_EQ(::mkfifo((data_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((data_ + "/dir").c_str(), 0755), 0);

  struct Case {
    std::string path;
    int flags;
    std::string error;  // "" when the open succeeds
  };
  auto failure = [](const std::string& path, const std::string& reason) {
    return "open " + path + ": " + reason;
  };
  const std::string made = data_ + "/made";
  const std::string fifo = data_ + "/fifo";
  // A directory fails in two ways: with O_CREAT the kernel refuses the open itself, but a plain
  // read-only open of a directory succeeds in the kernel, so that row expects the refusal for not
  // being a regular file.
  const Case cases[] = {
      {data_ + "/regular", O_RDWR | O_CREAT, ""},
      {made, O_WRONLY | O_CREAT | O_APPEND, ""},
      {data_ + "/link", O_RDWR | O_CREAT, failure(data_ + "/link", "is a symbolic link")},
      {data_ + "/link", O_RDONLY, failure(data_ + "/link", "is a symbolic link")},
      {data_ + "/dangling", O_WRONLY | O_CREAT | O_APPEND,
       failure(data_ + "/dangling", "is a symbolic link")},
      // Without a reader a blocking open for writing would wait for ever.
      {fifo, O_WRONLY | O_CREAT | O_APPEND, failure(fifo, "not a regular file")},
      {fifo, O_RDONLY | O_CREAT, failure(fifo, "not a regular file")},
      {fifo, O_RDWR | O_CREAT, failure(fifo, "not a regular file")},
      {"/dev/null", O_WRONLY | O_CREAT | O_APPEND, failure("/dev/null", "not a regular file")},
      {data_ + "/dir", O_RDONLY | O_CREAT, failure(data_ + "/dir", "is a directory")},
      {data_ + "/dir", O_RDONLY, failure(data_ + "/dir", "not a regular file")},
      {data_ + "/missing/file", O_RDWR | O_CREAT,
       failure(data_ + "/missing/file", "no such file or directory")},
  };
  // OpenOwnFile alone leaves the descriptor not blocking.
  for (const bool own : {false, true}) {
    // Both policies expect the same errors: for OpenFile and OpenOwnFile a link as the last part
    // of the path is refused even under FollowAll.
    for (const LinkPolicy policy : {LinkPolicy::FollowAll(), trustingMe()}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (policy.FollowAllLinks ? " following all links" : " walking") +
                     (own ? " for its own use" : ""));
        auto [fd, err] = own ? OpenOwnFile(c.path, c.flags, 0644, policy)
                             : OpenFile(c.path, c.flags, 0644, policy);
        EXPECT_EQ(err ? err.Text() : "", c.error);
        EXPECT_EQ(fd.Valid(), !err);
        if (!fd.Valid()) continue;
        // No row asks for O_CLOEXEC, so the flag has to be added by the open functions; it keeps
        // the descriptor from passing to a program started with exec.
        EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
        const int status = ::fcntl(fd.Get(), F_GETFL);
        EXPECT_EQ(status & O_NONBLOCK, own ? O_NONBLOCK : 0);
        // Only the access mode and O_APPEND are compared, since F_GETFL does not report creation
        // flags such as O_CREAT and may report others that no row asked for.
        EXPECT_EQ(status & (O_ACCMODE | O_APPEND), c.flags & (O_ACCMODE | O_APPEND));
      }
      // Removes the file so that the next pass has to create it again; the unlink succeeds only if
      // this pass did create it.
      ASSERT_EQ(::unlink(made.c_str()), 0);
    }
  }
  // Opened for writing in each of the four passes, but without O_TRUNC, so the content must
  // survive.
  EXPECT_EQ(ReadFile(data_ + "/regular"), "kept\n");
  expectSecretUntouched();
}

TEST_F(PlantedLinksTest, CreatedFilesAndDirectoriesGetTheModeLessTheUmask) {
  // With 027 the group loses write and others lose everything: 0777 becomes 0750 and 0644 becomes
  // 0640, while 0700 and 0600 have no bits to lose.
  ScopedUmask mask(027);
  for (const LinkPolicy policy : {LinkPolicy::FollowAll(), trustingMe()}) {
    std::filesystem::remove_all(data_ + "/var");
    ASSERT_FALSE(MakeDirs(data_ + "/var/run", 0700, policy));
    // var already exists from the call above and keeps its 0700; only log is made with the wider
    // mode. The trailing slash must not matter.
    ASSERT_FALSE(MakeDirs(data_ + "/var/log/", 0777, policy));
    EXPECT_EQ(ModeOf(data_ + "/var"), 0700u);
    EXPECT_EQ(ModeOf(data_ + "/var/run"), 0700u);
    EXPECT_EQ(ModeOf(data_ + "/var/log"), 0750u);
    auto pid = OpenFile(data_ + "/var/run/launcher.pid", O_RDWR | O_CREAT, 0600, policy);
    ASSERT_FALSE(pid.error) << pid.error.Text();
    auto log = OpenFile(data_ + "/var/log/launcher.log", O_WRONLY | O_CREAT, 0644, policy);
    ASSERT_FALSE(log.error) << log.error.Text();
    EXPECT_EQ(ModeOf(data_ + "/var/run/launcher.pid"), 0600u);
    EXPECT_EQ(ModeOf(data_ + "/var/log/launcher.log"), 0640u);

    ASSERT_EQ(::chmod((data_ + "/var/log").c_str(), 0510), 0);
    EXPECT_FALSE(MakeDirs(data_ + "/var/log", 0700, policy));
    EXPECT_EQ(ModeOf(data_ + "/var/log"), 0510u) << "an existing directory is left as it is";
    // Gives the owner write permission back, without which a user other than root could not delete
    // launcher.log in the next round's remove_all.
    ASSERT_EQ(::chmod((data_ + "/var/log").c_str(), 0750), 0);
  }
}

TEST_F(PlantedLinksTest, TrustedLinksAreFollowedWhereverTheyPoint) {
  // An absolute link, a relative one that climbs with "..", and a chain.
  const std::string logs = tmp_ / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  std::filesystem::create_directories(tmp_ / "other/run");
  link(logs, data_ + "/var/log");
  // A relative target starts from the directory holding the link: from data_/var, the two ".."
  // lead to tmp_, and so to tmp_/other/run.
  link("../../other/run", data_ + "/var/run");
  // Takes two hops to resolve: chained to log, then log to the absolute path of logs.
  link("log", data_ + "/var/chained");

  ASSERT_FALSE(MakeDirs(data_ + "/var/run/deeper", 0700, trustingMe()));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "other/run/deeper"));
  ASSERT_FALSE(MakeDirs(data_ + "/var/chained/server", 0700, trustingMe()));
  EXPECT_TRUE(std::filesystem::is_directory(logs + "/server"));
  auto [fd, err] =
      OpenFile(data_ + "/var/chained/launcher.log", O_WRONLY | O_CREAT, 0644, trustingMe());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(exists(logs + "/launcher.log"));
  auto dir = OpenDir(data_ + "/var/run", trustingMe());
  ASSERT_FALSE(dir.error) << dir.error.Text();
  struct stat st {};
  // Looks up "deeper" relative to the descriptor, which proves that OpenDir opened the directory
  // behind the link, where MakeDirs made it above.
  ASSERT_EQ(::fstatat(dir.value.Get(), "deeper", &st, 0), 0);

  // Relative paths start from the working directory, as the kernel's do.
  const std::string saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(data_.c_str()), 0);
  Error relative = MakeDirs("var/log/relative", 0700, trustingMe());
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_FALSE(relative) << relative.Text();
  EXPECT_TRUE(std::filesystem::is_directory(logs + "/relative"));

  // What a dangling link names is not made, as mkdir would not make it.
  link(tmp_ / "gone/deeper", data_ + "/var/dangling");
  link("dangling", data_ + "/var/to-dangling");
  for (const LinkPolicy policy : {LinkPolicy::FollowAll(), trustingMe()}) {
    // Even FollowAll does not create the missing target. The error names the link where the walk
    // stopped, not the x below it; in the second case the link is the last part and leads to
    // another dangling one.
    EXPECT_EQ(text(MakeDirs(data_ + "/var/dangling/x", 0700, policy)),
              "mkdir " + data_ + "/var/dangling: file exists");
    EXPECT_EQ(text(MakeDirs(data_ + "/var/to-dangling", 0700, policy)),
              "mkdir " + data_ + "/var/to-dangling: file exists");
  }
  EXPECT_FALSE(exists(tmp_ / "gone"));
}

// The test's own links stand in for foreign ones by trusting the next uid. Each error names the
// link, not the longer path asked for, and Is(ErrUntrustedLink()) tells this refusal from other
// failures without reading the text.
TEST_F(PlantedLinksTest, AnUntrustedLinkOnTheWayIsRefusedAndNamed) {
  link(secret_, data_ + "/var");
  const std::string var = data_ + "/var";
  const std::string owner = "symbolic link owned by uid " + std::to_string(::geteuid()) +
                            ", not by uid " + std::to_string(::geteuid() + 1);

  Error made = MakeDirs(data_ + "/var/run", 0700, trustingOthers());
  EXPECT_EQ(text(made), "mkdir " + var + ": " + owner);
  EXPECT_TRUE(made.Is(ErrUntrustedLink()));
  // This file exists behind the link, so following it would open the root-only target.
  auto opened = OpenFile(data_ + "/var/target", O_RDWR | O_CREAT, 0600, trustingOthers());
  EXPECT_EQ(text(opened.error), "open " + var + ": " + owner);
  EXPECT_TRUE(opened.error.Is(ErrUntrustedLink()));
  auto dir = OpenDir(var, trustingOthers());
  EXPECT_EQ(text(dir.error), "open " + var + ": " + owner);
  expectSecretUntouched();
}

// The links here are trusted, so the errors come from the walk itself and not from ownership.
// MakeDirs names the part that stopped it, while OpenFile names the whole path requested.
TEST_F(PlantedLinksTest, WhatCannotBeWalkedIsNamedAsTheKernelWould) {
  const std::string file = data_ + "/file";
  const std::string loop = data_ + "/loop";
  WriteFile(file, "");
  // The link names itself, so resolving it never ends.
  link("loop", loop);

  struct Case {
    std::string dir;
    std::string mkdirError;  // names the directory that could not be made
    std::string openError;   // names the file asked for
  };
  const Case cases[] = {
      {file + "/var", "mkdir " + file + ": not a directory",
       "open " + file + "/var/x: not a directory"},
      {loop + "/var", "mkdir " + loop + ": too many levels of symbolic links",
       "open " + loop + "/var/x: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(text(MakeDirs(c.dir, 0700, trustingMe())), c.mkdirError);
    // The mode is 0 because nothing is created without O_CREAT.
    EXPECT_EQ(text(OpenFile(c.dir + "/x", O_RDONLY, 0, trustingMe()).error), c.openError);
  }
}

TEST_F(PlantedLinksTest, AsRootAServiceUsersLinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant a link owned by another user";
  const std::string refused = ": symbolic link owned by uid 65534, not followed as root";

  // The whole of var, then run alone, then a root link leading through one.
  foreignLink(secret_, data_ + "/var");
  Error viaVar = MakeDirs(data_ + "/var/run", 0700, LinkPolicy::ForThisProcess());
  EXPECT_EQ(text(viaVar), "mkdir " + data_ + "/var" + refused);
  auto pidViaVar = OpenFile(data_ + "/var/run/launcher.pid", O_RDWR | O_CREAT, 0600,
                            LinkPolicy::ForThisProcess());
  EXPECT_EQ(text(pidViaVar.error), "open " + data_ + "/var" + refused);
  // The link must go first: the next foreignLink makes the parents of var/run, and with var still
  // a link it would make its entry inside the secret directory.
  ASSERT_EQ(::unlink((data_ + "/var").c_str()), 0);

  foreignLink(secret_, data_ + "/var/run");
  // Root may open the target whatever its mode, so only the check on the link's owner keeps this
  // open from succeeding.
  auto pid =
      OpenFile(data_ + "/var/run/target", O_RDWR | O_CREAT, 0600, LinkPolicy::ForThisProcess());
  EXPECT_EQ(text(pid.error), "open " + data_ + "/var/run" + refused);
  EXPECT_EQ(text(MakeDirs(data_ + "/var/run/sub", 0700, LinkPolicy::ForThisProcess())),
            "mkdir " + data_ + "/var/run" + refused);

  // The outer link belongs to root and is followed; the error must name the inner one, which the
  // service user owns.
  link(data_ + "/var/run", tmp_ / "admin-link");
  EXPECT_EQ(text(OpenDir(tmp_ / "admin-link", LinkPolicy::ForThisProcess()).error),
            "open " + data_ + "/var/run" + refused)
      << "the target of a root link is walked under the same rule";

  // A service user's link to the data directory itself.
  foreignLink(secret_, tmp_ / "home/data");
  // The link sits above var/log, so a check of only the last parts of the path would miss it.
  EXPECT_EQ(text(MakeDirs(tmp_ / "home/data/var/log", 0777, LinkPolicy::ForThisProcess())),
            "mkdir " + (tmp_ / "home/data") + refused);
  expectSecretUntouched();
}

TEST_F(PlantedLinksTest, AsRootRootsOwnLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the default rule follows every link for other users";
  const std::string logs = tmp_ / "var-log-server";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  link(logs, data_ + "/var/log");
  // The last part is a link to an existing directory, which counts as success and not as "file
  // exists".
  ASSERT_FALSE(MakeDirs(data_ + "/var/log", 0777, LinkPolicy::ForThisProcess()));
  auto [fd, err] = OpenFile(data_ + "/var/log/launcher.log", O_WRONLY | O_CREAT | O_APPEND, 0644,
                            LinkPolicy::ForThisProcess());
  ASSERT_FALSE(err) << err.Text();
  // Finding the log under its real directory shows that the open went through root's link.
  EXPECT_TRUE(exists(logs + "/launcher.log"));
}

}  // namespace
}  // namespace launcher::safepath
