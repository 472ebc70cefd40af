// SPDX-License-Identifier: Apache-2.0
// Finding bytes of a small set in a run of text 16 bytes at a time, the
// inner loop of the line reader and of the key split. Where SSE2 is there
// (every x86-64) it compares 16 bytes in one instruction; elsewhere a plain
// loop gives the same bits, whatever the byte order of the machine.
//
// Measured by tests/bench/properties_bench.cpp (BM_Load, BM_LoadFile and
// BM_ReadLines) and by the properties figure of the project's process
// benchmark: a line of a configuration file takes a dozen or so of these
// steps, where a byte loop or two memchr calls per line cost several times
// more.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace launcher::properties {

// Bit i is set when byte i of the 16 at `p` is one of `bytes`.
template <char... bytes>
unsigned Matches16(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_setzero_si128();
  ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
#else
  unsigned hits = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (((p[i] == bytes) || ...)) hits |= 1u << i;
  }
  return hits;
#endif
}

// The same for the 64 bytes at `p`.
template <char... bytes>
uint64_t Matches64(const char* p) {
  return uint64_t{Matches16<bytes...>(p)} | (uint64_t{Matches16<bytes...>(p + 16)} << 16) |
         (uint64_t{Matches16<bytes...>(p + 32)} << 32) |
         (uint64_t{Matches16<bytes...>(p + 48)} << 48);
}

template <char... bytes>
bool IsOneOf(char b) {
  return ((b == bytes) || ...);
}

// The position of the first of `bytes` in [from, to), or `to`.
template <char... bytes>
size_t FirstOf(const char* text, size_t from, size_t to) {
  size_t i = from;
  for (; i + 16 <= to; i += 16) {
    unsigned hits = Matches16<bytes...>(text + i);
    if (hits != 0) return i + static_cast<unsigned>(__builtin_ctz(hits));
  }
  for (; i < to; ++i) {
    if (IsOneOf<bytes...>(text[i])) return i;
  }
  return to;
}

// The same for text that has 16 readable bytes after `to`, a step of 16
// bytes for every 16 of the run, the last one included.
template <char... bytes>
size_t FirstOfPadded(const char* text, size_t from, size_t to) {
  for (size_t i = from; i < to; i += 16) {
    unsigned hits = Matches16<bytes...>(text + i);
    if (hits != 0) {
      size_t at = i + static_cast<unsigned>(__builtin_ctz(hits));
      return at < to ? at : to;
    }
  }
  return to;
}

}  // namespace launcher::properties
