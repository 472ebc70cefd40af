// SPDX-License-Identifier: Apache-2.0
#include "readiness/readiness_config.h"

#include <algorithm>
#include <optional>

#include "text/decimal.h"

namespace launcher::process {
namespace {

// One to nine decimal digits and nothing else.
std::optional<int64_t> wholeNumber(std::string_view text) {
  std::optional<uint64_t> value = ParseDigits(text, 9);
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Error malformed(std::string_view key, std::string_view path, std::string_view value,
                std::string_view expected) {
  return Errorf("invalid %s in %s: %q is not %s", key, path, value, expected);
}

Error readPorts(std::string_view value, std::string_view path, std::vector<uint16_t>& ports) {
  constexpr std::string_view kExpected = "a comma-separated list of TCP ports from 1 to 65535";
  std::string_view rest = value;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = trimBlanks(rest.substr(0, comma));
    std::optional<int64_t> port = wholeNumber(item);
    if (!port || *port < 1 || *port > 65535) {
      return malformed(kReadyPortKey, path, value, kExpected);
    }
    auto p = static_cast<uint16_t>(*port);
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    if (comma == std::string_view::npos) return Error();
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<int64_t> ConfigSeconds(std::string_view value) {
  std::optional<int64_t> seconds = wholeNumber(trimBlanks(value));
  if (!seconds || *seconds < 1) return std::nullopt;
  return seconds;
}

Error InvalidConfigValue(std::string_view key, std::string_view path, std::string_view value,
                         std::string_view expected) {
  return malformed(key, path, value, expected);
}

Result<ReadinessConfig> ReadinessFromConfig(const PropertyMap& config, std::string_view path) {
  ReadinessConfig ready;
  if (auto it = config.find(kReadyPortKey); it != config.end()) {
    if (Error err = readPorts(it->second, path, ready.Ports)) return {{}, err};
  }
  if (auto it = config.find(kReadyLogLineKey); it != config.end()) {
    // A line feed can never be part of a line; an empty text would match
    // every line, the server's first word included.
    if (it->second.empty() || it->second.find('\n') != std::string_view::npos) {
      return {{}, malformed(kReadyLogLineKey, path, it->second,
                            "a text of one line that is not empty")};
    }
    ready.LogLine = it->second;
  }
  if (auto it = config.find(kReadyTimeoutKey); it != config.end()) {
    std::optional<int64_t> seconds = wholeNumber(trimBlanks(it->second));
    if (!seconds || *seconds < 1) {
      return {{}, malformed(kReadyTimeoutKey, path, it->second,
                            "a whole number of seconds of at least 1")};
    }
    ready.TimeoutSeconds = *seconds;
  }
  return {ready, Error()};
}

std::string DescribeReadiness(const ReadinessConfig& config, bool withLogLine) {
  std::string text;
  if (!config.Ports.empty()) {
    text = config.Ports.size() == 1 ? "port " : "ports ";
    for (size_t i = 0; i < config.Ports.size(); ++i) {
      if (i > 0) text += ", ";
      text += std::to_string(config.Ports[i]);
    }
  }
  if (withLogLine && !config.LogLine.empty()) {
    if (!text.empty()) text += " and ";
    text += Format("the log line %q", config.LogLine);
  }
  return text;
}

}  // namespace launcher::process
