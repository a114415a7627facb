/*
 * Converts rows of 3- and 4-byte pixels between channel orders, counts repeated pixels, and turns
 * packed indices into bytes or samples. Each channel conversion lets an SSSE3 helper do as many
 * pixels as it can; the helper returns that count and the plain loop carries on from there, or
 * does the whole row when SSSE3 is absent. Samples of indices come from SampleTable, whose build
 * must fill the table before expand looks input bytes up in it.
 */
#include "pixels.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RASCONV_X86 1
#endif

namespace rasconv {

namespace {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

#if RASCONV_X86
// The SSSE3 functions are compiled for that instruction set whatever the build targets, so each
// call to them has to stand behind this check.
bool haveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

// One 16-byte shuffle per step. Every loop reads and writes whole 16-byte
// vectors only while both stay inside the row; a byte loop does the rest.
#define RASCONV_SSSE3 __attribute__((target("ssse3")))

// A step swaps five pixels (15 bytes) but loads and stores 16, so it needs a sixth pixel in the
// row. Mask entry 15 copies that pixel's first byte unchanged; the next step or the caller's loop
// then converts it. With n = 16 the steps start at 0, 5 and 10, and 15 is returned.
RASCONV_SSSE3 size_t swap3Ssse3(const uint8_t* in, uint8_t* out, size_t n) {
  const __m128i mask = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  size_t x = 0;
  for (; x + 6 <= n; x += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(v, mask));
  }
  return x;
}

// kind 0: p3 p2 p1, 1: p1 p2 p3, 2: p2 p1 p0.
RASCONV_SSSE3 size_t drop4Ssse3(const uint8_t* in, uint8_t* out, size_t n, int kind) {
  const __m128i mask = kind == 0   ? _mm_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -1, -1, -1, -1)
                       : kind == 1 ? _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1)
                                   : _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t x = 0;
  // Four pixels shrink to 12 bytes, yet the store is 16 wide: it ends at 3 * x + 16, which x + 6
  // <= n keeps within 3 * n. The four surplus bytes are zeros that later pixels overwrite.
  for (; x + 6 <= n; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(v, mask));
  }
  return x;
}

RASCONV_SSSE3 size_t shuffle4Ssse3(const uint8_t* in, uint8_t* out, size_t n, bool reversed) {
  const __m128i mask = reversed ? _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                                : _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_shuffle_epi8(v, mask));
  }
  return x;
}

// reversed: p0 p1 p2 -> 255 p2 p1 p0, else p0 p1 p2 255.
RASCONV_SSSE3 size_t expand3Ssse3(const uint8_t* in, uint8_t* out, size_t n, bool reversed) {
  const __m128i mask = reversed ? _mm_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
                                : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  // The shuffle leaves 0 where the mask has -1 and the OR makes it 255. x86 is little-endian, so
  // 0xFF lands in a pixel's first byte and 0xFF000000 in its last.
  const __m128i pad = reversed ? _mm_set1_epi32(0xFF) : _mm_set1_epi32(int(0xFF000000u));
  size_t x = 0;
  for (; x + 6 <= n; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, mask), pad));
  }
  return x;
}
#endif

}  // namespace

void swap3(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = swap3Ssse3(in, out, n);
#endif
  for (; x < n; ++x) {
    // All three bytes are read before one is written, so in may equal out. The vector steps allow
    // that too, as they leave the first byte of the next pixel as it was.
    const uint8_t a = in[3 * x], b = in[3 * x + 1], c = in[3 * x + 2];
    out[3 * x] = c;
    out[3 * x + 1] = b;
    out[3 * x + 2] = a;
  }
}

void drop4Reversed(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = drop4Ssse3(in, out, n, 0);
#endif
  for (; x < n; ++x) {
    out[3 * x] = in[4 * x + 3];
    out[3 * x + 1] = in[4 * x + 2];
    out[3 * x + 2] = in[4 * x + 1];
  }
}

void drop4First(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = drop4Ssse3(in, out, n, 1);
#endif
  for (; x < n; ++x) {
    out[3 * x] = in[4 * x + 1];
    out[3 * x + 1] = in[4 * x + 2];
    out[3 * x + 2] = in[4 * x + 3];
  }
}

void drop4Last(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = drop4Ssse3(in, out, n, 2);
#endif
  for (; x < n; ++x) {
    out[3 * x] = in[4 * x + 2];
    out[3 * x + 1] = in[4 * x + 1];
    out[3 * x + 2] = in[4 * x];
  }
}

void reverse4(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = shuffle4Ssse3(in, out, n, true);
#endif
  for (; x < n; ++x) store32(out + 4 * x, __builtin_bswap32(load32(in + 4 * x)));
}

void rotate4(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = shuffle4Ssse3(in, out, n, false);
#endif
  // in and out must be separate rows: the last assignment reads in[4 * x] after out[4 * x] has
  // been written.
  for (; x < n; ++x) {
    out[4 * x] = in[4 * x + 1];
    out[4 * x + 1] = in[4 * x + 2];
    out[4 * x + 2] = in[4 * x + 3];
    out[4 * x + 3] = in[4 * x];
  }
}

void expand3Reversed(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = expand3Ssse3(in, out, n, true);
#endif
  for (; x < n; ++x) {
    out[4 * x] = 255;
    out[4 * x + 1] = in[3 * x + 2];
    out[4 * x + 2] = in[3 * x + 1];
    out[4 * x + 3] = in[3 * x];
  }
}

