// SPDX-License-Identifier: Apache-2.0
#include "sys/denied_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.h"

namespace launcher::safepath {
namespace {

using launcher::testing::TempDir;

TEST(DeniedAccessTest, ARefusalNamesTheOwnerAndModeOfTheFileOrOfTheDirectoryOnTheWay) {
  TempDir tmp("denied");
  const std::string file = tmp / "launcher.pid";
  std::ofstream(file) << "";
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0710), 0);
  const std::string me = UserName(geteuid());

  Error explained = ExplainDenied(SysError("open", file, EACCES), file);
  EXPECT_EQ(explained.Text(), "open " + file + ": permission denied (owned by " + me + ", mode 0640)");
  EXPECT_EQ(explained.SysErrno(), EACCES);

  // A file that cannot be looked at at all (missing, here) is told by the
  // nearest directory that can be.
  const std::string below = tmp / "run/launcher.pid";
  EXPECT_EQ(ExplainDenied(SysError("mkdir", tmp / "run", EACCES), below).Text(),
            "mkdir " + (tmp / "run") + ": permission denied (its directory " + tmp.Path() +
                " is owned by " + me + ", mode 0710)");

  // Any other error is left as it is.
  Error missing = SysError("open", below, ENOENT);
  EXPECT_EQ(ExplainDenied(missing, below).Text(), missing.Text());
}

TEST(DeniedAccessTest, AUserWithoutANameIsShownByNumber) {
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(UserName(2147480000), "uid 2147480000");
}

}  // namespace
}  // namespace launcher::safepath
