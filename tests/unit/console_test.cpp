// SPDX-License-Identifier: Apache-2.0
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

// Neither console sets its journal streams, so lines printed through these two carry no priority
// prefix.
constexpr Console kPlain{false};
constexpr Console kColored{true};

TEST(ConsoleTest, JournalStreamNamesTheStreamsByDeviceAndInode) {
  // The first number is the device, the second the inode; the value holds them in the same order
  // with a colon between.
  const StreamId socket{8, 412345};
  const StreamId file{2049, 77};
  // A null value stands for an unset variable, and an empty optional for a stream whose identity
  // is not known. Each stream is judged on its own. The value has to be two plain decimal numbers
  // and nothing else: a sign, a trailing blank, a third part, a missing number or one too large to
  // hold means that neither stream counts as the journal.
  struct Case {
    const char* value;
    std::optional<StreamId> out, err;
    bool toStdout, toStderr;
  } cases[] = {
      {"8:412345", socket, socket, true, true},
      {"8:412345", file, socket, false, true},    // standard output to a file
      {"8:412345", socket, file, true, false},    // standard error to a file
      {"8:412345", std::nullopt, socket, false, true},
      {"2049:77", file, socket, true, false},
      {nullptr, socket, socket, false, false},    // not under a service manager
      {"", socket, socket, false, false},
      {"8:41234", socket, socket, false, false},  // another inode
      {"412345:8", socket, socket, false, false},
      {"8", socket, socket, false, false},
      {"8:412345:1", socket, socket, false, false},
      {"8:412345 ", socket, socket, false, false},
      {"-8:412345", socket, socket, false, false},
      {":412345", socket, socket, false, false},
      {"8:99999999999999999999999", socket, socket, false, false},
  };
  for (const Case& c : cases) {
    JournalStreams streams = JournalStreamsOf(c.value, c.out, c.err);
    // A null pointer must not be streamed as text, so the unset case gets a label of its own.
    EXPECT_EQ(streams.Stdout, c.toStdout) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(streams.Stderr, c.toStderr) << (c.value ? c.value : "(unset)");
  }
}

TEST(ConsoleTest, LinesToTheJournalBeginWithTheirPriority) {
  constexpr Console journal{.Color = false, .Journal = {.Stdout = true, .Stderr = true}};
  EXPECT_EQ(CaptureFd(1, [&] { EXPECT_FALSE(printInfo(journal, "started as 42")); }),
            "<6>INFO: started as 42\n");
  // A prefix inside the message is left as text; only the one put in front of the line is meant as
  // its priority.
  EXPECT_EQ(CaptureFd(2, [&] { EXPECT_FALSE(printError(journal, "<3>java is not installed")); }),
            "<3>ERROR: <3>java is not installed\n");
  // The priority comes before the colour sequence, since it is recognised only at the very start
  // of a line.
  constexpr Console colored{.Color = true, .Journal = {.Stdout = true, .Stderr = true}};
  EXPECT_EQ(CaptureFd(2, [&] { EXPECT_FALSE(printError(colored, "x")); }),
            "<3>\x1b[31mERROR\x1b[0m: \x1b[33mx\x1b[0m\n");
  // The prefix is decided for each stream, so standard output stays clear of it when only standard
  // error goes to the journal.
  constexpr Console errorsOnly{.Color = false, .Journal = {.Stdout = false, .Stderr = true}};
  EXPECT_EQ(CaptureFd(1, [&] { EXPECT_FALSE(printInfo(errorsOnly, "Running as 7")); }),
            "INFO: Running as 7\n");
}

TEST(ConsoleTest, LinesWithAndWithoutColour) {
  EXPECT_EQ(CaptureFd(1, [] { EXPECT_FALSE(printInfo(kPlain, "started as 42")); }),
            "INFO: started as 42\n");
  // The message is not used as a format string, so "%d" in a path is printed as it stands.
  EXPECT_EQ(CaptureFd(2, [] { EXPECT_FALSE(printError(kPlain, "/tmp/a%d/launcher.pid")); }),
            "ERROR: /tmp/a%d/launcher.pid\n");
  EXPECT_EQ(CaptureFd(1, [] { EXPECT_FALSE(printInfo(kColored, "Running as 7")); }),
            "\x1b[32mINFO\x1b[0m: \x1b[36mRunning as 7\x1b[0m\n");
  EXPECT_EQ(CaptureFd(2, [] { EXPECT_FALSE(printError(kColored, "")); }),
            "\x1b[31mERROR\x1b[0m: \x1b[33m\x1b[0m\n");
}

TEST(ConsoleTest, WrapperResetsEachAttribute) {
  // Each attribute is closed by its own code, in the order given: 1 by 22, 4 by 24, and the colour
  // 33 by the general reset 0.
  EXPECT_EQ((ColorWrapper(kColored, {1, 4, 33}).Wrap("a\nb")), "\x1b[1;4;33ma\nb\x1b[22;24;0m");
  // Both blink codes, 5 and 6, are closed by 25, which therefore appears twice. Empty text still
  // gets both sequences.
  EXPECT_EQ((ColorWrapper(kColored, {2, 3, 5, 6, 7, 8, 9}).Wrap("")),
            "\x1b[2;3;5;6;7;8;9m\x1b[22;23;25;25;27;28;29m");
  EXPECT_EQ((ColorWrapper(kPlain, {31}).Wrap("plain")), "plain");
}

TEST(ConsoleTest, UsageWithoutVersionStartsWithTheUsageLine) {
  // The usage is split over two streams: the inner capture takes the option listing from standard
  // error, the outer one the lines on standard output. With an empty version, no line comes before
  // the usage line.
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
