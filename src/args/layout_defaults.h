// SPDX-License-Identifier: Apache-2.0
// The places a build may name when it is configured, for a distribution's
// layout, as the defaults that no option overrides: the etc and data
// directories and the directories of the pid file and of the logs. Empty:
// the installation tree's own places.
#pragma once

#include <string_view>

// Each place as the usage names it: the configured path, or the tree's
// place in the usage's words.
#ifdef LAUNCHER_DEFAULT_ETC_DIR
#define LAUNCHER_ETC_DIR_TEXT LAUNCHER_DEFAULT_ETC_DIR
#else
#define LAUNCHER_DEFAULT_ETC_DIR ""
#define LAUNCHER_ETC_DIR_TEXT "INSTALL_PATH/etc"
#endif
#ifdef LAUNCHER_DEFAULT_DATA_DIR
#define LAUNCHER_DATA_DIR_TEXT LAUNCHER_DEFAULT_DATA_DIR
#else
#define LAUNCHER_DEFAULT_DATA_DIR ""
#define LAUNCHER_DATA_DIR_TEXT "INSTALL_PATH"
#endif
#ifdef LAUNCHER_DEFAULT_RUN_DIR
#define LAUNCHER_RUN_DIR_TEXT LAUNCHER_DEFAULT_RUN_DIR
#else
#define LAUNCHER_DEFAULT_RUN_DIR ""
#define LAUNCHER_RUN_DIR_TEXT "DATA_DIR/var/run"
#endif
#ifdef LAUNCHER_DEFAULT_LOG_DIR
#define LAUNCHER_LOG_DIR_TEXT LAUNCHER_DEFAULT_LOG_DIR
#else
#define LAUNCHER_DEFAULT_LOG_DIR ""
#define LAUNCHER_LOG_DIR_TEXT "DATA_DIR/var/log"
#endif

namespace launcher {

inline constexpr std::string_view kDefaultEtcDir = LAUNCHER_DEFAULT_ETC_DIR;
inline constexpr std::string_view kDefaultDataDir = LAUNCHER_DEFAULT_DATA_DIR;
inline constexpr std::string_view kDefaultRunDir = LAUNCHER_DEFAULT_RUN_DIR;
inline constexpr std::string_view kDefaultLogDir = LAUNCHER_DEFAULT_LOG_DIR;

}  // namespace launcher
