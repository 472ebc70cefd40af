#include "console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "args/args.h"
#include "support/capture_fd.h"
#include "support/files.h"

namespace launcher {
namespace {

using launcher::testing::CaptureFd;
using launcher::testing::ReadFile;

constexpr Console kPlain{false};
constexpr Console kColored{true};

TEST(ConsoleTest, LinesWithAndWithoutColour) {
  EXPECT_EQ(CaptureFd(1, [] { EXPECT_FALSE(printInfo(kPlain, "started as 42")); }),
            "INFO: started as 42\n");
  EXPECT_EQ(CaptureFd(2, [] { EXPECT_FALSE(printError(kPlain, "/tmp/a%d/launcher.pid")); }),
            "ERROR: /tmp/a%d/launcher.pid\n");
  EXPECT_EQ(CaptureFd(1, [] { EXPECT_FALSE(printInfo(kColored, "Running as 7")); }),
            "\x1b[32mINFO\x1b[0m: \x1b[36mRunning as 7\x1b[0m\n");
  EXPECT_EQ(CaptureFd(2, [] { EXPECT_FALSE(printError(kColored, "")); }),
            "\x1b[31mERROR\x1b[0m: \x1b[33m\x1b[0m\n");
}

TEST(ConsoleTest, WrapperResetsEachAttribute) {
  EXPECT_EQ((ColorWrapper(kColored, {1, 4, 33}).Wrap("a\nb")), "\x1b[1;4;33ma\nb\x1b[22;24;0m");
  EXPECT_EQ((ColorWrapper(kColored, {2, 3, 5, 6, 7, 8, 9}).Wrap("")),
            "\x1b[2;3;5;6;7;8;9m\x1b[22;23;25;25;27;28;29m");
  EXPECT_EQ((ColorWrapper(kPlain, {31}).Wrap("plain")), "plain");
}

TEST(ConsoleTest, UsageWithoutVersionStartsWithTheUsageLine) {
  std::string out = CaptureFd(1, [&] {
    std::string err = CaptureFd(2, [&] { PrintUsage(kPlain, "", "/opt/app/bin/launcher"); });
    EXPECT_EQ(err, ReadFile(std::string(LAUNCHER_TEST_SOURCE_DIR) + "/golden/usage_listing.txt"));
  });
  EXPECT_EQ(out,
            "Usage: /opt/app/bin/launcher [options] command\n"
            "Commands available: run, start, stop, restart, status, kill, help\n"
            "Configuration options:\n");
}

}  // namespace
}  // namespace launcher
