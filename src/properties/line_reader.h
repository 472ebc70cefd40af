// SPDX-License-Identifier: Apache-2.0
// The line reader of the properties format, shared by the properties
// reader and the line-list reader of the JVM options file: comments and
// blank lines skipped, leading white space dropped, backslash continuations
// joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "directory/file_system.h"
#include "error.h"
#include "properties/byte_scan.h"
#include "text/byte_buffer.h"
#include "text/string_list.h"

namespace launcher::properties {

// Readable bytes of the reader's buffer after the end of every line that
// nextLine gives, so that a scan may look at 64 bytes from any place of a
// line at once; what lies past the line's end there means nothing.
inline constexpr size_t kLinePadding = 64;

// Memory that the input asks for and the process cannot have: a line, or
// a map of entries, too large for the memory it may use.
const Error& ErrNoMemory();

// Cuts a byte source into logical lines. It reads in blocks (of 8 KiB at
// first, or the size of a smaller source that knows it, and up to 64 KiB
// for a large source) into a buffer of its own that
// holds only the logical line in progress and what follows it, so a file
// of any size takes the memory of its longest line; each logical line is
// joined in place there. It never closes the source.
class lineReader {
 public:
  // Where a logical line lies in the reader's buffer.
  struct span {
    size_t at = 0;
    size_t length = 0;
    bool backslash = false;  // false when the line surely holds none
    // In a line without backslash, where the reader saw its first
    // separator or white space (or its end); kNoKeyStop when not seen.
    size_t keyStop = kNoKeyStop;
    static constexpr size_t kNoKeyStop = SIZE_MAX;
  };

  explicit lineReader(ByteSource& source);
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // The next logical line, or ErrEOF() when there is none.
  Result<std::string> readLine();
  // Every remaining logical line in input order; an empty list at end of input.
  Result<StringList> readLines();
  // The next logical line as a place in the buffer, whose bytes the caller
  // may rewrite until the next call; ErrEOF() when there is none.
  Result<span> nextLine();
  char* data() { return buffer_.data(); }
  // Reads the rest of the source without looking at it: the read error
  // that comes on the way, if any.
  Error drain();

 private:
  // Reads more once the buffer is used up, keeping the bytes [start, end)
  // of the line in progress, which move to the front of the buffer. False
  // at end of input; a read error is returned as such.
  Result<bool> fill(size_t& start, size_t& end);
  // Drops the rest of a comment line, its terminator included; ErrEOF() when
  // the input ends inside it.
  Error skipComment();
  // The common line, which starts at pos_ with a byte of data and ends in
  // the buffer with no backslash, the byte after its terminator at hand:
  // true when the line at pos_ is one, found through the byte classes of
  // the buffer.
  bool scanLine(span& line);
  // Passes over the comment line at pos_ the same way: true when its
  // terminator lies in the buffer.
  bool skipScannedComment();

  ByteSource& source_;
  ByteBuffer buffer_;
  size_t pos_ = 0;
  size_t request_;      // the size of the next read
  bool asked_ = false;  // whether the source has been read from yet
  bool ended_ = false;  // the source has said it has nothing more
  // The classes of the 64 bytes of the buffer from scanAt_ (none when
  // kNoScan), kept from one line to the next, so that each byte of the
  // common lines is looked at once; the bytes they stand for stay as they
  // are until the next fill.
  static constexpr size_t kNoScan = SIZE_MAX;
  size_t scanAt_ = kNoScan;
  ByteClasses scan_{};
};

}  // namespace launcher::properties
