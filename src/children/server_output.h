// SPDX-License-Identifier: Apache-2.0
// What a daemon child's server writes to the launcher log from the moment
// its start began: its last lines, shown when that start fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sys/fd.h"

namespace launcher::process {

// At most this many lines, of at most this many bytes together.
inline constexpr size_t kServerLinesMax = 10;
inline constexpr size_t kServerBytesMax = 2048;

class ServerOutput {
 public:
  ServerOutput() = default;
  // Marks the end of the launcher log at `path` as a start begins: what it
  // holds now does not count. Only a regular file is ever opened, for
  // reading; a FIFO, a device or a link in its place is not.
  static ServerOutput Mark(std::string path);
  // Once the child has become the server: a log that was not there at the
  // mark, created by the child since, counts whole.
  void Begun();

  // The last lines written since the mark, without their line feeds: at
  // most kServerLinesMax lines and kServerBytesMax bytes, the first one cut
  // at its start where a single line is longer. None where nothing was
  // written, or nothing could be read.
  std::vector<std::string> LastLines() const;

 private:
  // The regular file now at the path, or none.
  UniqueFd openLog() const;

  std::string path_;
  UniqueFd fd_;
  off_t from_ = 0;
  // No file at the path at the mark.
  bool absent_ = false;
};

}  // namespace launcher::process