void widen3(const uint8_t* in, uint8_t* out, size_t n) {
  size_t x = 0;
#if RASCONV_X86
  if (haveSsse3()) x = expand3Ssse3(in, out, n, false);
#endif
  for (; x < n; ++x) {
    out[4 * x] = in[3 * x];
    out[4 * x + 1] = in[3 * x + 1];
    out[4 * x + 2] = in[3 * x + 2];
    out[4 * x + 3] = 255;
  }
}

size_t repeatsOf3(const uint8_t* p, size_t max) {
  size_t k = 0;
  // Bytes 3k to 3k+11 equal to bytes 3k+3 to 3k+14: pixels k+1 to k+4 repeat pixel k.
  while (k + 4 <= max) {
    uint64_t a, b;
    memcpy(&a, p + 3 * k, 8);
    memcpy(&b, p + 3 * k + 3, 8);
    // Comparing neighbours is enough because pixel k is already known to equal p. After a mismatch
    // the loop below finds the exact pixel; it also counts the last few before max: with max 6 and
    // all equal, k goes 4, 5, 6.
    if (a != b || load32(p + 3 * k + 8) != load32(p + 3 * k + 11)) break;
    k += 4;
  }
  while (k < max && p[3 * k + 3] == p[0] && p[3 * k + 4] == p[1] && p[3 * k + 5] == p[2]) ++k;
  return k;
}

void unpackIndices(const uint8_t* in, int bits, int32_t width, uint8_t* out) {
  if (bits == 8) {
    memcpy(out, in, size_t(width));
  } else if (bits == 4) {
    int32_t x = 0;
    for (; x + 1 < width; x += 2) {
      out[x] = in[x >> 1] >> 4;
      out[x + 1] = in[x >> 1] & 15;
    }
    if (x < width) out[x] = in[x >> 1] >> 4;
  } else {
    // Any bits value other than 8 and 4 is taken as 1 here.
    for (int32_t x = 0; x < width; ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
  }
}

void SampleTable::build(int bits, int sampleBytes, const uint8_t* entries) {
  bits_ = bits;
  sampleBytes_ = sampleBytes;
  const int perByte = 8 / bits;
  chunk_ = perByte * sampleBytes;
  const int mask = (1 << bits) - 1;
  for (int v = 0; v < 256; ++v) {
    uint8_t* t = table_ + v * 32;
    for (int k = 0; k < perByte; ++k) {
      // k = 0 takes the topmost bits. At 4 bits, v = 0xA3 gives shift 4 and index 10, then shift 0
      // and index 3.
      const int index = (v >> (8 - bits * (k + 1))) & mask;
      memcpy(t + k * sampleBytes, entries + index * sampleBytes, size_t(sampleBytes));
    }
  }
}

namespace {

// The bytes of in with stores of Store bytes (Chunk <= Store <= 2 Chunk: a
// store runs into the next chunk, which the next store writes over) while a
// whole chunk follows; the last two bytes with exactly the bytes their pixels
// need, so that nothing past the row is written.
template <int Chunk, int Store>
void expandWith(const uint8_t* table, const uint8_t* in, size_t inBytes, size_t lastBytes, uint8_t* out) {
  size_t i = 0;
  // Stopping two bytes before the end means chunk i + 1 is a full one, so the overrun of at most
  // one chunk stays inside the row.
  for (; i + 2 < inBytes; ++i, out += Chunk) memcpy(out, table + 32 * in[i], Store);
  if (i + 1 < inBytes) {
    memcpy(out, table + 32 * in[i], Chunk);
    out += Chunk;
  }
  memcpy(out, table + 32 * in[inBytes - 1], lastBytes);
}

}  // namespace

void SampleTable::expand(const uint8_t* in, int32_t width, uint8_t* out) const {
  if (width <= 0) return;
  const size_t pixels = size_t(width);
  const size_t perByte = size_t(8 / bits_);
  const size_t inBytes = (pixels + perByte - 1) / perByte;
  // The last byte may be partly filled: 11 pixels at 1 bit and 3 bytes each make inBytes 2 and
  // lastBytes (11 - 8) * 3 = 9.
  const size_t lastBytes = (pixels - (inBytes - 1) * perByte) * size_t(sampleBytes_);
  // chunk_ picks the instance so that the copy sizes are compile-time constants. Chunks of 3, 6
  // and 12 bytes store 4, 8 and 16; the default is 32, for 1-bit indices to 4-byte samples.
  switch (chunk_) {
    case 1:
      for (size_t i = 0; i < pixels; ++i) out[i] = table_[32 * in[i]];
      break;
    case 2: expandWith<2, 2>(table_, in, inBytes, lastBytes, out); break;
    case 3: expandWith<3, 4>(table_, in, inBytes, lastBytes, out); break;
    case 4: expandWith<4, 4>(table_, in, inBytes, lastBytes, out); break;
    case 6: expandWith<6, 8>(table_, in, inBytes, lastBytes, out); break;
    case 8: expandWith<8, 8>(table_, in, inBytes, lastBytes, out); break;
    case 12: expandWith<12, 16>(table_, in, inBytes, lastBytes, out); break;
    case 16: expandWith<16, 16>(table_, in, inBytes, lastBytes, out); break;
    case 24: expandWith<24, 24>(table_, in, inBytes, lastBytes, out); break;
    default: expandWith<32, 32>(table_, in, inBytes, lastBytes, out); break;
  }
}

}  // namespace rasconv
