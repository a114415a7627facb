// The module's vector loops: copies and fills of rows and runs, and the scans
// of the run-length encoder. One implementation each, for SSE2 (x86-64, and
// the 32-bit DLL built with -msse2); docs/variants.md maps them. Declared in
// a header so that the differential fuzzer (fuzz/ras_variant_fuzzer.cpp) runs
// the very code the module inlines, against plain loops.
#ifndef RAS_SCAN_H
#define RAS_SCAN_H

// Every loop of the module is written once, for SSE2: x86-64 has it always,
// and the 32-bit DLL is built with -msse2.
#if !defined(__SSE2__)
#error "the module needs SSE2: build for x86-64, or for 32-bit x86 with -msse2"
#endif
#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ras_core.h"

namespace ras {

// Copies and fills of rows and runs in vector stores. The library routines
// use string instructions for these sizes, which some processors run several
// times slower when destination and source lie a few bytes apart modulo 4096
// (as the read buffer and the row buffer do when allocated one after the
// other), and which start slowly for the short runs of the code.

// n below 16, no byte written beyond n.
inline void copySmall(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

inline void copyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n < 16) {
    copySmall(dst, src, n);
    return;
  }
  size_t k = 0;
  for (; k + 64 <= n; k += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 48), d);
  }
  for (; k + 16 <= n; k += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
  if (k < n)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16)));
}

inline void fillBytes(uint8_t* dst, uint8_t value, size_t n) {
  if (n >= 16) {
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    size_t k = 0;
    for (; k + 16 <= n; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), v);
    if (k < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), v);
  } else if (n >= 8) {
    const uint64_t v = 0x0101010101010101ull * value;
    memcpy(dst, &v, 8);
    memcpy(dst + n - 8, &v, 8);
  } else if (n >= 4) {
    const uint32_t v = 0x01010101u * value;
    memcpy(dst, &v, 4);
    memcpy(dst + n - 4, &v, 4);
  } else if (n > 0) {
    dst[0] = value;
    dst[n / 2] = value;
    dst[n - 1] = value;
  }
}

// Scans for the encoder: vectors at a time, a byte at a time only near the
// end of the input.

// Index of the lowest set bit of a nonzero mask, counted in halves so that
// 32-bit builds need no helper routine. The half is chosen by masks, not a
// branch: the walk takes one bit per run, and which half holds it changes
// from run to run.
inline size_t lowestBit(uint64_t v) {
  const uint32_t low = static_cast<uint32_t>(v);
  const uint32_t inHigh = 0u - static_cast<uint32_t>(low == 0);  // all ones when the bit is in the high half
  const uint32_t half = low | (static_cast<uint32_t>(v >> 32) & inHigh);
  return static_cast<size_t>(__builtin_ctz(half)) + (inHigh & 32);
}

// Whether the 64 bytes at p all equal the byte of pattern.
inline bool allEqual(const uint8_t* p, __m128i pattern) {
  const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), pattern);
  const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), pattern);
  const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), pattern);
  const __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), pattern);
  return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d))) == 0xFFFF;
}

// Index of the first byte from i on that differs from value.
inline size_t firstDifferent(const uint8_t* source, size_t i, size_t length, uint8_t value) {
  const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
  auto equalAt = [&](size_t k) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k)), pattern);
  };
  // Most runs end within their first 16 bytes or run long; test 64 at a time
  // then, and find the byte 16 at a time.
  if (i + 16 <= length) {
    const uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(equalAt(i)));
    if (equal != 0xFFFFu) return i + static_cast<size_t>(__builtin_ctz(~equal));
    i += 16;
  }
  while (i + 64 <= length && allEqual(source + i, pattern)) i += 64;
  while (i + 16 <= length) {
    const uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(equalAt(i)));
    if (equal != 0xFFFFu) return i + static_cast<size_t>(__builtin_ctz(~equal));
    i += 16;
  }
  while (i < length && source[i] == value) ++i;
  return i;
}

// Whether a code starts at i of the length bytes: an escape byte, three equal
// bytes, or a pair that ends the input. Every other byte is a literal.
inline bool codeStarts(const uint8_t* source, size_t i, size_t length) {
  const uint8_t v = source[i];
  if (v == kEscape) return true;
  if (i + 2 < length) return source[i + 1] == v && source[i + 2] == v;
  return i + 2 == length && source[i + 1] == v;
}

// Bit k set where a code starts at i + k by the bytes alone (an escape byte,
// or three equal bytes), for 16 starts at once; 18 bytes readable from i. The
// 16 bytes from i are left in bytes, for a copy that goes with the scan.
inline uint32_t codeStartBits(const uint8_t* source, size_t i, __m128i& bytes) {
  const __m128i escape = _mm_set1_epi8(static_cast<char>(kEscape));
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 1));
  const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 2));
  const __m128i triple = _mm_and_si128(_mm_cmpeq_epi8(x, y), _mm_cmpeq_epi8(y, z));
  bytes = x;
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(triple, _mm_cmpeq_epi8(x, escape))));
}

// Bit k set where source[p + k] differs from the byte before it; p >= 1 and
// 64 bytes readable from p.
inline uint64_t runStarts(const uint8_t* source, size_t p) {
  uint64_t same = 0;
  for (int q = 0; q < 64; q += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + p + q));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + p + q - 1));
    same |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, before)))) << q;
  }
  return ~same;
}

inline void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace ras

#endif  // RAS_SCAN_H
