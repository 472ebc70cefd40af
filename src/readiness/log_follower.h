// SPDX-License-Identifier: Apache-2.0
// Follows the launcher log from a mark onwards and tells when a line holding
// a given text has been written there: what the log held at the mark does
// not count, and a log that is truncated, or replaced by a new file under
// its name, is followed into its new content.
//
// The log lies in a directory that its owner may change under a launcher
// that runs as root: the follower opens only what the launcher itself would
// write its log into. Its directory is reached by the launcher's safe walk;
// the file at its name must be a regular file before anything opens it (a
// link, a FIFO or a device is never opened, so that no open has an effect
// of its own), and as root it must have a single link and belong to root or
// to the directory's owner. Anything else is no log, for the mark and for
// every look after it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "error.h"
#include "sys/fd.h"

namespace launcher::process {

class LogFollower {
 public:
  // Marks the end of the log at `path` as it is now (a log that does not
  // exist yet is empty), for the text `text`, which holds no line feed.
  LogFollower(std::string path, std::string text);

  // True once a line holding the text has been written after the mark;
  // it stays true. Reads what was added since the last call, up to
  // kLookBytes: Behind() tells whether more is waiting.
  bool Seen();

  // True when the last look stopped before the end of what is written.
  bool Behind() const { return behind_; }

  // Why the file at the log's name is not followed, as the last look found
  // it ("open PATH: is a symbolic link", "open PATH: permission denied");
  // none while it is, or while there is none yet.
  const Error& Problem() const { return problem_; }

  // A descriptor that turns readable when the log may have changed (a
  // write, a truncation, a new file under its name), -1 where the kernel
  // cannot tell, and the log must be looked at from time to time. Drain()
  // takes the events in once it is readable.
  int ChangeFd() const { return changes_.Get(); }
  void Drain();

  // The most that one look reads: a look never takes long, however much
  // the log holds.
  static constexpr off_t kLookBytes = 1 << 20;

 private:
  // Opens the file now at the log's name, if it is one that may be read.
  bool openCurrent();
  // Reads the open file from the offset, up to kLookBytes.
  void read();
  void watch();

  std::string path_;
  std::string name_;
  std::string text_;
  // The log's directory, as the safe walk reached it.
  UniqueFd dir_;
  struct stat dirStatus_ {};
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  // The end of the line in progress, as much of it as a match across the
  // next read needs.
  std::string carry_;
  bool seen_ = false;
  bool behind_ = false;
  Error problem_;
  // Closed when the follower goes, after `changes_`: a child that holds
  // `changes_` then ends.
  UniqueFd releaseHolder_;
  UniqueFd changes_;
  int fileWatch_ = -1;
};

}  // namespace launcher::process
