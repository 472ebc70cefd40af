// The properties file reader, the line-list reader of the JVM options file
// and the -D property list.
#pragma once

#include <string>
#include <vector>

#include "directory/file_system.h"
#include "error.h"
#include "text/byte_buffer.h"
#include "text/property_map.h"

namespace launcher::properties {

// Cuts a byte source into logical lines: comments and blank lines skipped,
// leading white space dropped, backslash continuations joined. Everything
// it reads stays in one buffer, where each logical line is joined in place;
// a source that knows its size is read with one request. It never closes
// the source.
class lineReader {
 public:
  // Where a logical line lies in the reader's buffer.
  struct span {
    size_t at = 0;
    size_t length = 0;
    bool backslash = false;  // false when the line surely holds none
  };

  explicit lineReader(ByteSource& source);
  // Reads into `buffer`, after what it holds already, instead of a buffer
  // of its own.
  lineReader(ByteSource& source, ByteBuffer& buffer);
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // The next logical line, or ErrEOF() when there is none.
  Result<std::string> readLine();
  // Every remaining logical line in input order; an empty list at end of input.
  Result<StringList> readLines();
  // The next logical line as a place in the buffer, whose bytes the caller
  // may rewrite; ErrEOF() when there is none.
  Result<span> nextLine();
  // Reads the rest of the source without looking at it: the read error
  // that comes on the way, if any.
  Error drain();

 private:
  // Reads more once the buffer is used up. False at end of input; a read
  // error is returned as such.
  Result<bool> fill();
  // Drops the rest of a comment line, its terminator included; ErrEOF() when
  // the input ends inside it.
  Error skipComment();

  ByteSource& source_;
  ByteBuffer own_;
  ByteBuffer& buffer_;
  size_t pos_ = 0;
  bool asked_ = false;   // whether the source has been read from yet
  bool ended_ = false;   // the source has said it has nothing more
  size_t expected_ = 0;  // the source's own size hint, 0 for none
  size_t received_ = 0;
};

// Decodes the escapes of `length` bytes at `offset` of `bytes`.
Result<std::string> loadConvert(const char* bytes, size_t offset, size_t length);

// Splits and decodes each logical line in place as it comes and indexes it
// in the map, which keeps the buffer as its text. A read error wins over a
// malformed escape, wherever each occurs; an error leaves no map.
Result<PropertyMap> Load(ByteSource& source);
// Open errors come back as the FileSystem gave them; the file is closed
// whatever happens after it opened.
Result<PropertyMap> LoadFile(const FileSystem& fs, const std::string& path);
// The logical lines of the JVM options file, with no key split and no
// escape decoding.
Result<StringList> LoadLines(const FileSystem& fs, const std::string& path);
// Turns the -D values into a property map, refusing the keys the launcher sets.
Result<PropertyMap> Parse(const StringList& list);

}  // namespace launcher::properties
