// Sun Raster filter module.
//
// What it holds: the four exports (fltInfo describes a file, fltLoad decodes
// one into the host's bitmap row by row, fltSave encodes a host bitmap, and
// KOVRA_Load hands the kernel the module's address), the library entry point,
// the color-map and row rules, and the run-length code in both directions.
//
// What it never does: keep state between calls, write any static data, take a
// lock, start a thread, allocate other than through the kernel, convert pixels,
// or touch a host field that the host contract does not list. Every file it
// opens is closed and every block it takes is released on every exit.
//
// Sizes are worked out in 64 bits and narrowed only after a check; every copy
// and fill is bounded by the room left in its destination.

#include <string.h>

#include "ras_core.h"
#include "ras_host.h"
#include "ras_scan.h"

namespace {

// Names this source file in every kvAllocate and kvRelease.
constexpr KvChar kTag[] = u"api/filters/ras/common/ras";

#define RAS_ALLOCATE(count, size) kvAllocate((count), (size), __LINE__, kTag)
#define RAS_RELEASE(block) kvRelease((block), __LINE__, kTag)

// Callers built by other compilers enter the exports with a stack aligned to
// 4 bytes only; the 32-bit DLL realigns it on entry, as its vector code may
// keep 16-byte values there.
#if defined(_WIN32) && defined(__i386__)
#define RAS_ENTRY __attribute__((force_align_arg_pointer))
#else
#define RAS_ENTRY
#endif

constexpr uint8_t kSignature[4] = {0x59, 0xA6, 0x6A, 0x95};
constexpr uint32_t kSaveBufferSize = 32768;

template <typename T>
inline T minOf(T a, T b) {
  return a < b ? a : b;
}

// The row copies of the loader and the saver.
using ras::copyBytes;

bool depthHasRows(int32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}

const KvChar* compressionName(uint32_t type) {
  switch (type) {
    case ras::RT_BYTE_ENCODED: return u"Run Length";
    case ras::RT_FORMAT_TIFF: return u"Embedded TIFF";
    case ras::RT_FORMAT_IFF: return u"Embedded IFF";
    default: return u"None";
  }
}

}  // namespace

// ====================================================================== cores

namespace ras {

int64_t rowLength(int64_t width, int32_t depth) {
  switch (depth) {
    case 1: return (width + 7) / 8;
    case 4: return (width + 1) / 2;
    case 8: return width;
    case 24: return 3 * width;
    case 32: return 4 * width;
    default: return -1;
  }
}

namespace {

// Literal stretches shorter than this go a byte at a time: where escapes come
// close together, a scan for the next one costs more than it finds.
constexpr size_t kDenseLiterals = 8;

// Copies literal bytes from in + i to out + pos up to the next escape byte,
// the end of the span or the end of the room.
inline void copyLiterals(const uint8_t* in, size_t& i, size_t inLength, uint8_t* out, size_t& pos,
                         size_t capacity) {
  // Found and copied 64, then 16 bytes at a time. Whole vectors are stored
  // and the position moves to the escape byte: the bytes stored past it are
  // written over by the codes that follow, and the stores cost no branch.
  const __m128i escape = _mm_set1_epi8(static_cast<char>(kEscape));
  size_t a = i;
  size_t p = pos;
  while (inLength - a >= 64 && capacity - p >= 64) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a + 16));
    const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a + 32));
    const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), x0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p + 16), x1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p + 32), x2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p + 48), x3);
    // In two 32-bit halves, so that 32-bit builds need no helper routine.
    const uint32_t low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x0, escape))) |
                         static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x1, escape))) << 16;
    const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x2, escape))) |
                          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x3, escape))) << 16;
    if ((low | high) != 0) {
      const size_t span =
          low != 0 ? static_cast<size_t>(__builtin_ctz(low)) : 32 + static_cast<size_t>(__builtin_ctz(high));
      i = a + span;
      pos = p + span;
      return;
    }
    a += 64;
    p += 64;
  }
  while (inLength - a >= 16 && capacity - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), x);
    const uint32_t hit = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, escape)));
    if (hit != 0) {
      const size_t span = static_cast<size_t>(__builtin_ctz(hit));
      i = a + span;
      pos = p + span;
      return;
    }
    a += 16;
    p += 16;
  }
  while (a < inLength && p < capacity && in[a] != kEscape) out[p++] = in[a++];
  i = a;
  pos = p;
}

// A run of 2 to 256 bytes where room for 256 is left: 2, 8 or 16 stores of
// 16 bytes by the run's length, so that lengths that change from run to run
// cost few mispredicted branches. The bytes stored past the run are written
// over by the codes that follow.
inline void fillRun(uint8_t* dst, uint8_t value, size_t n) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  auto store = [&](int k) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), v); };
  // Written out: the counts are fixed, the stores need no loop.
  store(0), store(1);
  if (n <= 32) return;
  store(2), store(3), store(4), store(5), store(6), store(7);
  if (n <= 128) return;
  store(8), store(9), store(10), store(11), store(12), store(13), store(14), store(15);
}

// Writes a run of n bytes of value at pos; what does not fit is held as the
// run's rest. Returns the new output position.
inline size_t writeRun(RleExpander& state, uint8_t* out, size_t pos, size_t capacity, size_t n,
                       uint8_t value) {
  const size_t room = capacity - pos;
  if (n <= room) {
    fillBytes(out + pos, value, n);
    return pos + n;
  }
  fillBytes(out + pos, value, room);
  state.held = RleExpander::Held::RunRest;
  state.value = value;
  state.rest = static_cast<uint16_t>(n - room);
  return capacity;
}

}  // namespace

