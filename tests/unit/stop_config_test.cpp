// SPDX-License-Identifier: Apache-2.0
#include "readiness/stop_config.h"

#include <gtest/gtest.h>

namespace launcher::process {
namespace {

// Checks how StopFromConfig turns the stop.timeout and stop.thread-dump properties into typed
// settings, and how it words its refusal of a malformed value. The path serves the error text,
// which names the file along with the key and the value.
constexpr std::string_view kPath = "/app/bin/launcher.properties";

// A missing timeout stays empty instead of becoming a number, and a missing thread-dump key reads
// as false. Digits are read as decimal despite leading zeros, so "007 " gives 7 once its trailing
// blank is dropped.
TEST(StopConfigTest, ReadsTheKeys) {
  struct Case {
    PropertyMap config;
    std::optional<int64_t> timeout;
    bool threadDump;
  };
  const Case cases[] = {
      {{{"main-class", "Main"}}, std::nullopt, false},
      {{{"stop.timeout", "30"}}, 30, false},
      // Blanks after a value, as a properties value keeps them.
      {{{"stop.timeout", "007 "}, {"stop.thread-dump", "true\t"}}, 7, true},
      {{{"stop.thread-dump", "false"}}, std::nullopt, false},
      {{{"stop.thread-dump", "true"}}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto [stop, err] = StopFromConfig(c.config, kPath);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(stop.TimeoutSeconds, c.timeout);
    EXPECT_EQ(stop.ThreadDump, c.threadDump);
  }
}

// An empty timeout is an error, unlike an absent one, and true or false must be in lower case.
TEST(StopConfigTest, AMalformedValueNamesKeyFileAndWhatItMustBe) {
  const std::string seconds = "is not a whole number of seconds of at least 1";
  const std::pair<PropertyMap, std::string> cases[] = {
      {{{"stop.timeout", "0"}},
       "invalid stop.timeout in " + std::string(kPath) + ": \"0\" " + seconds},
      {{{"stop.timeout", ""}},
       "invalid stop.timeout in " + std::string(kPath) + ": \"\" " + seconds},
      {{{"stop.timeout", "1m"}},
       "invalid stop.timeout in " + std::string(kPath) + ": \"1m\" " + seconds},
      {{{"stop.thread-dump", "yes"}},
       "invalid stop.thread-dump in " + std::string(kPath) + ": \"yes\" is not true or false"},
      {{{"stop.thread-dump", "TRUE"}},
       "invalid stop.thread-dump in " + std::string(kPath) + ": \"TRUE\" is not true or false"},
  };
  for (const auto& [config, message] : cases) {
    EXPECT_EQ(StopFromConfig(config, kPath).error.Text(), message);
  }
}

}  // namespace
}  // namespace launcher::process
