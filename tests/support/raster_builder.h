// Builds Sun Raster files byte by byte for tests: a 32-byte header of
// big-endian 32-bit fields (given in full, so the high halves can be set),
// then the color map bytes, then the data bytes, all exactly as given.
#ifndef RAS_TEST_RASTER_BUILDER_H
#define RAS_TEST_RASTER_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace rastest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x59A66A95u;

struct RasterSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 8;
  uint32_t length = 0;  // ras_length as written; nothing checks it against the data
  uint32_t type = 1;
  uint32_t maptype = 0;
  uint32_t maplength = 0;  // as written; need not match map.size()
  Bytes map;
  Bytes data;
  uint32_t magic = kMagic;
};

// A field whose bytes 0-1 hold high and bytes 2-3 hold low.
constexpr uint32_t withHigh(uint32_t high, uint32_t low) { return (high & 0xFFFFu) << 16 | (low & 0xFFFFu); }

// Header, map, data.
Bytes buildRaster(const RasterSpec& raster);

// Row bytes before padding (0 for a depth without rows) and after padding to an even count.
size_t rowBytes(uint32_t width, uint32_t depth);
inline size_t paddedRowBytes(uint32_t width, uint32_t depth) {
  return (rowBytes(width, depth) + 1) & ~size_t{1};
}

// Small byte helpers for tables and messages.
Bytes bytesOf(std::initializer_list<int> values);
Bytes repeat(uint8_t value, size_t count);
Bytes concat(std::initializer_list<Bytes> parts);
// "41 80 00" (at most limit bytes shown, then "... (n bytes)").
std::string hex(const Bytes& bytes, size_t limit = 64);
std::string hex(const uint8_t* bytes, size_t count, size_t limit = 64);
// ASCII to UTF-16.
std::u16string u16(const std::string& ascii);

}  // namespace rastest

#endif  // RAS_TEST_RASTER_BUILDER_H
