// The run-length code of the module in both directions: the expansion of a
// stream span by span (expandSpan) and the encoder, whole (encodeRunLength)
// or a piece at a time as a save's rows arrive (encodeMore, encodeEnd).
//
// Pure functions over byte ranges: no I/O, no allocation, no state but what
// the caller holds. The exports in ras.cpp drive them; unit tests, fuzzers and
// benchmarks call them directly (ras_core.h).
//
// Every read stays inside the input range and every write inside the room
// given; the vector loops of ras_scan.h do the scanning.

#include <string.h>

#include "ras_core.h"
#include "ras_host.h"
#include "ras_scan.h"

namespace ras {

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