size_t expandSpan(RleExpander& state, const uint8_t* in, size_t inLength, uint8_t* out, size_t capacity,
                  size_t& outPosition) {
  using Held = RleExpander::Held;
  size_t pos = outPosition;
  size_t i = 0;
  // The rest of a run that did not fit comes before any stream byte.
  if (state.held == Held::RunRest) {
    const size_t fill = minOf<size_t>(state.rest, capacity - pos);
    fillBytes(out + pos, state.value, fill);
    pos += fill;
    state.rest = static_cast<uint16_t>(state.rest - fill);
    if (state.rest != 0) {
      outPosition = pos;
      return 0;
    }
    state.held = Held::Nothing;
  }
  // A code is begun only while there is room, so a held code has room for at
  // least its first byte.
  if (state.held == Held::Escape && i < inLength && pos < capacity) {
    const uint8_t count = in[i++];
    if (count == 0) {
      out[pos++] = kEscape;
      state.held = Held::Nothing;
    } else {
      state.count = count;
      state.held = Held::Count;
    }
  }
  if (state.held == Held::Count && i < inLength && pos < capacity) {
    state.held = Held::Nothing;
    pos = writeRun(state, out, pos, capacity, size_t{state.count} + 1, in[i++]);
  }
  if (state.held != Held::Nothing) {
    outPosition = pos;
    return i;
  }
  // While three stream bytes and room for the longest run are left, a code
  // needs no bound test.
  const size_t inSafe = inLength > 2 ? inLength - 2 : 0;        // i below: in[i + 2] is there
  const size_t outSafe = capacity >= 256 ? capacity - 255 : 0;  // pos below: room for 256

  size_t literals = 0;  // literal bytes since the last code
  while (i < inLength && pos < capacity) {
    while (i < inSafe && pos < outSafe) {
      const uint8_t c = in[i];
      if (c != kEscape) {
        if (literals < kDenseLiterals) {
          out[pos++] = c;
          ++i;
          ++literals;
        } else {
          literals = 0;
          copyLiterals(in, i, inLength, out, pos, capacity);
        }
        continue;
      }
      const size_t count = in[i + 1];
      if (count != 0) {
        fillRun(out + pos, in[i + 2], count + 1);
        pos += count + 1;
        i += 3;
        literals = 0;
        continue;
      }
      // An escaped 0x80, in escape-dense stretches most often followed by a
      // literal byte: both at once.
      const uint8_t next = in[i + 2];
      out[pos] = kEscape;
      if (next != kEscape) {
        out[pos + 1] = next;
        pos += 2;
        i += 3;
        literals = 1;
      } else {
        pos += 1;
        i += 2;
        literals = 0;
      }
    }
    if (i == inLength || pos == capacity) break;
    // Near the end of the span or of the room: one code at a time.
    const uint8_t c = in[i];
    if (c != kEscape) {
      out[pos++] = c;
      ++i;
      continue;
    }
    if (inLength - i < 2) {
      state.held = Held::Escape;
      i += 1;
      break;
    }
    const uint8_t count = in[i + 1];
    if (count == 0) {
      out[pos++] = kEscape;
      i += 2;
      continue;
    }
    if (inLength - i < 3) {
      state.count = count;
      state.held = Held::Count;
      i += 2;
      break;
    }
    pos = writeRun(state, out, pos, capacity, size_t{count} + 1, in[i + 2]);
    i += 3;
  }
  outPosition = pos;
  return i;
}

namespace {

constexpr size_t kNoRoom = ~size_t{0};

// Appends the codes of one run of value v and length n at pos; returns the
// position after them, or kNoRoom when the room left is too small (nothing
// written then). Positions go by value: the output bytes could alias a reference.
size_t putRun(uint8_t* out, size_t pos, size_t capacity, uint8_t v, size_t n, bool final) {
  if (n - 3 <= 253) {  // 3 to 256 bytes: one run code, the common case
    if (capacity - pos < 3) return kNoRoom;
    out[pos] = kEscape;
    out[pos + 1] = static_cast<uint8_t>(n - 1);
    out[pos + 2] = v;
    return pos + 3;
  }
  if (n == 1 || (n == 2 && v != kEscape && !final)) {
    const size_t need = v == kEscape ? 2 : n;
    if (capacity - pos < need) return kNoRoom;
    if (v == kEscape) {
      out[pos] = kEscape;
      out[pos + 1] = 0;
    } else {
      memset(out + pos, v, n);
    }
    return pos + need;
  }
  // Full codes of 256 bytes, then the remainder coded by its own size.
  const size_t full = (n - 1) / 256;
  const size_t rest = n - 256 * full;
  const size_t need = 3 * full + (rest == 1 ? (v == kEscape ? 2 : 1) : 3);
  if (capacity - pos < need) return kNoRoom;
  for (size_t k = 0; k < full; ++k) {
    out[pos++] = kEscape;
    out[pos++] = 0xFF;
    out[pos++] = v;
  }
  if (rest == 1) {
    out[pos++] = v;
    if (v == kEscape) out[pos++] = 0;
  } else {
    out[pos++] = kEscape;
    out[pos++] = static_cast<uint8_t>(rest - 1);
    out[pos++] = v;
  }
  return pos;
}

// Codes the runs from i, a run start, a few bytes at a time while they are
// short: where codes come a few bytes apart (an escape byte every other byte,
// say), finding each with the scans costs more than its bytes. Eight bytes of
// which none equals the next are eight literals, written without a branch.
// Stops at stop, or after 16 literal bytes without an escape, for the literal
// scan to go on. Leaves i at a run start; false when the room left is too small.
__attribute__((noinline)) bool encodeDense(const uint8_t* source, size_t& from, size_t stop, size_t length,
                                          uint8_t* destination,
                 size_t& at, size_t capacity) {
  constexpr size_t kPlainStretch = 16;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto anyZeroByte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  size_t i = from;
  size_t pos = at;
  size_t plain = 0;  // literal bytes in a row without an escape
  bool room = true;
  while (i < stop && plain < kPlainStretch) {
    const uint8_t v = source[i];
    if (i + 1 < length && source[i + 1] == v) {
      const size_t end = firstDifferent(source, i + 2, length, v);
      const size_t next = putRun(destination, pos, capacity, v, end - i, end == length);
      if (next == kNoRoom) {
        room = false;
        break;
      }
      plain = next - pos == 2 && v != kEscape ? plain + 2 : 0;
      pos = next;
      i = end;
      continue;
    }
    if (i + 8 <= stop && i + 9 <= length && capacity - pos >= 16) {
      uint64_t x, next;
      memcpy(&x, source + i, sizeof x);
      memcpy(&next, source + i + 1, sizeof next);
      if (!anyZeroByte(x ^ next)) {
        // Every byte differs from the one after it (and the first is a run
        // start): single bytes, each an escape pair or itself. Each goes out
        // as one 2-byte store, the byte and a 0; the 0 is taken back (written
        // over by the next store) when the byte is not an escape.
        plain = anyZeroByte(x ^ (kOnes * kEscape)) ? 0 : plain + 8;
        uint8_t* out = destination + pos;
        size_t n = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
          const uint16_t b = static_cast<uint8_t>(x >> (8 * k));
          memcpy(out + n, &b, sizeof b);
          n += 1 + (b == kEscape);
        }
        pos += n;
        i += 8;
        continue;
      }
    }
    if (v == kEscape) {
      if (capacity - pos < 2) {
        room = false;
        break;
      }
      destination[pos] = kEscape;
      destination[pos + 1] = 0;
      pos += 2;
      plain = 0;
    } else {
      if (capacity == pos) {
        room = false;
        break;
      }
      destination[pos++] = v;
      ++plain;
    }
    ++i;
  }
  from = i;
  at = pos;
  return room;
}

