// SPDX-License-Identifier: Apache-2.0
// Finding bytes of a small set in a run of text 16 or 64 bytes at a time,
// the inner loop of the line reader and of the key split. The same code
// serves every processor; only the step that compares 16 bytes differs by
// what the compiler targets: on x86-64 it is SSE2 (which every x86-64
// has), one instruction for each byte of the set; on arm64, ppc64le and
// riscv64 it is portable code that compares 8 bytes at a time in a 64-bit
// word, which gives the same bits whatever the byte order of the machine.
//
// Measured by tests/bench/properties_bench.cpp (BM_Load, BM_LoadFile,
// BM_LoadFileKeys and BM_ReadLines) and by the properties figures of the
// project's process benchmark: a line of a configuration file takes a
// dozen or so of these steps, where a byte loop or two memchr calls per
// line cost several times more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace launcher::properties {

#if !defined(__SSE2__)
inline constexpr uint64_t kEveryByte = 0x0101010101010101u;

// The high bit of each byte of `word` that is zero, and no other bit: the
// sum sets the high bit of every byte whose low seven bits are not all
// zero, without a carry out of any byte.
inline uint64_t zeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fu;
  return ~(((word & kLow7) + kLow7) | word) & ~kLow7;
}
#endif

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
  for (unsigned half = 0; half < 2; ++half) {
    uint64_t word;
    std::memcpy(&word, p + 8 * half, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    uint64_t found = 0;
    ((found |= zeroBytes(word ^ (kEveryByte * static_cast<unsigned char>(bytes)))), ...);
    // The high bit of byte i goes to bit i: each byte of the multiplier
    // moves one of them to the top byte, and no two sums meet.
    hits |= static_cast<unsigned>(((found >> 7) * 0x0102040810204080u) >> 56) << (8 * half);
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

// What the line reader needs to know of 64 bytes of text: bit i of each
// mask stands for byte i.
struct ByteClasses {
  uint64_t terminators;  // CR and LF
  uint64_t backslashes;
  uint64_t keyStops;  // what may end a key: separators, white space, backslashes
};

// The classes of the 64 bytes at `p`, in one pass over them.
inline ByteClasses Classify64(const char* p) {
  ByteClasses classes{0, 0, 0};
  for (unsigned i = 0; i < 64; i += 16) {
    uint64_t backslashes = Matches16<'\\'>(p + i);
    classes.terminators |= uint64_t{Matches16<'\n', '\r'>(p + i)} << i;
    classes.backslashes |= backslashes << i;
    classes.keyStops |= (uint64_t{Matches16<'=', ':', ' ', '\t', '\f'>(p + i)} | backslashes) << i;
  }
  return classes;
}

// The position of the first of `bytes` in [from, to), or `to`, for text
// that has 16 readable bytes after `to`: a step of 16 bytes for every 16
// of the run, the last one included.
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
