// SPDX-License-Identifier: Apache-2.0
// The properties file reader, the line-list reader of the JVM options file
// and the -D property list.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "directory/file_system.h"
#include "error.h"
#include "properties/line_reader.h"
#include "text/property_map.h"

namespace launcher::properties {

// Decodes the escapes of `length` bytes at `offset` of `bytes`. The readers
// below decode in place instead; this stays an operation of its own because
// the reader's interface offers decoding alone, which the tests and the
// fuzzer check through it.
Result<std::string> loadConvert(const char* bytes, size_t offset, size_t length);

// Splits and decodes each logical line in the line reader's buffer as it
// comes and appends it to the map, which indexes them all at the end. A
// read error wins over a malformed escape, wherever each occurs; an error
// leaves no map.
Result<PropertyMap> Load(ByteSource& source);
// Open errors come back as the FileSystem gave them; the file is closed
// whatever happens after it opened.
Result<PropertyMap> LoadFile(const FileSystem& fs, const std::string& path);
// The same for a caller that reads only the named keys: every line is read,
// split and decoded as LoadFile does, with the same errors, but the map
// keeps only the entries of those keys, so that a large file costs no
// memory beyond the reader's buffer.
Result<PropertyMap> LoadFileKeys(const FileSystem& fs, const std::string& path,
                                 std::initializer_list<std::string_view> keys);
// The logical lines of the JVM options file, with no key split and no
// escape decoding.
Result<StringList> LoadLines(const FileSystem& fs, const std::string& path);
// Turns the -D values into a property map, refusing the keys the launcher sets.
Result<PropertyMap> Parse(const StringList& list);

}  // namespace launcher::properties