// A literal stretch shorter than this hands over to the dense stretches.
constexpr size_t kDenseStretch = 8;

// Copies the literal stretch from i (a literal) on to the next code start,
// found 16 bytes at a time and stored as it is found: whole vectors are
// stored and the position moves to the code start, the bytes past it written
// over by what follows. An escape byte standing alone after a stretch of
// kDenseStretch literals or more is coded here (80 00) and the next stretch
// taken on, as in noise, where escapes come about 256 bytes apart. Stops at a
// code of any other kind, after a shorter stretch, or at stop (at most
// length), with i there and stretch the length of the last stretch; false
// when the room left is too small.
bool copyStretches(const uint8_t* source, size_t& i, size_t stop, size_t length, uint8_t* destination,
                   size_t& at, size_t capacity, size_t& stretch) {
  size_t a = i;
  size_t p = at;
  size_t begin = a;  // where the stretch in hand began
  for (;;) {
    bool found = false;
    while (a + 16 <= stop && a + 18 <= length && capacity - p >= 16) {
      __m128i x;
      const uint32_t hit = codeStartBits(source, a, x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + p), x);
      if (hit != 0) {
        const size_t k = static_cast<size_t>(__builtin_ctz(hit));
        a += k;
        p += k;
        found = true;
        break;
      }
      a += 16;
      p += 16;
    }
    if (!found) {
      // The last bytes of the stretch, or too little room for whole vectors.
      while (a < stop && !codeStarts(source, a, length)) {
        if (p == capacity) {
          i = a;
          at = p;
          return false;
        }
        destination[p++] = source[a++];
      }
      break;
    }
    // A code starts at a, below stop, with a + 2 < length.
    if (a - begin < kDenseStretch || source[a] != kEscape || source[a + 1] == kEscape || capacity - p < 2) break;
    destination[p] = kEscape;
    destination[p + 1] = 0;
    p += 2;
    a += 1;
    begin = a;
  }
  stretch = a - begin;
  i = a;
  at = p;
  return true;
}

// When the room runs out, nothing of the partial encoding is left behind: the
// whole room reads as zeros and nothing counts as written.
int32_t refuseEncode(uint8_t* destination, size_t capacity, size_t* written) {
  if (capacity != 0) memset(destination, 0, capacity);
  *written = 0;
  return FLT_ERR_NO_MEMORY;
}

// Encodes from i, a run start, until i reaches stop (at most length); the
// rules look at the whole input of length bytes. A run that begins before
// stop is coded whole; a stretch of literals ends at stop. Leaves i at a run
// start; false when the room left is too small.
bool encodeSpans(const uint8_t* source, size_t& from, size_t stop, size_t length, uint8_t* destination,
                 size_t& at, size_t capacity) {
  // Kept in locals: the output bytes could alias the references.
  size_t i = from;
  size_t pos = at;
  bool room = true;
  while (i < stop) {
    // A run of three or more, or an escape byte, is coded at once; anything
    // else starts a stretch of literals, single bytes and pairs as they are.
    // The stretch ends at stop at the latest (a pair cut there is two
    // literals either way), so no byte past stop is looked at twice.
    if (!codeStarts(source, i, length)) {
      size_t j = i;
      size_t stretch = 0;
      if (!copyStretches(source, j, minOf(stop, length), length, destination, pos, capacity, stretch)) {
        i = j;
        room = false;
        break;
      }
      // Codes close together: go a byte at a time for a while.
      if (stretch < kDenseStretch && !encodeDense(source, j, stop, length, destination, pos, capacity)) {
        i = j;
        room = false;
        break;
      }
      i = j;
      continue;
    }
    const uint8_t v = source[i];
    const size_t end = firstDifferent(source, i + 1, length, v);
    const size_t next = putRun(destination, pos, capacity, v, end - i, end == length);
    if (next == kNoRoom) {
      room = false;
      break;
    }
    pos = next;
    i = end;
  }
  from = i;
  at = pos;
  return room;
}

}  // namespace

