// SPDX-License-Identifier: Apache-2.0
// Follows the launcher log from a mark onwards and tells when a line holding
// a given text has been written there: what the log held at the mark does
// not count, and a log that is truncated, or replaced by a new file under
// its name, is followed into its new content.
#pragma once

#include <sys/types.h>

#include <string>

#include "sys/fd.h"

namespace launcher::process {

class LogFollower {
 public:
  // Marks the end of the log at `path` as it is now (a log that does not
  // exist yet is empty), for the text `text`, which holds no line feed.
  LogFollower(std::string path, std::string text);

  // True once a line holding the text has been written after the mark;
  // it stays true. Reads what was added since the last call.
  bool Seen();

 private:
  // Opens the file now at the path, if it is a regular file.
  bool openCurrent();
  // Reads the open file from the offset to its end.
  void drain();

  std::string path_;
  std::string text_;
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  // The end of the line in progress, as much of it as a match across the
  // next read needs.
  std::string carry_;
  bool seen_ = false;
};

}  // namespace launcher::process
