// The module's pure cores: header fields, row sizes (ras.cpp), the run-length
// code in both directions (ras_rle.cpp). No I/O, no allocation; the exports in
// ras.cpp drive them. Declared here so that unit tests, fuzzers and benchmarks
// reach them directly.
#ifndef RAS_CORE_H
#define RAS_CORE_H

#include <stddef.h>
#include <stdint.h>

namespace ras {

constexpr uint8_t kEscape = 0x80;
constexpr int32_t kHeaderSize = 32;
constexpr int32_t kProbeSize = 30;
constexpr int32_t kMapCapacity = 768;  // three planes of 256 entries
constexpr int32_t kMaxEntries = 256;

enum : int32_t { RT_OLD = 0, RT_STANDARD = 1, RT_BYTE_ENCODED = 2, RT_FORMAT_RGB = 3, RT_FORMAT_TIFF = 4, RT_FORMAT_IFF = 5 };
enum : int32_t { RMT_NONE = 0, RMT_EQUAL_RGB = 1, RMT_RAW = 2 };

template <typename T>
inline T minOf(T a, T b) {
  return a < b ? a : b;
}

// Header fields are big-endian; readers take only the low 16 bits of a field.
inline uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t field16(const uint8_t* header, int offset) { return be16(header + offset + 2); }
inline void putField32(uint8_t* header, int offset, uint32_t value) {
  header[offset] = static_cast<uint8_t>(value >> 24);
  header[offset + 1] = static_cast<uint8_t>(value >> 16);
  header[offset + 2] = static_cast<uint8_t>(value >> 8);
  header[offset + 3] = static_cast<uint8_t>(value);
}

// Bytes of one row before padding, or -1 for a depth with no row layout.
// Width must not be negative.
int64_t rowLength(int64_t width, int32_t depth);
// Rows are padded to an even byte count.
inline int64_t paddedRowLength(int64_t length) { return (length + 1) & ~int64_t{1}; }

// A kernel block is asked for as count x size with 32-bit factors; a block
// whose byte count does not fit 32 bits could not be addressed by a 32-bit
// host, so it is refused on every target alike.
inline bool blockFits(uint64_t count, uint64_t size) {
  return count <= 0xFFFFFFFFu && size <= 0xFFFFFFFFu && count * size <= 0xFFFFFFFFu;
}

// Run-length expansion over one span of the stream, writing from outPosition
// on and never at or past capacity. Up to 255 bytes past the new outPosition
// may be written too (whole vector stores); what follows writes over them.
// A code cut by the end of the span (the escape byte, or escape and count) is
// held in the state and completed by the next span. Output stops at the
// capacity: no further code is taken, and a run that does not fit is written
// as far as the room goes with its rest held, so that a later call with fresh
// room (the next window of rows) writes the rest first. Returns the stream
// bytes taken; fewer than inLength only when the output is full.
struct RleExpander {
  enum class Held : uint8_t {
    Nothing,  // between codes
    Escape,   // the escape byte was the last byte of a span
    Count,    // the escape byte and a nonzero count; the value comes next
    RunRest,  // a run did not fit: rest bytes of value are still to write
  };
  Held held = Held::Nothing;
  uint8_t count = 0;  // Count: the repeat count
  uint8_t value = 0;  // RunRest: the run's value
  uint16_t rest = 0;  // RunRest: bytes of the run not yet written, 1 to 255
};
size_t expandSpan(RleExpander& state, const uint8_t* in, size_t inLength, uint8_t* out, size_t capacity,
                  size_t& outPosition);

// A run-length load expands its stream this many bytes of rows at a time (a
// whole number of rows, at least one) and hands those rows over before it
// expands the next; only the start of the expansion block is ever touched.
constexpr size_t kExpansionWindow = 256 * 1024;
// The window's row count that fltLoad asks for: as many rows as
// kExpansionWindow bytes hold.
constexpr size_t kDefaultWindowRows = 0;
// The rows of a window: asked (kDefaultWindowRows for the default), never
// more than the block's rows.
inline size_t windowRows(size_t paddedRow, size_t rows, size_t asked = kDefaultWindowRows) {
  size_t fit = asked;
  if (fit == kDefaultWindowRows)
    fit = paddedRow == 0 || paddedRow >= kExpansionWindow ? 1 : kExpansionWindow / paddedRow;
  return fit < rows ? fit : rows;
}

// Encodes length bytes of source into destination, never writing beyond
// capacity. Stores the bytes written in encodedCount. Returns FLT_OK, or
// FLT_ERR_NO_MEMORY when the destination is too small: encodedCount is then 0
// and all capacity bytes of the destination are 0, nothing of a partial
// encoding left behind. A destination of length + (length + 1) / 2 bytes
// always suffices.
int32_t encodeRunLength(const uint8_t* source, uint8_t* destination, size_t* encodedCount, size_t length,
                        size_t capacity);
inline size_t encodedWorstCase(size_t length) { return length + (length + 1) / 2; }

// Run-length encoding fed a piece at a time, as a save's rows arrive. The run
// in hand at the end of a piece is held, since the next piece may go on with
// it; encodeEnd codes it as the final run. The pieces give the same codes as
// encodeRunLength over all of them at once.
struct RleEncoder {
  size_t written = 0;  // bytes of the destination written so far
  size_t run = 0;      // length of the run in hand; 0 before the first byte
  uint8_t value = 0;   // its value
};
// Appends the codes of length more source bytes (all but the run in hand) to
// destination, never writing beyond capacity. Returns FLT_OK, or
// FLT_ERR_NO_MEMORY when the room is too small: as with encodeRunLength, all
// capacity bytes of the destination are then 0 and state.written is 0, and
// the state is not to be fed further.
int32_t encodeMore(RleEncoder& state, const uint8_t* source, size_t length, uint8_t* destination, size_t capacity);
// Codes the run in hand as the final run; stores the bytes written in
// encodedCount. Refused like encodeMore, with encodedCount 0.
int32_t encodeEnd(RleEncoder& state, uint8_t* destination, size_t* encodedCount, size_t capacity);

}  // namespace ras

#endif  // RAS_CORE_H