int32_t encodeRunLength(const uint8_t* source, uint8_t* destination, size_t* encodedCount, size_t length,
                        size_t capacity) {
  size_t pos = 0;
  size_t i = 0;
  *encodedCount = 0;
  if (length == 0) return FLT_OK;
  auto refuse = [&] { return refuseEncode(destination, capacity, encodedCount); };
  // Runs are closed one end at a time, from the bits of 64-byte blocks where
  // a byte differs from the one before it. The run being built starts at
  // start and holds value; the bytes from start to the block at p are value.
  size_t start = 0;
  uint32_t value = source[0];
  size_t p = 1 - 64;  // the first block starts at 1
  for (;;) {
    // Blocks all of value add to the run.
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
    p += 64;
    while (p + 64 <= length && allEqual(source + p, pattern)) {
      // Reading ahead keeps the memory busy through the branches of the runs.
      _mm_prefetch(reinterpret_cast<const char*>(source) + (p + 2048 < length ? p + 2048 : length - 1),
                   _MM_HINT_T0);
      p += 64;
    }
    if (p + 64 > length) break;
    uint64_t ends = runStarts(source, p);
    if ((ends & ends >> 1 & ends >> 2 & ends >> 3) != 0) {
      // Three single bytes in a row: likely noise. Close the run, then take
      // literal stretches for 4 KiB at least; each return here costs a block.
      const size_t end = p + lowestBit(ends);
      const size_t next = putRun(destination, pos, capacity, static_cast<uint8_t>(value), end - start, false);
      if (next == kNoRoom) return refuse();
      pos = next;
      i = end;
      if (!encodeSpans(source, i, length - p > 4096 ? p + 4096 : length, length, destination, pos, capacity))
        return refuse();
      if (i == length) {
        *encodedCount = pos;
        return FLT_OK;
      }
      start = i;
      value = source[i];
      p = i + 1 - 64;
      continue;
    }
    do {
      const size_t end = p + lowestBit(ends);
      size_t rest = end - start;
      const size_t full = (rest - 1) >> 8;
      // Runs of the escape value, and runs near the end of the room, take the
      // general routine.
      if ((value == kEscape) | (capacity - pos < 3 * full + 4)) {
        const size_t next = putRun(destination, pos, capacity, static_cast<uint8_t>(value), rest, false);
        if (next == kNoRoom) return refuse();
        pos = next;
      } else {
        if (full != 0) {
          for (size_t k = 0; k < full; ++k) {
            store32(destination + pos + 3 * k, kEscape | 0xFF00u | value << 16);
          }
          pos += 3 * full;
          rest -= full << 8;
        }
        // One run code, or the one or two bytes as they are; a rest of two
        // after full codes is coded by its size. Chosen by masks, not
        // branches: the run lengths would defeat the branch predictor.
        const size_t code = (2 - rest - (full != 0)) >> (8 * sizeof(size_t) - 1);
        const uint32_t literals = value * 0x010101u;
        const uint32_t run = kEscape | static_cast<uint32_t>(rest - 1) << 8 | value << 16;
        store32(destination + pos, literals ^ ((literals ^ run) & (0u - static_cast<uint32_t>(code))));
        pos += rest + ((3 - rest) & (0 - code));
      }
      start = end;
      value = source[end];
      ends &= ends - 1;
    } while (ends != 0);
  }
  // The run pending at the last block goes on to its end; the rest as spans.
  const size_t end = firstDifferent(source, p, length, static_cast<uint8_t>(value));
  const size_t next =
      putRun(destination, pos, capacity, static_cast<uint8_t>(value), end - start, end == length);
  if (next == kNoRoom) return refuse();
  pos = next;
  i = end;
  if (!encodeSpans(source, i, length, length, destination, pos, capacity)) return refuse();
  *encodedCount = pos;
  return FLT_OK;
}

namespace {

// Index of the first byte of the run that ends the length bytes of source,
// not before from.
size_t lastRunStart(const uint8_t* source, size_t from, size_t length) {
  const uint8_t v = source[length - 1];
  const uint64_t pattern = 0x0101010101010101ull * v;
  size_t k = length - 1;
  for (uint64_t word; k >= from + 8; k -= 8) {
    memcpy(&word, source + k - 8, sizeof word);
    if (word != pattern) break;
  }
  while (k > from && source[k - 1] == v) --k;
  return k;
}

}  // namespace

int32_t encodeMore(RleEncoder& state, const uint8_t* source, size_t length, uint8_t* destination,
                   size_t capacity) {
  if (length == 0) return FLT_OK;
  size_t i = 0;
  size_t pos = state.written;
  if (state.run > 0) {
    // The run in hand goes on into this piece, or ends in it.
    i = firstDifferent(source, 0, length, state.value);
    if (i == length) {
      state.run += length;
      return FLT_OK;
    }
    pos = putRun(destination, pos, capacity, state.value, state.run + i, false);
    if (pos == kNoRoom) return refuseEncode(destination, capacity, &state.written);
    state.written = pos;
  }
  // Every run but the last is whole here: code them, hold the last.
  const size_t last = lastRunStart(source, i, length);
  const bool room = encodeSpans(source, i, last, length, destination, pos, capacity);
  state.written = pos;
  if (!room) return refuseEncode(destination, capacity, &state.written);
  state.value = source[last];
  state.run = length - last;
  return FLT_OK;
}

int32_t encodeEnd(RleEncoder& state, uint8_t* destination, size_t* encodedCount, size_t capacity) {
  if (state.run > 0) {
    const size_t next = putRun(destination, state.written, capacity, state.value, state.run, true);
    if (next == kNoRoom) {
      *encodedCount = 0;
      return refuseEncode(destination, capacity, &state.written);
    }
    state.written = next;
    state.run = 0;
  }
  *encodedCount = state.written;
  return FLT_OK;
}

}  // namespace ras

// ====================================================================== frame

#if defined(_WIN32)
// The library entry point: every notification succeeds; there is nothing to set up.
extern "C" RAS_ENTRY int FLT_STDCALL rasDllEntry(void*, uint32_t, void*) { return 1; }
#endif

RAS_ENTRY int32_t FLT_STDCALL KOVRA_Load(void) { return kvOnModuleLoad(reinterpret_cast<void*>(&KOVRA_Load)); }

// ====================================================================== probe

RAS_ENTRY int32_t FLT_STDCALL fltInfo(FltInfoRequest* request) {
  // A request without a record to fill is as unusable as no request.
  if (!request || !request->fileInfo) return FLT_ERR_NULL_ARG;
  const KvFile file = request->file;
  uint8_t header[ras::kProbeSize];
  kvSeekFile(file, 0, 0, KV_SEEK_START);  // a failed seek shows in the read
  if (kvReadFile(file, header, ras::kProbeSize) != static_cast<uint32_t>(ras::kProbeSize)) return FLT_ERR_READ;
  if (memcmp(header, kSignature, sizeof kSignature) != 0) return FLT_ERR_FORMAT;

  const uint32_t width = ras::field16(header, 4);
  const uint32_t height = ras::field16(header, 8);
  const uint32_t depth = ras::field16(header, 12);
  const uint32_t type = ras::field16(header, 20);
  // Every row rounded up to a multiple of 4 bytes, as the host sizes images.
  const uint32_t rowBytes = ((depth * width + 31) >> 3) & 0x1FFFFFFCu;
  const uint64_t imageSize = uint64_t{rowBytes} * height;

  FltFileInfo* info = request->fileInfo;
  info->width = static_cast<int32_t>(width);
  info->height = static_cast<int32_t>(height);
  info->bitsPerPixel = static_cast<int32_t>(depth);
  info->format = type == ras::RT_BYTE_ENCODED ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
  info->imageSizeLow = static_cast<uint32_t>(imageSize);
  info->imageSizeHigh = static_cast<uint32_t>(imageSize >> 32);
  const KvChar* name = compressionName(type);
  size_t n = 0;
  do {
    info->compression[n] = name[n];
  } while (name[n++] != 0);
  info->bppOver8 = depth > 8 ? 1 : 0;
  return FLT_OK;
}

// ====================================================================== loader

