// SPDX-License-Identifier: Apache-2.0
// The launcher's own console lines (INFO on standard output, ERROR on
// standard error) and the colour wrapper. A line that cannot be written
// comes back as an error; the entry point decides how the process ends.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace launcher {

// Which standard streams are the journal's own stream, the one whose device
// and inode the service manager names in JOURNAL_STREAM ("DEVICE:INODE").
// A line written there begins with the priority that journald reads and
// strips ("<6>" for INFO, "<3>" for ERROR), so that the journal ranks it;
// on any other stream the lines stay as they are.
struct JournalStreams {
  bool Stdout = false;
  bool Stderr = false;
};

// How this process writes its console lines. The entry point decides it
// once at start-up and hands it to everything that writes one; it never
// changes afterwards.
struct Console {
  bool Color = false;
  JournalStreams Journal = {};
};

// The decision from NO_COLOR, TERM and whether standard output is a
// terminal (the one test governs both streams), and from JOURNAL_STREAM and
// what descriptors 1 and 2 are.
Console DecideConsole();

// The journal streams from a value of JOURNAL_STREAM (nullptr: unset) and
// the two streams' device and inode numbers, nullopt for a stream that fstat
// cannot describe.
struct StreamId {
  unsigned long long Device = 0;
  unsigned long long Inode = 0;
};
JournalStreams JournalStreamsOf(const char* journalStream, std::optional<StreamId> out,
                                std::optional<StreamId> err);

// Wraps text in select-graphic-rendition sequences when colour is on.
class ColorWrapper {
 public:
  ColorWrapper(const Console& console, std::initializer_list<int> attributes)
      : color_(console.Color), attributes_(attributes) {}
  std::string Wrap(std::string_view text) const;

 private:
  bool color_;
  std::vector<int> attributes_;
};

constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kCyan = 36;

// Writes one INFO line to standard output; the error is the failed write's.
Error printInfo(const Console& console, std::string_view message);
// Writes one ERROR line to standard error. Should that fail, the write
// error's text goes to descriptor 2 as it is, whatever becomes of that
// write too, and the write error comes back.
Error printError(const Console& console, std::string_view message);
// Writes lines that belong to the ERROR line before them to standard error
// as they are, without a label, each after the ERROR priority "<3>" on the
// journal's stream; one write for them all.
Error printErrorDetail(const Console& console, const std::vector<std::string>& lines);

}  // namespace launcher
