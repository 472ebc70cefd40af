// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "args/app_symlinks.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// A real installation and data directory in a throw-away tree: the links
// are made straight on the operating system.
class AppSymlinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable and an empty one both fall back to /tmp.
    const char* base = std::getenv("LAUNCHER_TEST_TMP");
    std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
    fs::create_directories(root);
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and it holds the real directory name only after the call succeeds.
    std::string pattern = root + "/app-symlinks-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << ErrnoText(errno);
    tmp = pattern;
    install = tmp + "/install";
    data = tmp + "/data";
    conf = tmp + "/conf";
    // The data directory starts empty, so each test decides what stands at the link paths inside
    // it, while the install directory already has real directories at its own.
    for (const std::string& dir :
         {install + "/etc", install + "/plugin", install + "/secrets-plugin", data, conf}) {
      fs::create_directories(dir);
    }
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the fixture. Links in
    // the tree are removed as links; what they point at is not followed.
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
  }

  Options options(const std::string& installPath, const std::string& etcDir,
                  const std::string& dataDir) const {
    Options o;
    o.InstallPath = installPath;
    o.EtcDir = etcDir;
    o.DataDir = dataDir;
    return o;
  }

  // The status is taken of the path itself, not of what it points at, so a dangling link still
  // counts as a link and a missing path gives false instead of throwing.
  static bool isLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }
  // Reads the text stored in the link without resolving it, so a target can be compared whether or
  // not it exists. A path that is no link fails the test and yields an empty string.
  static std::string target(const std::string& link) {
    std::error_code ec;
    std::string t = fs::read_symlink(link, ec);
    EXPECT_FALSE(ec) << link << ": " << ec.message();
    return t;
  }
  static std::string notASymlink(const std::string& path) {
    return "failed to check if symlink exists: path " + path + " exists and is not a symlink";
  }

  std::string tmp, install, data, conf;
};

TEST_F(AppSymlinksTest, TheDefaultLayoutIsLeftUntouched) {
  // Any attempt would fail here: the install dir's etc and plugin are real
  // directories at the would-be link paths.
  EXPECT_FALSE(CreateAppSymlinks(options(install, install + "/etc", install)));
  EXPECT_FALSE(isLink(install + "/etc"));
  EXPECT_FALSE(isLink(install + "/plugin"));
}

TEST_F(AppSymlinksTest, DataInTheInstallDirGetsOnlyTheEtcLink) {
  // remove deletes only an empty directory, which this one still is; with it gone, the path is
  // free for the link.
  fs::remove(install + "/etc");
  Error err = CreateAppSymlinks(options(install, conf, install));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(target(install + "/etc"), conf);
  // Data and install directory are the same here, so a plugin link would have to point at its own
  // path.
  EXPECT_FALSE(isLink(install + "/plugin"));
}

TEST_F(AppSymlinksTest, DataElsewhereWithItsOwnEtcGetsThePluginLinks) {
  // The etc directory passed in is the very path where the etc link would go, so that step has
  // nothing to do.
  fs::create_directories(data + "/etc");
  Error err = CreateAppSymlinks(options(install, data + "/etc", data));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(isLink(data + "/etc"));
  EXPECT_EQ(target(data + "/plugin"), install + "/plugin");
  EXPECT_EQ(target(data + "/secrets-plugin"), install + "/secrets-plugin");
}

TEST_F(AppSymlinksTest, ExistingLinksArePointedAtTheCurrentTargets) {
  fs::create_directories(tmp + "/old");
  // This link dangles, since nothing creates its target, while the two below lead to a real
  // directory. Both kinds have to be replaced: a check that followed the links would see nothing
  // in the first case and a directory in the second.
  fs::create_symlink(tmp + "/gone", data + "/etc");
  fs::create_symlink(tmp + "/old", data + "/plugin");
  fs::create_symlink(tmp + "/old", data + "/secrets-plugin");

  Error err = CreateAppSymlinks(options(install, conf, data));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(target(data + "/etc"), conf);
  EXPECT_EQ(target(data + "/plugin"), install + "/plugin");
  EXPECT_EQ(target(data + "/secrets-plugin"), install + "/secrets-plugin");
}

