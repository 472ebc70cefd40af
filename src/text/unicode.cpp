// SPDX-License-Identifier: Apache-2.0
#include "text/unicode.h"

#include <algorithm>
#include <iterator>

namespace launcher {

namespace {

#include "text/printable_table.inc"

}  // namespace

bool IsPrintable(char32_t cp) {
  // The first range that ends at or after cp holds it, if any does.
  auto range = std::lower_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), cp,
                                [](const char32_t(&r)[2], char32_t c) { return r[1] < c; });
  // The search compares upper ends only, so a code point in a gap lands on the next range; the
  // lower end must be checked too. The table has to stay sorted.
  return range != std::end(kPrintableRanges) && (*range)[0] <= cp;
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them may lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < need) return {};
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 gives 0, below 0x800. The upper bound is still needed
  // after F4: F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, need};
}

bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Size of the white-space character that ends `s`, or 0.
size_t trailingSpaceSize(std::string_view s) {
  // Tries the shortest suffix first. For E3 80 80 (U+3000), sizes 1 and 2 start on a continuation
  // byte and fail; size 3 decodes.
  for (size_t size = 1; size <= 4 && size <= s.size(); ++size) {
    DecodedRune r = DecodeRune(s.substr(s.size() - size));
    // The rune must fill the whole suffix: in "␠" followed by a stray 80, size 2 decodes only the
    // space, so nothing is trimmed.
    if (r.size == size) return IsUnicodeSpace(r.rune) ? size : 0;
  }
  return 0;
}

}  // namespace

std::string TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.size == 0 || !IsUnicodeSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    size_t size = trailingSpaceSize(s);
    if (size == 0) break;
    s.remove_suffix(size);
  }
  return std::string(s);
}

std::string LowerForMatch(std::string_view s) {
  std::string out;
  // Enough for any input, as no mapping grows: U+0130 shrinks from two bytes to one, U+212A from
  // three.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    // An undecodable byte is copied alone, so the loop always advances.
    size_t size = r.size == 0 ? 1 : r.size;
    if (r.size == 1 && r.rune >= 'A' && r.rune <= 'Z') {
      out += static_cast<char>(r.rune - 'A' + 'a');
    } else if (r.size > 0 && r.rune == 0x130) {
      out += 'i';
    } else if (r.size > 0 && r.rune == 0x212A) {
      out += 'k';
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

}  // namespace launcher
