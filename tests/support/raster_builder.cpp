/*
 * Turns a RasterSpec into file bytes and supplies the byte and text helpers that tests build
 * inputs and messages from. The fields are written unchecked, so a test can describe a broken file
 * as easily as a good one.
 */
#include "raster_builder.h"

#include <stdio.h>

namespace rastest {

namespace {
void put32(Bytes& out, uint32_t v) {
  // Shifting puts the high byte first whatever the machine's own byte order.
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

Bytes buildRaster(const RasterSpec& raster) {
  Bytes out;
  out.reserve(32 + raster.map.size() + raster.data.size());
  // This is the header's field order, which differs from RasterSpec's: magic comes first here.
  for (uint32_t v : {raster.magic, raster.width, raster.height, raster.depth, raster.length, raster.type,
                     raster.maptype, raster.maplength})
    put32(out, v);
  out.insert(out.end(), raster.map.begin(), raster.map.end());
  out.insert(out.end(), raster.data.begin(), raster.data.end());
  return out;
}

size_t rowBytes(uint32_t width, uint32_t depth) {
  switch (depth) {
    case 1:
      // Widening before the sum keeps a width near the 32-bit limit from wrapping where size_t is
      // 64 bits. Nine pixels need (9 + 7) / 8 = 2 bytes.
      return (size_t{width} + 7) / 8;
    case 4:
      return (size_t{width} + 1) / 2;
    case 8:
      return width;
    case 24:
      return 3 * size_t{width};
    case 32:
      return 4 * size_t{width};
    default:
      return 0;
  }
}

Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes repeat(uint8_t value, size_t count) { return Bytes(count, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string hex(const uint8_t* bytes, size_t count, size_t limit) {
  std::string out;
  char cell[4];
  // A separator precedes each cell but the first.
  for (size_t i = 0; i < count && i < limit; ++i) {
    snprintf(cell, sizeof cell, "%02X", bytes[i]);
    if (i) out += ' ';
    out += cell;
  }
  if (count > limit) out += " ... (" + std::to_string(count) + " bytes)";
  if (count == 0) out = "(empty)";
  return out;
}

std::string hex(const Bytes& bytes, size_t limit) { return hex(bytes.data(), bytes.size(), limit); }

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace rastest
