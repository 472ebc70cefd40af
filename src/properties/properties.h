// The properties file reader, the line-list reader of the JVM options file
// and the -D property list.
#pragma once

#include <string>
#include <vector>

#include "directory/file_system.h"
#include "error.h"

namespace launcher::properties {

// Cuts a byte source into logical lines: comments and blank lines skipped,
// leading white space dropped, backslash continuations joined. It reads the
// source in blocks and never closes it.
class lineReader {
 public:
  explicit lineReader(ByteSource& source);
  // The next logical line, or ErrEOF() when there is none.
  Result<std::string> readLine();
  // Every remaining logical line in input order; an empty list at end of input.
  Result<StringList> readLines();
  // Like readLines, but appends the lines to `bytes` one after the other and
  // records the offset where each one ends: one buffer instead of a string
  // per line for callers that only look at the lines once.
  Error readLinesInto(std::string& bytes, std::vector<size_t>& ends);

 private:
  // Collects the next logical line in line_ and returns its length, which
  // leaves out a continuation backslash that end of input left unpaired;
  // ErrEOF() when there is no further line.
  Result<size_t> nextLine();
  // Reads the next block once the current one is used up. False at end of
  // input; a read error is returned as such.
  Result<bool> fill();
  // Drops the rest of a comment line, its terminator included; ErrEOF() when
  // the input ends inside it.
  Error skipComment();

  ByteSource& source_;
  std::vector<char> buffer_;
  size_t valid_ = 0;
  size_t pos_ = 0;
  std::string line_;
};

// Decodes the escapes of `length` bytes at `offset` of `bytes`.
Result<std::string> loadConvert(const char* bytes, size_t offset, size_t length);

// Reads every logical line before splitting any, so that a read error wins
// over a malformed escape; an error leaves no map.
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
