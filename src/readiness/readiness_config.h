// SPDX-License-Identifier: Apache-2.0
// What a product declares in its launcher configuration file about when its
// server counts as ready: the ports its own process listens on, a line it
// writes to the launcher log, and how long `start` waits for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "text/property_map.h"

namespace launcher::process {

inline constexpr std::string_view kReadyPortKey = "ready.port";
inline constexpr std::string_view kReadyLogLineKey = "ready.log-line";
inline constexpr std::string_view kReadyTimeoutKey = "ready.timeout";
// Seconds waited when ready.timeout is not given.
inline constexpr int64_t kDefaultReadyTimeout = 60;

struct ReadinessConfig {
  // Each must have a listening socket of the server's own process; in the
  // order written, without repeats.
  std::vector<uint16_t> Ports;
  // Empty for none.
  std::string LogLine;
  int64_t TimeoutSeconds = kDefaultReadyTimeout;

  // True when there is anything to wait for.
  bool Configured() const { return !Ports.empty() || !LogLine.empty(); }
};

// The readiness keys of the launcher configuration `config`, read from the
// file `path` (named in the error of a malformed value). With none of the
// keys given, nothing is configured.
Result<ReadinessConfig> ReadinessFromConfig(const PropertyMap& config, std::string_view path);

// The value of a key of seconds, such as ready.timeout: a whole number of
// at least 1 between blanks; none for anything else.
std::optional<int64_t> ConfigSeconds(std::string_view value);
// The error of a malformed value of `key` in the file `path`: "invalid KEY
// in PATH: "VALUE" is not EXPECTED".
Error InvalidConfigValue(std::string_view key, std::string_view path, std::string_view value,
                         std::string_view expected);

// What is waited for, in words for the progress line: `port 8080`,
// `ports 8080, 8443`, `the log line "Started"`, joined by " and ".
std::string DescribeReadiness(const ReadinessConfig& config, bool withLogLine);

}  // namespace launcher::process