namespace {

// The file size, with the position put back. A size of exactly 0x7FFFFFFF is
// what some file systems report for files they cannot measure, so it is
// checked by reading the last byte before it is believed.
int32_t getFileSize(KvFile file, int64_t* size) {
  *size = 0;
  const int64_t saved = kvSeekFile(file, 0, 0, KV_SEEK_CURRENT);
  if (saved < 0) return FLT_ERR_READ;
  int64_t end = kvSeekFile(file, 0, 0, KV_SEEK_END);
  if (end < 0) return FLT_ERR_READ;
  if (end == 0x7FFFFFFF) {
    const int64_t before = kvSeekFile(file, 0xFFFFFFFFu, -1, KV_SEEK_CURRENT);
    if (before <= 0) return FLT_ERR_READ;
    uint8_t scratch;
    if (kvReadFile(file, &scratch, 1) != 1) return FLT_ERR_READ;
    end = kvSeekFile(file, 0, 0, KV_SEEK_CURRENT);
    if (end <= 0 || end == 0x7FFFFFFF) return FLT_ERR_READ;
  } else if (end == 0) {
    return FLT_ERR_READ;
  }
  *size = end;
  kvSeekFile(file, static_cast<uint32_t>(saved), static_cast<int32_t>(saved >> 32), KV_SEEK_START);
  return FLT_OK;
}

// The built-in maps, as red, green, blue triplets.
int32_t builtInMap(uint32_t mapType, int32_t depth, uint8_t* map) {
  if (mapType == ras::RMT_RAW) {
    if (depth == 1) {
      for (int k = 0; k < 6; ++k) map[k] = static_cast<uint8_t>(k);
      return 2;
    }
    if (depth == 8) {
      for (int k = 0; k < 48; ++k) map[k] = static_cast<uint8_t>(17 * (k / 3));
      return 16;
    }
    return 0;
  }
  if (depth == 1) {
    memset(map, 0xFF, 3);
    memset(map + 3, 0x00, 3);
    return 2;
  }
  if (depth == 8) {
    for (int k = 0; k < 768; ++k) map[k] = static_cast<uint8_t>(k / 3);
    return 256;
  }
  return 0;
}

// Where entry i lies in the map buffer: its red at i x entryStep, its green
// and blue each colorStep further on.
struct MapLayout {
  uint32_t entryStep;
  uint32_t colorStep;
};
// The built-in maps: red, green, blue triplets.
constexpr MapLayout kTriplets{3, 1};

// Reads a color map of length bytes into three planes of at most 256 bytes
// each: plane p of the file (length / 3 bytes) lands at map + p * stride.
// Short maps are read in one read; longer ones in pieces, keeping only the
// first 256 bytes of each plane, so that the data still starts after the map.
int32_t readColorMap(KvFile file, uint32_t length, uint8_t* map, MapLayout* layout) {
  const uint32_t plane = length / 3;
  if (length <= static_cast<uint32_t>(ras::kMapCapacity)) {
    *layout = MapLayout{1, plane};
    return kvReadFile(file, map, length) == length ? FLT_OK : FLT_ERR_READ;
  }
  *layout = MapLayout{1, static_cast<uint32_t>(ras::kMaxEntries)};
  uint8_t chunk[ras::kMapCapacity];
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t count = minOf(length - offset, static_cast<uint32_t>(sizeof chunk));
    if (kvReadFile(file, chunk, count) != count) return FLT_ERR_READ;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t at = offset + k;
      const uint32_t p = at / plane;
      const uint32_t i = at % plane;
      if (p < 3 && i < static_cast<uint32_t>(ras::kMaxEntries)) map[p * ras::kMaxEntries + i] = chunk[k];
    }
    offset += count;
  }
  return FLT_OK;
}

struct Reader {
  KvFile file;
  uint8_t* buffer;
  uint32_t size;
  uint32_t position;
};

// Fills the read buffer; whatever the file no longer holds reads as 0. A
// count above the one asked for says nothing about what arrived, so it counts
// as no bytes read.
void refill(Reader& r) {
  uint32_t got = kvReadFile(r.file, r.buffer, r.size);
  if (got > r.size) got = 0;
  if (got < r.size) memset(r.buffer + got, 0, r.size - got);
  r.position = 0;
}

// Takes count bytes from the read buffer; the buffer is refilled right after
// the byte that empties it.
void takeBytes(Reader& r, uint8_t* out, size_t count) {
  while (count > 0) {
    const size_t span = minOf<size_t>(count, r.size - r.position);
    copyBytes(out, r.buffer + r.position, span);
    out += span;
    count -= span;
    r.position += static_cast<uint32_t>(span);
    if (r.position == r.size) refill(r);
  }
}

// A run-length stream, expanded a window of rows at a time into the start of
// the expansion block; each window's rows are handed over before the next is
// expanded, so the pages of the block past the first window are never
// touched. Together the windows hold exactly what one expansion of the whole
// stream into the whole block would: the stream is taken a whole code at a
// time until the encoded count is reached (a code cut off by the end of the
// stream is dropped) or the block's rows are full, and every byte the stream
// does not reach is 0. Only values held before the first row are used.
struct RunLengthRows {
  Reader* reader = nullptr;
  uint64_t remaining = 0;  // stream bytes not yet taken
  uint8_t* block = nullptr;
  size_t rowBytes = 0;  // the padded row length, above 0
  size_t rows = 0;      // rows the block holds: the bitmap's height + 1
  size_t windowRows = 0;
  ras::RleExpander state;
  size_t first = 0;  // the window in hand: its first row and its row count
  size_t count = 0;
  size_t written = 0;  // bytes from the block's start that may not be 0
  bool ended = false;  // the stream is all taken
};

// Expands the window that begins at row first.
void expandWindow(RunLengthRows& w, size_t first) {
  w.first = first;
  w.count = minOf(w.windowRows, w.rows - first);
  const size_t capacity = w.count * w.rowBytes;
  if (w.ended) {
    // Past the end of the stream only zeros: the bytes it wrote are cleared.
    memset(w.block, 0, minOf(w.written, capacity));
    w.written = 0;
    return;
  }
  Reader& r = *w.reader;
  size_t produced = 0;
  // The rest of a run cut by the end of the previous window goes first.
  if (w.state.held == ras::RleExpander::Held::RunRest)
    ras::expandSpan(w.state, r.buffer + r.position, 0, w.block, capacity, produced);
  while (w.remaining > 0 && produced < capacity) {
    const size_t take = static_cast<size_t>(minOf<uint64_t>(r.size - r.position, w.remaining));
    const size_t used = ras::expandSpan(w.state, r.buffer + r.position, take, w.block, capacity, produced);
    r.position += static_cast<uint32_t>(used);
    w.remaining -= used;
    if (r.position == r.size) refill(r);
    if (used < take) break;  // the window is full
  }
  w.ended = w.remaining == 0 && w.state.held != ras::RleExpander::Held::RunRest;
  memset(w.block + produced, 0, capacity - produced);
  w.written = produced;
}

