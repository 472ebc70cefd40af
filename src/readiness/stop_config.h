// SPDX-License-Identifier: Apache-2.0
// What a product declares in its launcher configuration file about how
// long `stop` waits for its server, and whether a server still running then
// is asked for a thread dump before it is killed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"
#include "text/property_map.h"

namespace launcher::process {

inline constexpr std::string_view kStopTimeoutKey = "stop.timeout";
inline constexpr std::string_view kStopThreadDumpKey = "stop.thread-dump";

struct StopConfig {
  // None: `stop` waits for as long as the server takes.
  std::optional<int64_t> TimeoutSeconds;
  // SIGQUIT before SIGKILL, once the limit has passed.
  bool ThreadDump = false;
};

// The stop keys of the launcher configuration `config`, read from the file
// `path` (named in the error of a malformed value).
Result<StopConfig> StopFromConfig(const PropertyMap& config, std::string_view path);

}  // namespace launcher::process
