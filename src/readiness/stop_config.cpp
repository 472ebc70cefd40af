// SPDX-License-Identifier: Apache-2.0
#include "readiness/stop_config.h"

#include "readiness/readiness_config.h"

namespace launcher::process {
namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<StopConfig> StopFromConfig(const PropertyMap& config, std::string_view path) {
  StopConfig stop;
  if (auto it = config.find(kStopTimeoutKey); it != config.end()) {
    stop.TimeoutSeconds = ConfigSeconds(it->second);
    if (!stop.TimeoutSeconds) {
      return {{},
              InvalidConfigValue(kStopTimeoutKey, path, it->second,
                                 "a whole number of seconds of at least 1")};
    }
  }
  if (auto it = config.find(kStopThreadDumpKey); it != config.end()) {
    std::string_view value = trimBlanks(it->second);
    if (value != "true" && value != "false") {
      return {{}, InvalidConfigValue(kStopThreadDumpKey, path, it->second, "true or false")};
    }
    stop.ThreadDump = value == "true";
  }
  return {stop, Error()};
}

}  // namespace launcher::process