struct LoadBlocks {
  KvFile file = KV_INVALID_FILE;
  uint8_t* readBuffer = nullptr;
  uint8_t* expansion = nullptr;
  uint8_t* row = nullptr;
};

// Before the rows: the file is closed first, then the blocks go.
int32_t closeThenRelease(LoadBlocks& b, int32_t status) {
  kvCloseFile(b.file);
  if (b.expansion) RAS_RELEASE(b.expansion);
  if (b.readBuffer) RAS_RELEASE(b.readBuffer);
  return status;
}

// From the row loop on: the blocks go first, the file is closed last.
int32_t releaseThenClose(LoadBlocks& b, int32_t status) {
  if (b.expansion) RAS_RELEASE(b.expansion);
  RAS_RELEASE(b.row);
  RAS_RELEASE(b.readBuffer);
  kvCloseFile(b.file);
  return status;
}

}  // namespace

RAS_ENTRY int32_t FLT_STDCALL fltLoad(FltLoadRequest* request) {
  if (!request || !request->bitmap) return FLT_ERR_NULL_ARG;
  FltBitmap* bitmap = request->bitmap;
  const int32_t bitmapHeight = bitmap->height;
  const int32_t bitmapDepth = bitmap->bitsPerPixel;
  if (!depthHasRows(bitmapDepth) && bitmapDepth != 16) return FLT_ERR_DEPTH;
  FltFileInfo* info = request->fileInfo;
  if (!info || (info->format != FLT_FORMAT_RAS && info->format != FLT_FORMAT_RAS_RLE)) return FLT_ERR_FORMAT;

  LoadBlocks b;
  b.file = kvOpenFile(request->fileName, KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  if (b.file == KV_INVALID_FILE) return FLT_ERR_OPEN;
  int64_t fileSize = 0;
  int32_t status = getFileSize(b.file, &fileSize);
  if (status != FLT_OK) return closeThenRelease(b, status);

  // A seek the kernel could not make would have the fields, and then the
  // rows, read from the wrong place.
  uint8_t fields[10];  // file bytes 22 to 31
  if (kvSeekFile(b.file, 22, 0, KV_SEEK_START) < 0 || kvReadFile(b.file, fields, sizeof fields) != sizeof fields)
    return closeThenRelease(b, FLT_ERR_READ);
  const uint32_t type = ras::be16(fields);
  const uint32_t mapType = ras::be16(fields + 4);
  const uint32_t mapLength = ras::be16(fields + 8);
  const bool encoded = type == ras::RT_BYTE_ENCODED;

  const int32_t depth = info->bitsPerPixel;
  uint8_t map[ras::kMapCapacity];
  int32_t entryCount;
  MapLayout layout = kTriplets;
  if (mapType == ras::RMT_EQUAL_RGB && mapLength != 0) {
    if (readColorMap(b.file, mapLength, map, &layout) != FLT_OK) return closeThenRelease(b, FLT_ERR_READ);
    entryCount = static_cast<int32_t>(minOf(mapLength / 3, static_cast<uint32_t>(ras::kMaxEntries)));
  } else {
    entryCount = builtInMap(mapType, depth, map);
  }

  const int32_t width = info->width;
  // The header holds 16-bit widths; anything else is not a file description.
  if (!depthHasRows(depth) || width < 0 || width > 0xFFFF) return closeThenRelease(b, FLT_ERR_FORMAT);
  const int64_t length = ras::rowLength(width, depth);
  const int64_t padded = ras::paddedRowLength(length);
  int64_t rowInUse = padded;
  if (!encoded) {
    // Rows are unpadded only when the file is exactly as long as that needs.
    const int64_t dataStart = kvSeekFile(b.file, 0, 0, KV_SEEK_CURRENT);
    if (dataStart < 0) return closeThenRelease(b, FLT_ERR_READ);
    int64_t size = 0;
    status = getFileSize(b.file, &size);
    if (status != FLT_OK) return closeThenRelease(b, status);
    if (kvSeekFile(b.file, static_cast<uint32_t>(dataStart), static_cast<int32_t>(dataStart >> 32), KV_SEEK_START) < 0)
      return closeThenRelease(b, FLT_ERR_READ);
    if (size == dataStart + int64_t{info->height} * length) rowInUse = length;
  }

  if (entryCount > 0) {
    uint8_t palette[ras::kMaxEntries * 4];
    for (int32_t i = 0; i < entryCount; ++i) {
      uint8_t* e = palette + 4 * i;
      const uint8_t* red = map + static_cast<uint32_t>(i) * layout.entryStep;
      e[0] = red[2 * layout.colorStep];
      e[1] = red[layout.colorStep];
      e[2] = red[0];
      e[3] = 0;
    }
    bitmap->colorCount = entryCount;
    kvSetPalette(bitmap, palette, entryCount);
  }
  bitmap->rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  bitmap->colorOrder = type == ras::RT_FORMAT_RGB ? 0 : 1;

  // A zero-byte read buffer could never be refilled.
  if (request->readBufferSize == 0) return closeThenRelease(b, FLT_ERR_NO_MEMORY);
  Reader reader{b.file, nullptr, request->readBufferSize, 0};
  b.readBuffer = static_cast<uint8_t*>(RAS_ALLOCATE(1, reader.size));
  if (!b.readBuffer) return closeThenRelease(b, FLT_ERR_NO_MEMORY);
  reader.buffer = b.readBuffer;
  const int64_t dataStart = kvSeekFile(b.file, 0, 0, KV_SEEK_CURRENT);
  if (dataStart < 0) return closeThenRelease(b, FLT_ERR_READ);
  refill(reader);

  RunLengthRows runs;
  if (encoded) {
    const int64_t rows = int64_t{bitmapHeight} + 1;
    if (rows < 1 || !ras::blockFits(static_cast<uint64_t>(rows), static_cast<uint64_t>(padded)))
      return closeThenRelease(b, FLT_ERR_NO_MEMORY);
    b.expansion = static_cast<uint8_t*>(RAS_ALLOCATE(static_cast<uint32_t>(rows), static_cast<uint32_t>(padded)));
    if (!b.expansion) return closeThenRelease(b, FLT_ERR_NO_MEMORY);
    // The stream runs from the data start to the end of the file.
    runs.remaining = fileSize > dataStart ? static_cast<uint64_t>(fileSize - dataStart) : 0;
    runs.reader = &reader;
    runs.block = b.expansion;
    runs.rowBytes = static_cast<size_t>(padded);
    runs.rows = static_cast<size_t>(rows);
    runs.windowRows = ras::windowRows(runs.rowBytes, runs.rows);
    // Rows of no bytes need no stream.
    if (runs.rowBytes > 0) expandWindow(runs, 0);
  }

  b.row = static_cast<uint8_t*>(RAS_ALLOCATE(1, static_cast<uint32_t>(rowInUse)));
  if (!b.row) return closeThenRelease(b, FLT_ERR_NO_MEMORY);

  const size_t rowBytes = static_cast<size_t>(rowInUse);
  for (int32_t r = 0; r < info->height; ++r) {
    if (encoded) {
      if (rowBytes > 0) {
        // Rows that lie beyond the expansion buffer are not delivered.
        const size_t row = static_cast<size_t>(r);
        if (row >= runs.rows) break;
        if (row >= runs.first + runs.count) expandWindow(runs, row);
        copyBytes(b.row, b.expansion + (row - runs.first) * rowBytes, rowBytes);
      }
    } else {
      takeBytes(reader, b.row, rowBytes);
    }
    uint32_t flags = FLT_ROW_BASE;
    if (r == 0) flags |= FLT_ROW_FIRST;
    if (int64_t{r} == int64_t{bitmap->height} - 1) flags |= FLT_ROW_LAST;
    const int32_t result = request->rowSink(info, bitmap, b.row, flags, r, 1, request->userData);
    if (result != 1) return releaseThenClose(b, result);
  }
  return releaseThenClose(b, FLT_OK);
}

// ====================================================================== saver

namespace {

// What prepare handed back, each field read once.
struct Converted {
  int32_t width;
  int32_t height;
  int32_t bytesPerLine;
  int32_t colorCount;
};

struct RowLoop {
  int32_t first;
  int32_t step;
  int32_t stop;
};

RowLoop rowLoop(int32_t rowOrder, int32_t height) {
  if (rowOrder == FLT_ROW_ORDER_BOTTOM_UP) return RowLoop{height - 1, -1, -1};
  return RowLoop{0, 1, height};
}

// One save from a successful prepare to finish: what prepare handed back, the
// sizes worked out from it once, and the file and blocks the save holds.
struct SaveContext {
  FltSaveRequest* request;
  FltBitmap* converted;
  uint8_t* lineBuffer;
  FltColorTable* colorTable;
  Converted c;
  int32_t depth;
  int32_t height;  // the request bitmap's: the rows asked for
  RowLoop loop;
  size_t padded;   // bytes of every row in the file
  bool encoded;
  KvFile file = KV_INVALID_FILE;
  uint8_t* output = nullptr;
  uint8_t* stream = nullptr;  // run-length: the encoded block
  uint8_t* image = nullptr;
  uint8_t* row = nullptr;
};

// A converted bitmap that the header cannot describe, or that would make the
// row copies read past the host's buffers, is refused before any file exists.
// Each buffer is required only where it is read: the line buffer by the plain
// rows, the color table by a map with entries.
bool convertedUsable(const SaveContext& s) {
  const Converted& c = s.c;
  if ((!s.encoded && !s.lineBuffer) || s.height < 0 || c.height != s.height) return false;
  if (c.width < 0 || c.width > 0xFFFF || c.height > 0xFFFF) return false;
  if (c.bytesPerLine < 0 || static_cast<size_t>(c.bytesPerLine) < s.padded) return false;
  if (s.depth <= 8 &&
      (c.colorCount < 0 || c.colorCount > ras::kMaxEntries || (c.colorCount > 0 && !s.colorTable)))
    return false;
  return true;
}

// Header and color map at the start of the output buffer; returns the bytes written.
uint32_t buildHeader(const SaveContext& s) {
  uint8_t* out = s.output;
  const Converted& c = s.c;
  const int32_t depth = s.depth;
  memset(out, 0, ras::kHeaderSize);
  memcpy(out, kSignature, sizeof kSignature);
  ras::putField32(out, 4, static_cast<uint32_t>(c.width));
  ras::putField32(out, 8, static_cast<uint32_t>(c.height));
  ras::putField32(out, 12, static_cast<uint32_t>(depth));
  ras::putField32(out, 20, s.encoded ? ras::RT_BYTE_ENCODED : ras::RT_STANDARD);
  if (depth > 8) return ras::kHeaderSize;
  const uint32_t n = static_cast<uint32_t>(c.colorCount);
  ras::putField32(out, 24, ras::RMT_EQUAL_RGB);
  ras::putField32(out, 28, 3 * n);
  if (n == 0) return ras::kHeaderSize;  // the table may be null then
  const uint8_t* entry = reinterpret_cast<const uint8_t*>(s.colorTable) + FLT_COLOR_TABLE_HEAD;
  uint8_t* map = out + ras::kHeaderSize;
  for (uint32_t i = 0; i < n; ++i, entry += 4) {
    map[i] = entry[2];
    map[n + i] = entry[1];
    map[2 * n + i] = entry[0];
  }
  return ras::kHeaderSize + 3 * n;
}

// ras_length: the length of the image data that follows the map, kept to its
// low 32 bits (a plain image above 4 GiB has it modulo 2^32).
void setDataLength(uint8_t* header, uint64_t length) {
  ras::putField32(header, 16, static_cast<uint32_t>(length));
}

int32_t askRow(const SaveContext& s, uint8_t* buffer, int32_t r) {
  const FltSaveRequest* q = s.request;
  return q->rowSource(q->bitmap, s.converted, buffer, r, 1, q->flags, q->hostArg1, q->hostArg2, s.colorTable);
}

// The one clean-up of every exit once the file is open: blocks, then the file.
// The run-length blocks go in the order encoded, image, row when all three
// were had, latest first when one of them could not be had; the output
// buffer goes last.
int32_t endSave(SaveContext& s, int32_t status) {
  if (s.row) {
    RAS_RELEASE(s.stream);
    RAS_RELEASE(s.image);
    RAS_RELEASE(s.row);
  } else {
    if (s.image) RAS_RELEASE(s.image);
    if (s.stream) RAS_RELEASE(s.stream);
  }
  if (s.output) RAS_RELEASE(s.output);
  kvCloseFile(s.file);
  return status;
}

int32_t savePlain(SaveContext& s, uint32_t fill) {
  for (int32_t r = s.loop.first; r != s.loop.stop; r += s.loop.step) {
    const int32_t result = askRow(s, s.lineBuffer, r);
    if (result != 1) return result;
    // Rows stream out in blocks of exactly kSaveBufferSize bytes.
    for (size_t done = 0; done < s.padded;) {
      const size_t span = minOf<size_t>(s.padded - done, kSaveBufferSize - fill);
      copyBytes(s.output + fill, s.lineBuffer + done, span);
      fill += static_cast<uint32_t>(span);
      done += span;
      if (fill == kSaveBufferSize) {
        if (kvWriteFile(s.file, s.output, kSaveBufferSize) != kSaveBufferSize) return FLT_ERR_WRITE;
        fill = 0;
      }
    }
  }
  return kvWriteFile(s.file, s.output, fill) == fill ? FLT_OK : FLT_ERR_WRITE;
}

int32_t saveEncoded(SaveContext& s, uint32_t headerBytes) {
  // The size fits 32 bits twice over: checked before the file was created.
  const uint32_t size = static_cast<uint32_t>(s.c.bytesPerLine) * static_cast<uint32_t>(s.height);
  s.stream = static_cast<uint8_t*>(RAS_ALLOCATE(2, size));
  if (s.stream) s.image = static_cast<uint8_t*>(RAS_ALLOCATE(1, size));
  if (s.image) s.row = static_cast<uint8_t*>(RAS_ALLOCATE(1, static_cast<uint32_t>(s.c.bytesPerLine)));
  if (!s.row) return FLT_ERR_NO_MEMORY;

  // Rows are encoded as they arrive, a run going on from row to row, so the
  // image block is asked for and given back but its pages are never touched.
  const size_t room = 2 * size_t{size};
  ras::RleEncoder coder;
  for (int32_t r = s.loop.first; r != s.loop.stop; r += s.loop.step) {
    // A row source that fills less than a padded row leaves zeros, not the
    // previous row's bytes.
    memset(s.row, 0, s.padded);
    const int32_t result = askRow(s, s.row, r);
    if (result != 1) return result;
    if (ras::encodeMore(coder, s.row, s.padded, s.stream, room) != FLT_OK) return FLT_ERR_NO_MEMORY;
  }
  size_t encodedCount = 0;
  if (ras::encodeEnd(coder, s.stream, &encodedCount, room) != FLT_OK) return FLT_ERR_NO_MEMORY;
  // The header goes out once the stream's length is known.
  setDataLength(s.output, encodedCount);
  if (kvWriteFile(s.file, s.output, headerBytes) != headerBytes) return FLT_ERR_WRITE;
  const uint32_t count = static_cast<uint32_t>(encodedCount);
  return kvWriteFile(s.file, s.stream, count) == count ? FLT_OK : FLT_ERR_WRITE;
}

// Everything between a successful prepare and finish.
int32_t saveConverted(FltSaveRequest* request, FltBitmap* converted, uint8_t* lineBuffer,
                      FltColorTable* colorTable) {
  if (!converted) return FLT_ERR_FORMAT;
  const int32_t depth = request->bitsPerPixel;
  const Converted c{converted->width, converted->height, converted->bytesPerLine, converted->colorCount};
  const int32_t height = request->bitmap->height;
  const int32_t rowOrder = request->bitmap->rowOrder;
  const int64_t padded = ras::paddedRowLength(ras::rowLength(c.width < 0 ? 0 : c.width, depth));
  SaveContext s{request, converted, lineBuffer, colorTable, c, depth, height, rowLoop(rowOrder, height),
                static_cast<size_t>(padded), request->format == FLT_FORMAT_RAS_RLE};
  if (!convertedUsable(s)) return FLT_ERR_FORMAT;
  // The run-length blocks are asked for as 2 x and 1 x bytesPerLine x height
  // bytes; a save too large for them is refused before the file is created.
  if (s.encoded &&
      !ras::blockFits(2, uint64_t{static_cast<uint32_t>(c.bytesPerLine)} * static_cast<uint32_t>(height)))
    return FLT_ERR_NO_MEMORY;

  s.file = kvOpenFile(request->fileName, KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_WRITE);
  if (s.file == KV_INVALID_FILE) return FLT_ERR_CREATE;
  s.output = static_cast<uint8_t*>(RAS_ALLOCATE(1, kSaveBufferSize));
  if (!s.output) return endSave(s, FLT_ERR_NO_MEMORY);
  const uint32_t headerBytes = buildHeader(s);
  if (s.encoded) return endSave(s, saveEncoded(s, headerBytes));
  setDataLength(s.output, uint64_t{static_cast<uint32_t>(height)} * s.padded);
  return endSave(s, savePlain(s, headerBytes));
}

}  // namespace

RAS_ENTRY int32_t FLT_STDCALL fltSave(FltSaveRequest* request) {
  if (!request || !request->bitmap) return FLT_ERR_NULL_ARG;
  const int32_t depth = request->bitsPerPixel;
  if (!depthHasRows(depth)) return FLT_ERR_DEPTH;
  uint32_t flags = request->flags;
  if (depth > 8) {
    flags |= FLT_FLAG_BPP_OVER8;
    request->flags = flags;
  }
  FltBitmap* converted = nullptr;
  uint8_t* lineBuffer = nullptr;
  FltColorTable* colorTable = nullptr;
  const int32_t prepared = request->prepare(request->bitmap, &converted, depth, &flags, &lineBuffer, 1,
                                            request->hostArg1, request->hostArg2, &colorTable);
  request->flags = flags;
  // A prepare result above 1 is a success like 1; the save then reports its own status.
  const int32_t status = prepared < 1 ? prepared : saveConverted(request, converted, lineBuffer, colorTable);
  request->finish(request->bitmap, &converted, &flags, &lineBuffer, &colorTable);
  return status;
}
