// SPDX-License-Identifier: Apache-2.0
#include "readiness/readiness_config.h"

#include <gtest/gtest.h>

namespace launcher::process {
namespace {

// Turns launcher properties into a ReadinessConfig through ReadinessFromConfig, row by row, then
// checks the message for a bad value and the text DescribeReadiness gives for a config filled in
// by hand.
TEST(ReadinessConfigTest, ReadsTheKeys) {
  struct Case {
    PropertyMap config;
    std::vector<uint16_t> ports;
    std::string logLine;
    int64_t timeout;
  };
  // Blanks around ports and after a timeout are dropped, so "5 " gives 5 and "007" gives 7, while
  // the log line keeps its outer blanks.
  const Case cases[] = {
      {{{"main-class", "Main"}}, {}, "", kDefaultReadyTimeout},
      {{{"ready.port", "8080"}}, {8080}, "", kDefaultReadyTimeout},
      // Blanks around each port, as a properties value keeps trailing ones;
      // a port written twice counts once.
      {{{"ready.port", "8443 ,\t8080, 8443 "}}, {8443, 8080}, "", kDefaultReadyTimeout},
      {{{"ready.port", "1,65535"}, {"ready.timeout", "5 "}}, {1, 65535}, "", 5},
      {{{"ready.log-line", " Server startup in "}, {"ready.timeout", "007"}}, {},
       " Server startup in ", 7},
  };
  for (const Case& c : cases) {
    auto [ready, err] = ReadinessFromConfig(c.config, "/app/bin/launcher.properties");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ready.Ports, c.ports);
    EXPECT_EQ(ready.LogLine, c.logLine);
    EXPECT_EQ(ready.TimeoutSeconds, c.timeout);
    // Only the first row sets neither port nor log line, so it alone expects false here.
    EXPECT_EQ(ready.Configured(), !c.ports.empty() || !c.logLine.empty());
  }
}

TEST(ReadinessConfigTest, ANonsenseValueNamesKeyAndFile) {
  auto [ready, err] = ReadinessFromConfig({{"ready.timeout", "-5"}}, "/app/l.properties");
  EXPECT_EQ(err.Text(),
            "invalid ready.timeout in /app/l.properties: \"-5\" is not a whole number of seconds "
            "of at least 1");
}

TEST(ReadinessConfigTest, DescribesWhatIsAwaited) {
  ReadinessConfig ready;
  ready.Ports = {8080};
  EXPECT_EQ(DescribeReadiness(ready, true), "port 8080");
  ready.Ports = {8080, 8443};
  ready.LogLine = "Started \"app\"";
  EXPECT_EQ(DescribeReadiness(ready, true), "ports 8080, 8443 and the log line \"Started \\\"app\\\"\"");
  // LogLine is still set; the false argument alone leaves it out of the text.
  EXPECT_EQ(DescribeReadiness(ready, false), "ports 8080, 8443");
}

}  // namespace
}  // namespace launcher::process
