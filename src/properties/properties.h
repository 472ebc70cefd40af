// The properties file reader, the line-list reader of the JVM options file
// and the -D property list.
#pragma once

#include <string>
#include <vector>

#include "directory/file_system.h"
#include "error.h"

namespace launcher::properties {

// Cuts a byte source into logical lines: comments and blank lines skipped,
// leading white space dropped, backslash continuations joined.
class lineReader {
 public:
  explicit lineReader(ByteSource& source);
  // The next logical line, or ErrEOF() when there is none.
  Result<std::string> readLine();
  Result<StringList> readLines();

 private:
  ByteSource& source_;
  std::vector<char> buffer_;
  size_t valid_ = 0;
  size_t pos_ = 0;
  std::string line_;
};

// Decodes the escapes of `length` bytes at `offset` of `bytes`.
Result<std::string> loadConvert(const char* bytes, size_t offset, size_t length);

Result<PropertyMap> Load(ByteSource& source);
Result<PropertyMap> LoadFile(const FileSystem& fs, const std::string& path);
Result<StringList> LoadLines(const FileSystem& fs, const std::string& path);
// Turns the -D values into a property map, refusing the keys the launcher sets.
Result<PropertyMap> Parse(const StringList& list);

}  // namespace launcher::properties