TEST_F(AppSymlinksTest, AMissingSecretsPluginDirectoryDropsItsLink) {
  fs::remove(install + "/secrets-plugin");
  fs::create_symlink(tmp + "/old", data + "/secrets-plugin");

  Error err = CreateAppSymlinks(options(install, conf, data));
  EXPECT_FALSE(err) << err.Text();
  // The link's target was never created in this test, so a plain exists on the path would be false
  // even with the link still there. Only symlink_status shows that the link itself is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/secrets-plugin")));
  EXPECT_EQ(target(data + "/plugin"), install + "/plugin");
}

TEST_F(AppSymlinksTest, SomethingOtherThanALinkInTheWayStopsTheFirstFailingStep) {
  // An empty regular file takes the place of the etc link; the temporary stream closes it at the
  // end of the statement.
  std::ofstream(data + "/etc") << "";
  Error etc = CreateAppSymlinks(options(install, conf, data));
  EXPECT_EQ(etc.Text(),
            "failed to symlink the etc dir inside the data dir: " + notASymlink(data + "/etc"));
  EXPECT_FALSE(isLink(data + "/plugin")) << "later links are not attempted";

  // With the etc path cleared and a directory put at the plugin path, the same call now gets
  // through its first step and fails at the second.
  fs::remove(data + "/etc");
  fs::create_directories(data + "/plugin");
  Error plugin = CreateAppSymlinks(options(install, conf, data));
  EXPECT_EQ(plugin.Text(), "failed to symlink the install dir inside the data dir: " +
                               notASymlink(data + "/plugin"));
  EXPECT_EQ(target(data + "/etc"), conf) << "earlier links stay";
  EXPECT_FALSE(isLink(data + "/secrets-plugin"));
}

TEST_F(AppSymlinksTest, TheSecretsPluginMessageEndsInAQuote) {
  fs::create_directories(data + "/secrets-plugin");
  Error err = CreateAppSymlinks(options(install, conf, data));
  const std::string cause = notASymlink(data + "/secrets-plugin");
  EXPECT_EQ(
      err.Text(),
      "failed to symlink secrets-plugin from the install dir inside the data dir: " + cause + "\"");
  // The cause is the inner error alone, without the outer prefix and without the closing quote
  // that the outer text adds.
  EXPECT_EQ(err.Cause().Text(), cause);
  EXPECT_EQ(target(data + "/plugin"), install + "/plugin");
}

TEST_F(AppSymlinksTest, AMissingDataDirFailsTheFirstLinkWithTheSystemReason) {
  fs::remove(data);
  const std::string creating = "failed to create symlink: ";

  Error etc = CreateAppSymlinks(options(install, conf, data));
  const std::string etcLinkError =
      "symlink " + conf + " " + data + "/etc: no such file or directory";
  EXPECT_EQ(etc.Text(),
            "failed to symlink the etc dir inside the data dir: " + creating + etcLinkError);
  // Two wrappers surround the system error: the first Cause drops the part about the data dir, the
  // second drops "failed to create symlink: ". The innermost error still carries the errno.
  EXPECT_EQ(etc.Cause().Cause().Text(), etcLinkError);
  EXPECT_EQ(etc.Cause().Cause().SysErrno(), ENOENT);

  // Naming the data directory's own etc skips the first link, so the missing directory is met by
  // the plugin step instead.
  Error plugin = CreateAppSymlinks(options(install, data + "/etc", data));
  const std::string pluginLinkError =
      "symlink " + install + "/plugin " + data + "/plugin: no such file or directory";
  EXPECT_EQ(plugin.Text(),
            "failed to symlink the install dir inside the data dir: " + creating + pluginLinkError);
  EXPECT_FALSE(fs::exists(data)) << "the data directory is not created here";
}

}  // namespace
}  // namespace launcher
