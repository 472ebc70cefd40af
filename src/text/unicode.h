// SPDX-License-Identifier: Apache-2.0
// UTF-8 helpers: rune decoding, Unicode white-space trimming, the printable
// test of quoted text and the lower-casing used to match command words.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

struct DecodedRune {
  char32_t rune = 0;
  size_t size = 0;  // 0 when the bytes do not start a valid UTF-8 sequence
};

// Decodes the first UTF-8 sequence of `s` (shortest form, no surrogates).
DecodedRune DecodeRune(std::string_view s);

// True for the characters with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t cp);

// True for the letters, marks, numbers, punctuation and symbols of
// Unicode 15.0 and the ASCII space; false for every other code point
// (controls, format characters, other spaces, private use, unassigned).
bool IsPrintable(char32_t cp);

// Removes leading and trailing Unicode white space; bytes that are not valid
// UTF-8 count as non-space.
std::string TrimUnicodeSpace(std::string_view s);

// The Unicode simple lower-case mapping of `s` as far as it can turn text
// into ASCII: ASCII letters, U+0130 (to "i") and U+212A KELVIN SIGN (to
// "k"). Every other character is kept, so comparing the result with an
// ASCII word gives the same answer as a full simple lower-casing would.
std::string LowerForMatch(std::string_view s);

}  // namespace launcher
