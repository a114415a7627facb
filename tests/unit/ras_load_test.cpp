// fltLoad: rows, palettes, row lengths and flags, the sink's say, the read
// buffer, and every exit with the order in which it gives back what it took.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "load_host.h"
#include "ras_core.h"
#include "ras_load.h"
#include "raster_builder.h"
#include "rle_reference.h"

namespace rastest {
namespace {

// Image bytes with short runs, zeros and escape bytes; never the kernel's
// fresh-block byte 0xCD, so that any 0xCD in a row came from an unwritten block.
Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const uint32_t pick = rng() % 8;
    const uint8_t v = pick == 0 ? 0x80 : pick == 1 ? 0x00 : static_cast<uint8_t>(rng());
    const size_t run = rng() % 3 == 0 ? 1 + rng() % 6 : 1;
    for (size_t k = 0; k < run && out.size() < n; ++k) out.push_back(v == 0xCD ? 0xCE : v);
  }
  return out;
}

RasterSpec imageRaster(uint32_t width, uint32_t height, uint32_t depth, uint32_t type, const Bytes& image) {
  RasterSpec s;
  s.width = width;
  s.height = height;
  s.depth = depth;
  s.type = type;
  s.data = type == 2 ? makeRleStream(image) : image;
  s.length = static_cast<uint32_t>(s.data.size());
  return s;
}

std::vector<uint32_t> flagsOf(const LoadHost& host) {
  std::vector<uint32_t> out;
  for (const RowRecord& r : host.rows) out.push_back(r.flags);
  return out;
}

std::string hexList(const std::vector<uint32_t>& v) {
  std::string out;
  char cell[16];
  for (uint32_t x : v) {
    snprintf(cell, sizeof cell, " 0x%X", x);
    out += cell;
  }
  return out.empty() ? " (none)" : out;
}

// ------------------------------------------------------------------ main paths

TEST(Load, MainPathsPerDepthAndType) {
  struct Case {
    uint32_t depth, width, height;
  };
  const Case cases[] = {{1, 17, 3}, {1, 16, 2}, {4, 5, 3},  {4, 8, 2},  {8, 5, 3},
                        {8, 6, 4},  {24, 3, 3}, {24, 2, 2}, {32, 3, 2}, {32, 1, 1}};
  for (uint32_t type : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("depth " + std::to_string(c.depth) + " width " + std::to_string(c.width) + " height " +
                   std::to_string(c.height) + " type " + std::to_string(type));
      const size_t padded = paddedRowBytes(c.width, c.depth);
      const Bytes image = pattern(padded * c.height, c.depth * 100 + c.width);
      LoadHost host;
      ASSERT_EQ(loadMemory(host, buildRaster(imageRaster(c.width, c.height, c.depth, type, image))), FLT_OK);
      EXPECT_EQ(host.rowLength, padded) << "row block: have " << host.rowLength << " bytes, want " << padded;
      EXPECT_EQ(rowsMismatch(host, rowsOf(image, padded, c.height)), "");
      EXPECT_EQ(host.bitmap.rowOrder, FLT_ROW_ORDER_TOP_DOWN);
      EXPECT_EQ(host.bitmap.colorOrder, 1);
      EXPECT_EQ(endCheckProblems(), "");
    }
  }
}

// ------------------------------------------------------------------ palettes

TEST(Load, PaletteRules) {
  auto ramp = [](size_t n, int step) {
    Bytes rgb;
    for (size_t i = 0; i < n; ++i) rgb.insert(rgb.end(), 3, static_cast<uint8_t>(step * i));
    return rgb;
  };
  auto mapBytes = [](size_t n) {
    Bytes m(n);
    for (size_t k = 0; k < n; ++k) m[k] = static_cast<uint8_t>(k * 7 + k / 256 + 1);
    return m;
  };
  // Entry i of an EQUAL_RGB map with planes of plane bytes.
  auto planes = [](const Bytes& map, size_t plane, size_t entries) {
    Bytes rgb;
    for (size_t i = 0; i < entries; ++i) rgb.insert(rgb.end(), {map[i], map[plane + i], map[2 * plane + i]});
    return rgb;
  };
  struct Case {
    const char* what;
    uint32_t maptype, depth, maplength;
    Bytes map;        // written after the header
    size_t consumed;  // map bytes the loader takes as the map; the data starts after them
    int32_t entries;  // -1: no palette, colorCount untouched
    Bytes rgb;        // wanted entries as red, green, blue
  };
  const Bytes m768 = mapBytes(768), m900 = mapBytes(900);
  const Case cases[] = {
      {"NONE 1-bit: white, black", 0, 1, 0, {}, 0, 2, bytesOf({255, 255, 255, 0, 0, 0})},
      {"NONE 8-bit: 256 gray", 0, 8, 0, {}, 0, 256, ramp(256, 1)},
      {"NONE 4-bit: none", 0, 4, 0, {}, 0, -1, {}},
      {"NONE 24-bit: none", 0, 24, 0, {}, 0, -1, {}},
      {"maptype 3 1-bit: white, black", 3, 1, 0, {}, 0, 2, bytesOf({255, 255, 255, 0, 0, 0})},
      {"maptype 7 8-bit with length 6: 256 gray, map bytes are image bytes", 7, 8, 6,
       bytesOf({1, 2, 3, 4, 5, 6}), 0, 256, ramp(256, 1)},
      {"RAW 1-bit: the dark pair", 2, 1, 6, bytesOf({9, 9, 9, 9, 9, 9}), 0, 2, bytesOf({0, 1, 2, 3, 4, 5})},
      {"RAW 8-bit: 16-ramp, map bytes read as image bytes", 2, 8, 6,
       bytesOf({0x61, 0x62, 0x63, 0x64, 0x65, 0x66}), 0, 16, ramp(16, 17)},
      {"RAW 8-bit length 0: 16-ramp", 2, 8, 0, {}, 0, 16, ramp(16, 17)},
      {"RAW 4-bit: none", 2, 4, 3, bytesOf({1, 2, 3}), 0, -1, {}},
      {"RAW 24-bit: none", 2, 24, 0, {}, 0, -1, {}},
      {"EQUAL_RGB length 0 8-bit: 256 gray", 1, 8, 0, {}, 0, 256, ramp(256, 1)},
      {"EQUAL_RGB length 0 1-bit: white, black", 1, 1, 0, {}, 0, 2, bytesOf({255, 255, 255, 0, 0, 0})},
      {"EQUAL_RGB length 2: no entries, 2 bytes taken", 1, 8, 2, bytesOf({0x41, 0x42}), 2, -1, {}},
      {"EQUAL_RGB length 6", 1, 8, 6, bytesOf({0x10, 0x11, 0x20, 0x21, 0x30, 0x31}), 6, 2,
       bytesOf({0x10, 0x20, 0x30, 0x11, 0x21, 0x31})},
      {"EQUAL_RGB length 7: planes of 2, 7 bytes taken", 1, 8, 7,
       bytesOf({0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x99}), 7, 2,
       bytesOf({0x10, 0x20, 0x30, 0x11, 0x21, 0x31})},
      {"EQUAL_RGB length 6 on 1-bit", 1, 1, 6, bytesOf({1, 2, 3, 4, 5, 6}), 6, 2,
       bytesOf({1, 3, 5, 2, 4, 6})},
      {"EQUAL_RGB length 768", 1, 8, 768, m768, 768, 256, planes(m768, 256, 256)},
      {"EQUAL_RGB length 768 on 24-bit", 1, 24, 768, m768, 768, 256, planes(m768, 256, 256)},
      {"EQUAL_RGB length 6 on 4-bit", 1, 4, 6, bytesOf({1, 2, 3, 4, 5, 6}), 6, 2,
       bytesOf({1, 3, 5, 2, 4, 6})},
      {"EQUAL_RGB length 900: planes of 300, first 256 of each", 1, 8, 900, m900, 900, 256,
       planes(m900, 300, 256)},
      {"EQUAL_RGB length 771: planes of 257", 1, 8, 771, mapBytes(771), 771, 256,
       planes(mapBytes(771), 257, 256)},
      {"EQUAL_RGB length with high half set reads as 6", 1, 8, withHigh(1, 6),
       bytesOf({0x10, 0x11, 0x20, 0x21, 0x30, 0x31}), 6, 2, bytesOf({0x10, 0x20, 0x30, 0x11, 0x21, 0x31})},
      {"maptype with high half set reads as EQUAL_RGB", withHigh(5, 1), 8, 6,
       bytesOf({0x10, 0x11, 0x20, 0x21, 0x30, 0x31}), 6, 2, bytesOf({0x10, 0x20, 0x30, 0x11, 0x21, 0x31})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two rows of an even byte count, so the rows are as long with or without padding.
    const uint32_t width = c.depth == 1 ? 16 : c.depth == 4 ? 4 : c.depth == 8 ? 4 : 2;
    const size_t row = rowBytes(width, c.depth);
    RasterSpec s;
    s.width = width;
    s.height = 2;
    s.depth = c.depth;
    s.maptype = c.maptype;
    s.maplength = c.maplength;
    s.map = c.map;
    s.data = pattern(2 * row, 7);
    const Bytes file = buildRaster(s);
    LoadHost host;
    host.bitmap.colorCount = 0x5A5A;
    ASSERT_EQ(probeMemory(host, file), FLT_OK);
    host.bitmap.colorCount = 0x5A5A;
    ASSERT_EQ(host.load(), FLT_OK);

    const Bytes afterMap(file.begin() + 32 + static_cast<ptrdiff_t>(c.consumed), file.end());
    EXPECT_EQ(rowsMismatch(host, rowsOf(afterMap, row, 2)), "") << "data must start at " << 32 + c.consumed;

    size_t paletteCalls = 0;
    for (const std::string& l : journalLines()) paletteCalls += l.compare(0, 8, "palette(") == 0;
    if (c.entries < 0) {
      EXPECT_EQ(host.bitmap.colorCount, 0x5A5A) << "colorCount must stay untouched";
      EXPECT_EQ(paletteCalls, 0u) << "no kvSetPalette call wanted";
      continue;
    }
    EXPECT_EQ(host.bitmap.colorCount, c.entries);
    EXPECT_EQ(paletteCalls, 1u);
    const Bytes have = lastPalette(), want = paletteFromRgb(c.rgb);
    EXPECT_EQ(have, want) << "palette have " << hex(have, 48) << "\n        want " << hex(want, 48);
    EXPECT_EQ(endCheckProblems(), "");
  }
}

// ------------------------------------------------------------------ row length

TEST(Load, RowLengthFollowsTheFileSize) {
  struct Case {
    uint32_t depth, width, height;
    size_t dataBytes;
    size_t rowLength;
  };
  const Case cases[] = {
      {8, 3, 2, 6, 3},  // size 38: exactly two 3-byte rows
      {8, 3, 2, 8, 4},  // size 40: padded rows, the pad byte delivered
      {8, 3, 2, 7, 4},  // size 39: padded rows, the missing byte reads as 0
      {8, 3, 2, 9, 4},  // longer than padded
      {1, 9, 3, 6, 2},  // an even length is the same either way
      {24, 2, 2, 12, 6}, {24, 2, 2, 13, 6}, {24, 2, 2, 11, 6}, {4, 5, 1, 3, 3}, {4, 5, 1, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " width " + std::to_string(c.width) + " data " +
                 std::to_string(c.dataBytes));
    RasterSpec s;
    s.width = c.width;
    s.height = c.height;
    s.depth = c.depth;
    s.data = pattern(c.dataBytes, 3);
    LoadHost host;
    ASSERT_EQ(loadMemory(host, buildRaster(s)), FLT_OK);
    EXPECT_EQ(host.rowLength, c.rowLength) << "have " << host.rowLength << "-byte rows, want " << c.rowLength;
    EXPECT_EQ(rowsMismatch(host, rowsOf(s.data, c.rowLength, c.height)), "");
  }
}

// Run-length rows are always padded, whatever the stream's length.
TEST(Load, RunLengthRowsArePadded) {
  const Bytes image = pattern(6, 1);  // 8-bit 3x2, padded rows of 4
  const Bytes padded = {image[0], image[1], image[2], 0x00, image[3], image[4], image[5], 0x00};
  RasterSpec s = imageRaster(3, 2, 8, 2, padded);
  LoadHost host;
  ASSERT_EQ(loadMemory(host, buildRaster(s)), FLT_OK);
  EXPECT_EQ(host.rowLength, 4u);
  EXPECT_EQ(rowsMismatch(host, rowsOf(padded, 4, 2)), "");
}

// ------------------------------------------------------------------ row flags

TEST(Load, RowFlags) {
  struct Case {
    int32_t fileHeight, bitmapHeight;
    std::vector<uint32_t> flags;
  };
  const Case cases[] = {
      {1, 1, {0xF}},           {2, 2, {0x7, 0xB}},
      {3, 3, {0x7, 0x3, 0xB}}, {3, 5, {0x7, 0x3, 0x3}},  // bitmap taller: no LAST
      {3, 2, {0x7, 0xB, 0x3}},                           // bitmap shorter: LAST on bitmap row height-1 only
      {3, 1, {0xF, 0x3, 0x3}},
  };
  for (uint32_t type : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("type " + std::to_string(type) + " file height " + std::to_string(c.fileHeight) +
                   " bitmap height " + std::to_string(c.bitmapHeight));
      const Bytes image = pattern(4 * c.fileHeight, 5);
      LoadHost host;
      ASSERT_EQ(probeMemory(host, buildRaster(imageRaster(4, c.fileHeight, 8, type, image))), FLT_OK);
      host.bitmap.height = c.bitmapHeight;
      ASSERT_EQ(host.load(), FLT_OK);
      // Run-length rows come from an expansion of bitmap height + 1 rows.
      size_t delivered = static_cast<size_t>(c.fileHeight);
      if (type == 2 && delivered > static_cast<size_t>(c.bitmapHeight) + 1) delivered = c.bitmapHeight + 1;
      const std::vector<uint32_t> want(c.flags.begin(), c.flags.begin() + static_cast<ptrdiff_t>(delivered));
      EXPECT_EQ(flagsOf(host), want) << "flags have" << hexList(flagsOf(host)) << ", want" << hexList(want);
      EXPECT_EQ(rowsMismatch(host, rowsOf(image, 4, delivered)), "");
    }
  }
}

// ------------------------------------------------------------------ the sink's say

TEST(Load, SinkResultOtherThanOneEndsTheLoad) {
  for (uint32_t type : {1u, 2u}) {
    for (int32_t value : {0, 2, -1, -27}) {
      for (int32_t stopRow : {0, 1}) {
        SCOPED_TRACE("type " + std::to_string(type) + " sink returns " + std::to_string(value) + " at row " +
                     std::to_string(stopRow));
        const Bytes image = pattern(4 * 3, 9);
        LoadHost host;
        ASSERT_EQ(probeMemory(host, buildRaster(imageRaster(4, 3, 8, type, image))), FLT_OK);
        host.stopRow = stopRow;
        host.stopValue = value;
        const int32_t status = host.load(2);  // a small buffer: rows need further reads
        EXPECT_EQ(status, value) << "have " << status << ", want the sink's " << value;
        std::vector<Bytes> want = rowsOf(image, 4, static_cast<size_t>(stopRow) + 1);
        EXPECT_EQ(rowsMismatch(host, want), "");
        // After the stopping row only releases and the close.
        const std::vector<std::string> lines = journalLines();
        size_t last = 0;
        for (size_t i = 0; i < lines.size(); ++i)
          if (lines[i].compare(0, 5, "note(") == 0) last = i;
        const std::vector<std::string> after(lines.begin() + static_cast<ptrdiff_t>(last) + 1, lines.end());
        const size_t releases = type == 2 ? 3 : 2;
        ASSERT_EQ(after.size(), releases + 1) << "after the stop:" << joinLines(after);
        for (size_t i = 0; i < releases; ++i) EXPECT_EQ(after[i].compare(0, 8, "release("), 0) << after[i];
        EXPECT_EQ(after.back(), "close(3)=0");
        EXPECT_EQ(endCheckProblems(), "");
      }
    }
  }
}

// ------------------------------------------------------------------ read buffer

TEST(Load, ReadBufferSizeDoesNotChangeTheRows) {
  struct Image {
    uint32_t depth, width, height;
  };
  for (const Image& im : {Image{8, 7, 5}, Image{24, 5, 4}, Image{1, 13, 6}}) {
    const size_t padded = paddedRowBytes(im.width, im.depth);
    // Long runs and escapes, so codes straddle every refill.
    Bytes image = pattern(padded * im.height, im.width);
    for (size_t k = 3; k < 3 + padded && k < image.size(); ++k) image[k] = 0x80;
    for (uint32_t type : {1u, 2u}) {
      for (uint32_t size : {1u, 2u, 3u, 7u, 64u, 1u << 20}) {
        SCOPED_TRACE("depth " + std::to_string(im.depth) + " type " + std::to_string(type) +
                     " readBufferSize " + std::to_string(size));
        LoadHost host;
        ASSERT_EQ(
            loadMemory(host, buildRaster(imageRaster(im.width, im.height, im.depth, type, image)), size),
            FLT_OK);
        EXPECT_EQ(rowsMismatch(host, rowsOf(image, padded, im.height)), "");
        EXPECT_EQ(endCheckProblems(), "");
      }
    }
  }
}

// ------------------------------------------------------------------ color order, format

TEST(Load, ColorOrderByType) {
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const Bytes image = pattern(6 * 2, 11);
    LoadHost host;
    ASSERT_EQ(probeMemory(host, buildRaster(imageRaster(2, 2, 24, type, image))), FLT_OK);
    host.bitmap.colorOrder = 77;
    host.bitmap.rowOrder = 77;
    ASSERT_EQ(host.load(), FLT_OK);
    EXPECT_EQ(host.bitmap.colorOrder, type == 3 ? 0 : 1);
    EXPECT_EQ(host.bitmap.rowOrder, FLT_ROW_ORDER_TOP_DOWN);
    EXPECT_EQ(rowsMismatch(host, rowsOf(image, 6, 2)), "");
  }
}

// The file's type decides the decoding, not the format code in FltFileInfo.
TEST(Load, FormatCodeDoesNotDecideTheDecoding) {
  const Bytes image = repeat(0x11, 8);
  RasterSpec s = imageRaster(4, 2, 8, 2, image);
  ASSERT_EQ(s.data, bytesOf({0x80, 0x07, 0x11}));
  LoadHost host;
  ASSERT_EQ(probeMemory(host, buildRaster(s)), FLT_OK);
  ASSERT_EQ(host.info.format, FLT_FORMAT_RAS_RLE);
  host.info.format = FLT_FORMAT_RAS;
  ASSERT_EQ(host.load(), FLT_OK);
  EXPECT_EQ(rowsMismatch(host, rowsOf(image, 4, 2)), "") << "a type-2 file with format 55 still expands";

  // And a plain file described as 288 is read plain.
  s = imageRaster(4, 2, 8, 1, pattern(8, 2));
  ASSERT_EQ(probeMemory(host, buildRaster(s)), FLT_OK);
  host.info.format = FLT_FORMAT_RAS_RLE;
  ASSERT_EQ(host.load(), FLT_OK);
  EXPECT_EQ(rowsMismatch(host, rowsOf(s.data, 4, 2)), "") << "a type-1 file with format 288 is read plain";
}

// ------------------------------------------------------------------ exits

// The loader's journal for the 8-bit 4x2 files below: the plain one holds 8
// data bytes (file size 40), the run-length one the stream 80 07 11 (size 35).
TEST(Load, ExitsAndTheirReleaseOrders) {
  struct Case {
    const char* what;
    uint32_t type;
    std::function<void(LoadHost&)> setUp;  // after the probe, before the load
    int32_t status;
    bool whole;  // tail is the loader's whole journal
    std::vector<std::string> tail;
    std::function<int32_t(LoadHost&)> run = nullptr;  // default: load(4096)
  };
  auto none = [](LoadHost&) {};
  // Replaces the file (after the probe) by one with an EQUAL_RGB map of
  // maplength bytes of which only present are there.
  auto shortMap = [](uint32_t maplength, size_t present) {
    return [=](LoadHost& h) {
      RasterSpec s;
      s.width = 4;
      s.height = 2;
      s.maptype = 1;
      s.maplength = maplength;
      s.map = pattern(present, 4);
      putMemoryFile(h.name, buildRaster(s));
    };
  };
  const std::string open = "open(\"image.ras\",0x0,0x100)=3";
  const std::vector<std::string> sizeProbe = {"seek(3,0,1)=0", "seek(3,0,2)=40", "seek(3,0,0)=0"};
  const std::vector<Case> cases = {
      {"null request", 1, none, FLT_ERR_NULL_ARG, true, {}, [](LoadHost&) { return fltLoad(nullptr); }},
      {"bitmap depth 2", 1, [](LoadHost& h) { h.bitmap.bitsPerPixel = 2; }, FLT_ERR_DEPTH, true, {}},
      {"bitmap depth 0", 1, [](LoadHost& h) { h.bitmap.bitsPerPixel = 0; }, FLT_ERR_DEPTH, true, {}},
      {"bitmap depth 15", 1, [](LoadHost& h) { h.bitmap.bitsPerPixel = 15; }, FLT_ERR_DEPTH, true, {}},
      {"format 7", 1, [](LoadHost& h) { h.info.format = 7; }, FLT_ERR_FORMAT, true, {}},
      {"null fileInfo",
       1,
       none,
       FLT_ERR_FORMAT,
       true,
       {},
       [](LoadHost& h) {
         h.prepare();
         h.request.fileInfo = nullptr;
         return fltLoad(&h.request);
       }},
      {"bitmap depth 16 passes, file depth 16 refused after the header",
       1,
       [](LoadHost& h) {
         h.bitmap.bitsPerPixel = 16;
         h.info.bitsPerPixel = 16;
       },
       FLT_ERR_FORMAT,
       true,
       {open, sizeProbe[0], sizeProbe[1], sizeProbe[2], "seek(3,22,0)=22", "read(3,10)=10", "close(3)=0"}},
      {"fileInfo depth 12",
       1,
       [](LoadHost& h) { h.info.bitsPerPixel = 12; },
       FLT_ERR_FORMAT,
       false,
       {"read(3,10)=10", "close(3)=0"}},
      {"fileInfo width -1",
       1,
       [](LoadHost& h) { h.info.width = -1; },
       FLT_ERR_FORMAT,
       false,
       {"read(3,10)=10", "close(3)=0"}},
      {"fileInfo width 65536",
       1,
       [](LoadHost& h) { h.info.width = 65536; },
       FLT_ERR_FORMAT,
       false,
       {"read(3,10)=10", "close(3)=0"}},
      {"open fails",
       1,
       [](LoadHost&) { kvcFailOpen(1); },
       FLT_ERR_OPEN,
       true,
       {open.substr(0, open.size() - 1) + "-1 [fault]"}},
      {"0-byte file",
       1,
       [](LoadHost& h) { putMemoryFile(h.name, {}); },
       FLT_ERR_READ,
       true,
       {open, "seek(3,0,1)=0", "seek(3,0,2)=0", "close(3)=0"}},
      {"31-byte file",
       1,
       [](LoadHost& h) {
         RasterSpec s;
         s.width = 4;
         s.height = 2;
         Bytes f = buildRaster(s);
         f.resize(31);
         putMemoryFile(h.name, f);
       },
       FLT_ERR_READ,
       false,
       {"seek(3,22,0)=22", "read(3,10)=9", "close(3)=0"}},
      {"short map read",
       1,
       shortMap(6, 3),
       FLT_ERR_READ,
       false,
       {"read(3,10)=10", "read(3,6)=3", "close(3)=0"}},
      {"map of 768 with no byte present",
       1,
       shortMap(768, 0),
       FLT_ERR_READ,
       false,
       {"read(3,10)=10", "read(3,768)=0", "close(3)=0"}},
      {"map of 900 read in pieces, 800 present",
       1,
       shortMap(900, 800),
       FLT_ERR_READ,
       false,
       {"read(3,10)=10", "read(3,768)=768", "read(3,132)=32", "close(3)=0"}},
      {"first size probe: seek to the current position fails",
       1,
       [](LoadHost&) { kvcFailSeek(1); },
       FLT_ERR_READ,
       true,
       {open, "seek(3,0,1)=-1 [fault]", "close(3)=0"}},
      {"first size probe: seek to the end fails",
       1,
       [](LoadHost&) { kvcFailSeek(2); },
       FLT_ERR_READ,
       true,
       {open, "seek(3,0,1)=0", "seek(3,0,2)=-1 [fault]", "close(3)=0"}},
      {"second size probe: seek to the current position fails",
       1,
       [](LoadHost&) { kvcFailSeek(6); },
       FLT_ERR_READ,
       false,
       {"read(3,10)=10", "seek(3,0,1)=32", "seek(3,0,1)=-1 [fault]", "close(3)=0"}},
      {"second size probe: seek to the end fails",
       1,
       [](LoadHost&) { kvcFailSeek(7); },
       FLT_ERR_READ,
       false,
       {"seek(3,0,1)=32", "seek(3,0,1)=32", "seek(3,0,2)=-1 [fault]", "close(3)=0"}},
      // A seek the kernel could not make ends the load instead of reading the
      // fields or the rows from the wrong place.
      {"seek to the header fields fails",
       1,
       [](LoadHost&) { kvcFailSeek(4); },
       FLT_ERR_READ,
       false,
       {"seek(3,0,0)=0", "seek(3,22,0)=-1 [fault]", "close(3)=0"}},
      {"row-length test: the data start query fails",
       1,
       [](LoadHost&) { kvcFailSeek(5); },
       FLT_ERR_READ,
       false,
       {"read(3,10)=10", "seek(3,0,1)=-1 [fault]", "close(3)=0"}},
      {"row-length test: the seek back to the data start fails",
       1,
       [](LoadHost&) { kvcFailSeek(9); },
       FLT_ERR_READ,
       false,
       {"seek(3,32,0)=32", "seek(3,32,0)=-1 [fault]", "close(3)=0"}},
      {"plain: the data start query before the rows fails",
       1,
       [](LoadHost&) { kvcFailSeek(10); },
       FLT_ERR_READ,
       false,
       {"alloc(1,4096)=#1", "seek(3,0,1)=-1 [fault]", "close(3)=0", "release(#1)=0"}},
      {"run-length: the data start query fails",
       2,
       [](LoadHost&) { kvcFailSeek(5); },
       FLT_ERR_READ,
       false,
       {"alloc(1,4096)=#1", "seek(3,0,1)=-1 [fault]", "close(3)=0", "release(#1)=0"}},
      {"file size reported as 0",
       1,
       [](LoadHost&) { kvcFakeFileSize(1, 0); },
       FLT_ERR_READ,
       true,
       {open, "seek(3,0,1)=0", "seek(3,0,2)=0", "close(3)=0"}},
      {"file size reported as -5 (the seek fails)",
       1,
       [](LoadHost&) { kvcFakeFileSize(1, -5); },
       FLT_ERR_READ,
       true,
       {open, "seek(3,0,1)=0", "seek(3,0,2)=-1", "close(3)=0"}},
      {"file size reported as 0x7FFFFFFF, the last byte does not read",
       1,
       [](LoadHost&) { kvcFakeFileSize(1, 0x7FFFFFFF); },
       FLT_ERR_READ,
       true,
       {open, "seek(3,0,1)=0", "seek(3,0,2)=2147483647", "seek(3,-1,1)=2147483646", "read(3,1)=0",
        "close(3)=0"}},
      {"readBufferSize 0: no allocation",
       1,
       none,
       FLT_ERR_NO_MEMORY,
       true,
       {open, sizeProbe[0], sizeProbe[1], sizeProbe[2], "seek(3,22,0)=22", "read(3,10)=10", "seek(3,0,1)=32",
        "seek(3,0,1)=32", "seek(3,0,2)=40", "seek(3,32,0)=32", "seek(3,32,0)=32", "palette(256)=1",
        "close(3)=0"},
       [](LoadHost& h) { return h.load(0); }},
      {"read buffer allocation fails",
       1,
       [](LoadHost&) { kvcFailAllocation(1); },
       FLT_ERR_NO_MEMORY,
       false,
       {"palette(256)=1", "alloc(1,4096)=null [fault]", "close(3)=0"}},
      {"row allocation fails",
       1,
       [](LoadHost&) { kvcFailAllocation(2); },
       FLT_ERR_NO_MEMORY,
       false,
       {"read(3,4096)=8", "alloc(1,4)=null [fault]", "close(3)=0", "release(#1)=0"}},
      {"sink stops with 0 at row 0",
       1,
       [](LoadHost& h) { h.stopRow = 0, h.stopValue = 0; },
       0,
       false,
       {"alloc(1,4)=#2", "note(row 0 flags 0x7 -> 0)", "release(#2)=0", "release(#1)=0", "close(3)=0"}},
      {"plain load to the end",
       1,
       none,
       FLT_OK,
       true,
       {open,
        sizeProbe[0],
        sizeProbe[1],
        sizeProbe[2],
        "seek(3,22,0)=22",
        "read(3,10)=10",
        "seek(3,0,1)=32",
        "seek(3,0,1)=32",
        "seek(3,0,2)=40",
        "seek(3,32,0)=32",
        "seek(3,32,0)=32",
        "palette(256)=1",
        "alloc(1,4096)=#1",
        "seek(3,0,1)=32",
        "read(3,4096)=8",
        "alloc(1,4)=#2",
        "note(row 0 flags 0x7 -> 1)",
        "note(row 1 flags 0xB -> 1)",
        "release(#2)=0",
        "release(#1)=0",
        "close(3)=0"}},
      // Run-length exits.
      {"run-length: read buffer allocation fails",
       2,
       [](LoadHost&) { kvcFailAllocation(1); },
       FLT_ERR_NO_MEMORY,
       false,
       {"palette(256)=1", "alloc(1,4096)=null [fault]", "close(3)=0"}},
      {"run-length: expansion allocation fails",
       2,
       [](LoadHost&) { kvcFailAllocation(2); },
       FLT_ERR_NO_MEMORY,
       false,
       {"read(3,4096)=3", "alloc(3,4)=null [fault]", "close(3)=0", "release(#1)=0"}},
      {"run-length: row allocation fails",
       2,
       [](LoadHost&) { kvcFailAllocation(3); },
       FLT_ERR_NO_MEMORY,
       false,
       {"alloc(3,4)=#2", "alloc(1,4)=null [fault]", "close(3)=0", "release(#2)=0", "release(#1)=0"}},
      {"run-length: bitmap height -1",
       2,
       [](LoadHost& h) { h.bitmap.height = -1; },
       FLT_ERR_NO_MEMORY,
       false,
       {"read(3,4096)=3", "close(3)=0", "release(#1)=0"}},
      {"run-length: bitmap height INT32_MIN",
       2,
       [](LoadHost& h) { h.bitmap.height = INT32_MIN; },
       FLT_ERR_NO_MEMORY,
       false,
       {"read(3,4096)=3", "close(3)=0", "release(#1)=0"}},
      {"run-length: bitmap height INT32_MAX (block beyond 32 bits)",
       2,
       [](LoadHost& h) { h.bitmap.height = INT32_MAX; },
       FLT_ERR_NO_MEMORY,
       false,
       {"read(3,4096)=3", "close(3)=0", "release(#1)=0"}},
      {"run-length: sink stops with -1 at row 1",
       2,
       [](LoadHost& h) { h.stopRow = 1, h.stopValue = -1; },
       -1,
       false,
       {"note(row 1 flags 0xB -> -1)", "release(#2)=0", "release(#3)=0", "release(#1)=0", "close(3)=0"}},
      {"run-length load to the end",
       2,
       none,
       FLT_OK,
       true,
       {open, "seek(3,0,1)=0", "seek(3,0,2)=35", "seek(3,0,0)=0", "seek(3,22,0)=22", "read(3,10)=10",
        "palette(256)=1", "alloc(1,4096)=#1", "seek(3,0,1)=32", "read(3,4096)=3", "alloc(3,4)=#2",
        "alloc(1,4)=#3", "note(row 0 flags 0x7 -> 1)", "note(row 1 flags 0xB -> 1)", "release(#2)=0",
        "release(#3)=0", "release(#1)=0", "close(3)=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RasterSpec s;
    s.width = 4;
    s.height = 2;
    s.type = c.type;
    s.data = c.type == 2 ? bytesOf({0x80, 0x07, 0x11}) : pattern(8, 1);
    LoadHost host;
    ASSERT_EQ(probeMemory(host, buildRaster(s)), FLT_OK);
    c.setUp(host);
    const int32_t status = c.run ? c.run(host) : host.load();
    EXPECT_EQ(status, c.status) << "have " << status << ", want " << c.status;
    const std::vector<std::string> lines = withoutLineNumbers(journalLines());
    std::vector<std::string> have = lines;
    if (!c.whole && have.size() > c.tail.size())
      have.erase(have.begin(), have.end() - static_cast<ptrdiff_t>(c.tail.size()));
    EXPECT_EQ(have, c.tail) << (c.whole ? "journal" : "journal tail") << " have:" << joinLines(have)
                            << "\nwant:" << joinLines(c.tail) << "\nwhole journal:" << joinLines(lines);
    EXPECT_EQ(endCheckProblems(), "");
  }
}

// ------------------------------------------------------------------ windowed run-length loads

// The whole expansion as the loader made it before windows, kept as the
// reference: the stream (count bytes from the data start, 0 where the file has
// ended) is taken a whole code at a time into a block of capacity bytes until
// count is reached or the block is full; a code cut off by the end of the
// stream is dropped, a run is clipped at the block's end, the rest of the
// block is 0. taken is the stream bytes taken.
struct WholeExpansion {
  Bytes block;
  uint64_t taken = 0;
};

WholeExpansion expandWhole(const Bytes& file, size_t dataStart, uint64_t count, size_t capacity) {
  auto at = [&](uint64_t k) -> uint8_t {
    const uint64_t p = dataStart + k;
    return p < file.size() ? file[static_cast<size_t>(p)] : 0;
  };
  WholeExpansion w;
  w.block.assign(capacity, 0);
  size_t pos = 0;
  uint64_t i = 0;
  while (i < count && pos < capacity) {
    const uint8_t c = at(i);
    if (c != 0x80) {
      w.block[pos++] = c;
      i += 1;
    } else if (i + 1 >= count) {
      i = count;
    } else if (at(i + 1) == 0) {
      w.block[pos++] = 0x80;
      i += 2;
    } else if (i + 2 >= count) {
      i = count;
    } else {
      for (size_t k = 0; k <= at(i + 1) && pos < capacity; ++k) w.block[pos++] = at(i + 2);
      i += 3;
    }
  }
  w.taken = i;
  return w;
}

// A host that checks each row as it arrives against the reference and, at
// one row, rewrites the records it handed in.
struct WindowWatch {
  FltFileInfo* info = nullptr;
  FltBitmap* bitmap = nullptr;
  const WholeExpansion* whole = nullptr;
  size_t rowBytes = 0;  // the padded row length of the file as described before the load
  size_t rows = 0;      // the bitmap's height + 1 before the load
  int32_t stopRow = -1, stopValue = 1;
  int32_t changeRow = -1;  // the sink rewrites the records after checking this row
  FltFileInfo changedInfo;
  int32_t changedBitmapHeight = 0, changedBitmapDepth = 0;
  int32_t next = 0;
  std::string problem;
};

int32_t FLT_STDCALL watchRow(FltFileInfo* fileInfo, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                             int32_t rowIndex, int32_t one, FltOpaque userData) {
  WindowWatch& w = *reinterpret_cast<WindowWatch*>(userData);
  auto fail = [&](const std::string& what) {
    if (w.problem.empty()) w.problem = "row " + std::to_string(rowIndex) + ": " + what;
  };
  if (fileInfo != w.info || bitmap != w.bitmap || one != 1) fail("not the host's records, or not 1");
  if (rowIndex != w.next) fail("index, want " + std::to_string(w.next));
  if (rowIndex >= w.info->height) fail("at or past the record's height " + std::to_string(w.info->height));
  if (static_cast<size_t>(rowIndex) >= w.rows) fail("past the expansion buffer");
  uint32_t want = FLT_ROW_BASE | (rowIndex == 0 ? FLT_ROW_FIRST : 0u);
  if (int64_t{rowIndex} == int64_t{bitmap->height} - 1) want |= FLT_ROW_LAST;
  if (flags != want) fail("flags");
  if (w.problem.empty() && static_cast<size_t>(rowIndex) < w.rows) {
    const uint8_t* expected = w.whole->block.data() + static_cast<size_t>(rowIndex) * w.rowBytes;
    if (memcmp(row, expected, w.rowBytes) != 0)
      fail("have " + hex(row, w.rowBytes, 24) + "\nwant " + hex(expected, w.rowBytes, 24));
  }
  w.next = rowIndex + 1;
  if (rowIndex == w.changeRow) {
    // Everything the expansion was sized from, changed under it.
    w.info->width = w.changedInfo.width;
    w.info->bitsPerPixel = w.changedInfo.bitsPerPixel;
    w.info->height = w.changedInfo.height;
    w.info->format = w.changedInfo.format;
    w.bitmap->height = w.changedBitmapHeight;
    w.bitmap->bitsPerPixel = w.changedBitmapDepth;
  }
  return rowIndex == w.stopRow ? w.stopValue : 1;
}

// Reads of the file's data, each of readBufferSize bytes; the lines after the
// read buffer's allocation.
size_t dataReads(uint32_t readBufferSize, std::string* odd) {
  const std::vector<std::string> lines = journalLines();
  const std::string want = "read(3," + std::to_string(readBufferSize) + ")=";
  size_t reads = 0;
  bool after = false;
  for (const std::string& l : lines) {
    if (!after) {
      after = l.compare(0, 8, "alloc(1,") == 0;
      continue;
    }
    if (l.compare(0, 5, "read(") != 0) continue;
    if (l.compare(0, want.size(), want) == 0) {
      ++reads;
    } else if (odd->empty()) {
      *odd = l;
    }
  }
  return reads;
}

struct WindowCase {
  std::string what;
  uint32_t width, height, depth;
  Bytes stream;
  uint32_t readBufferSize;
  int32_t bitmapHeight;
  int32_t fileHeight;      // FltFileInfo.height handed in
  int64_t fakeSize = -1;   // the file size the kernel reports; -1: the real one
  uint32_t mapLength = 0;  // an equal-RGB map before the stream
  int32_t stopRow = -1, stopValue = 1;
  int32_t changeRow = -1;
  int32_t changedWidth = 0, changedDepth = 0, changedHeight = 0, changedBitmapHeight = 0;
  size_t windowRows = ras::kDefaultWindowRows;  // the load's window, as fltLoad's or of a few rows
};

// One load against the reference: every row, its flags, the status, the
// reads (as many as the reference takes stream bytes for the windows that
// were expanded, each of readBufferSize bytes) and the kernel's end check.
void checkWindowedLoad(const WindowCase& c) {
  SCOPED_TRACE(c.what);
  RasterSpec s;
  s.width = c.width;
  s.height = c.height;
  s.depth = c.depth;
  s.type = 2;
  s.data = c.stream;
  if (c.mapLength) {
    s.maptype = 1;
    s.maplength = c.mapLength;
    s.map = pattern(c.mapLength, c.mapLength);
  }
  const Bytes file = buildRaster(s);
  LoadHost host;
  ASSERT_EQ(probeMemory(host, file), FLT_OK);
  if (c.fakeSize >= 0) kvcFakeFileSize(1, c.fakeSize);
  host.info.height = c.fileHeight;
  host.bitmap.height = c.bitmapHeight;
  const size_t rowBytes = paddedRowBytes(c.width, c.depth);
  const size_t rows = static_cast<size_t>(c.bitmapHeight) + 1;
  const size_t dataStart = 32 + c.mapLength;
  const int64_t size = c.fakeSize >= 0 ? c.fakeSize : static_cast<int64_t>(file.size());
  const uint64_t count = size > static_cast<int64_t>(dataStart) ? static_cast<uint64_t>(size) - dataStart : 0;
  const WholeExpansion whole = expandWhole(file, dataStart, count, rows * rowBytes);

  WindowWatch w;
  w.info = &host.info;
  w.bitmap = &host.bitmap;
  w.whole = &whole;
  w.rowBytes = rowBytes;
  w.rows = rows;
  w.stopRow = c.stopRow;
  w.stopValue = c.stopValue;
  w.changeRow = c.changeRow;
  w.changedInfo = host.info;
  w.changedInfo.width = c.changedWidth;
  w.changedInfo.bitsPerPixel = c.changedDepth;
  w.changedInfo.height = c.changedHeight;
  w.changedInfo.format = FLT_FORMAT_RAS;
  w.changedBitmapHeight = c.changedBitmapHeight;
  w.changedBitmapDepth = c.changedDepth == 8 ? 24 : 8;
  host.prepare(c.readBufferSize);
  host.request.rowSink = watchRow;
  host.request.userData = reinterpret_cast<FltOpaque>(&w);
  const int32_t status = c.windowRows == ras::kDefaultWindowRows ? fltLoad(&host.request)
                                                                 : ras::loadImage(&host.request, c.windowRows);

  ASSERT_EQ(w.problem, "");
  const bool stopped = c.stopRow >= 0 && w.next == c.stopRow + 1;
  EXPECT_EQ(status, stopped ? c.stopValue : FLT_OK);
  if (!stopped) {
    // The rows ran to the record's height (as it stood at the end) or to the
    // end of the expansion buffer.
    EXPECT_TRUE(w.next >= host.info.height || static_cast<size_t>(w.next) >= rows)
        << w.next << " rows delivered, record height " << host.info.height << ", buffer rows " << rows;
  }
  // Windows of whole rows up to the one of the last row delivered were expanded.
  size_t expanded = 0;
  if (rowBytes > 0) {
    const size_t perWindow = ras::windowRows(rowBytes, rows, c.windowRows);
    const size_t last = w.next > 0 ? static_cast<size_t>(w.next - 1) : 0;
    expanded = std::min(last / perWindow * perWindow + perWindow, rows) * rowBytes;
  }
  const uint64_t taken = rowBytes > 0 ? expandWhole(file, dataStart, count, expanded).taken : 0;
  std::string odd;
  EXPECT_EQ(dataReads(c.readBufferSize, &odd), 1 + taken / c.readBufferSize)
      << "stream bytes taken " << taken << " of " << count;
  EXPECT_EQ(odd, "") << "a read of another size";
  EXPECT_EQ(endCheckProblems(), "");
}

// Streams written to be hard on the windows: runs of every length up to 256
// (many of value 0x80 or of the full 256), escaped 0x80s every other byte,
// literal stretches of any length, and codes cut off at the end or a run
// last, which windows of a few short rows cut.
Bytes hostileStream(std::mt19937& rng, size_t outputBytes) {
  Bytes s;
  size_t produced = 0;
  const int style = static_cast<int>(rng() % 4);
  while (produced < outputBytes) {
    const uint32_t pick = rng() % 16;
    if (style == 0 || pick < 4) {  // escaped 0x80 and one literal: the dense case
      s.insert(s.end(), {0x80, 0x00, static_cast<uint8_t>(rng() % 0x7F)});
      produced += 2;
    } else if (pick < 10 || style == 1) {  // a run
      const uint32_t n = rng() % 3 == 0 ? 255 : 1 + rng() % 255;
      const uint8_t v = rng() % 4 == 0 ? 0x80 : static_cast<uint8_t>(rng());
      s.insert(s.end(), {0x80, static_cast<uint8_t>(n), v});
      produced += n + 1;
    } else {  // literals
      const size_t n = rng() % 3 == 0 ? 1 + rng() % 600 : 1 + rng() % 12;
      for (size_t k = 0; k < n; ++k) {
        uint8_t v = static_cast<uint8_t>(rng());
        if (v == 0x80) v = 0x81;
        s.push_back(v);
      }
      produced += n;
    }
  }
  switch (rng() % 6) {
    case 0:
      s.push_back(0x80);
      break;
    case 1:
      s.insert(s.end(), {0x80, static_cast<uint8_t>(1 + rng() % 255)});
      break;
    case 2:
      s.resize(rng() % (s.size() + 1));
      break;  // short
    case 3:
      s.insert(s.end(), {0x80, static_cast<uint8_t>(1 + rng() % 255), static_cast<uint8_t>(rng())});
      break;  // the stream ends with a run
    default:
      break;
  }
  return s;
}

TEST(LoadWindows, MatchTheWholeExpansion) {
  std::mt19937 rng(20261224);
  const uint32_t depths[] = {1, 4, 8, 24, 32};
  const uint32_t sizes[] = {1, 2, 3, 7, 64, 4093, 4096, 65536, 1u << 20};
  // Windows of one, two and three rows and fltLoad's own.
  const size_t windows[] = {1, 2, 3, ras::kDefaultWindowRows};
  // Rows of at most 6 bytes, padded: widest per depth.
  auto narrowWidth = [](uint32_t depth) -> uint32_t {
    return depth == 1 ? 48 : depth == 4 ? 12 : depth == 8 ? 6 : depth == 24 ? 2 : 1;
  };
  auto randomCase = [&](uint32_t maxWidth, uint32_t maxHeight) {
    WindowCase c;
    c.depth = depths[rng() % 5];
    c.width = 1 + rng() % (maxWidth == 0 ? narrowWidth(c.depth) : maxWidth);
    c.windowRows = windows[rng() % 4];
    c.height = rng() % (maxHeight + 1);
    const size_t rowBytes = paddedRowBytes(c.width, c.depth);
    // Streams short of the image, about its size, and far longer.
    const double scale[] = {0.0, 0.3, 1.0, 1.0, 1.0, 2.5};
    c.stream = hostileStream(rng, static_cast<size_t>(scale[rng() % 6] * rowBytes * c.height) + rng() % 4);
    c.readBufferSize = sizes[rng() % 9];
    if (c.stream.size() > 50000 && c.readBufferSize < 64) c.readBufferSize = 4096;
    const int32_t h = static_cast<int32_t>(c.height);
    const int32_t heights[] = {h, h, h - 1, h + 1, 0, 2 * h + 3};
    c.bitmapHeight = heights[rng() % 6];
    if (c.bitmapHeight < 0) c.bitmapHeight = 0;
    c.fileHeight = rng() % 4 == 0 ? heights[rng() % 6] : h;
    if (rng() % 5 == 0) c.mapLength = 3 * (1 + rng() % 256);
    const int64_t real = 32 + c.mapLength + static_cast<int64_t>(c.stream.size());
    switch (rng() % 8) {
      case 0:
        c.fakeSize = real + 1 + rng() % 5000;
        break;  // zeros beyond the file
      case 1:
        c.fakeSize = 33 + c.mapLength + rng() % (c.stream.size() + 1);
        break;  // the stream cut
      case 2:
        c.fakeSize = (int64_t{1} << 32) + real;
        break;  // beyond 4 GiB
      default:
        break;
    }
    if (rng() % 4 == 0) {
      c.stopRow = static_cast<int32_t>(rng() % (c.height + 2));
      const int32_t values[] = {0, 2, -1};
      c.stopValue = values[rng() % 3];
    }
    if (rng() % 3 == 0) {
      c.changeRow = static_cast<int32_t>(rng() % (c.height + 1));
      c.changedWidth = static_cast<int32_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 70000);
      c.changedDepth = static_cast<int32_t>(depths[rng() % 5]);
      const int32_t more[] = {-1, 0, h / 2, h + 5, INT32_MAX};
      c.changedHeight = more[rng() % 5];
      c.changedBitmapHeight = more[rng() % 5];
    }
    c.what = "depth " + std::to_string(c.depth) + " width " + std::to_string(c.width) + " height " +
             std::to_string(c.height) + " bitmap height " + std::to_string(c.bitmapHeight) +
             " record height " + std::to_string(c.fileHeight) + " stream " + std::to_string(c.stream.size()) +
             " readBufferSize " + std::to_string(c.readBufferSize) + " size " + std::to_string(c.fakeSize) +
             " stop " + std::to_string(c.stopRow) + " change at " + std::to_string(c.changeRow) + " window " +
             std::to_string(c.windowRows);
    return c;
  };
  // Rows of 2 to 6 bytes, so that windows of a few rows cut runs, escapes
  // and counts nearly everywhere; small images, a window each at the
  // default; images of several windows; rows wider than a window.
  for (int n = 0; n < 3000; ++n) {
    checkWindowedLoad(randomCase(0, 60));
    if (HasFatalFailure()) return;
  }
  for (int n = 0; n < 3000; ++n) {
    checkWindowedLoad(randomCase(40, 20));
    if (HasFatalFailure()) return;
  }
  for (int n = 0; n < 200; ++n) {
    checkWindowedLoad(randomCase(1500, 700));
    if (HasFatalFailure()) return;
  }
  for (int n = 0; n < 12; ++n) {
    WindowCase c = randomCase(1, 3);
    c.depth = 32;
    c.width = 65535 - rng() % 3;  // 262 140 bytes a row, more than a window
    c.stream = hostileStream(rng, 5 * paddedRowBytes(c.width, c.depth));
    c.readBufferSize = 65536;
    c.what = "wide rows, " + c.what;
    checkWindowedLoad(c);
    if (HasFatalFailure()) return;
  }
}

// A run of 256 (and an escaped 0x80 and a held code) at every distance from a
// window's end, for each read buffer size: the rest of a run cut by the window
// is written at the start of the next.
TEST(LoadWindows, RunsAcrossTheWindowEnd) {
  const uint32_t width = 1001;  // 8 bits: rows of 1002 bytes
  const size_t rowBytes = 1002;
  const uint32_t height = 600;
  const size_t window = ras::windowRows(rowBytes, height + 1) * rowBytes;
  ASSERT_LT(window, rowBytes * height) << "the image must span several windows";
  for (size_t before : {size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{255}, size_t{256}, size_t{257}}) {
    for (uint32_t size : {1u, 3u, 4096u, 65536u}) {
      // Runs of 0x11 up to the window's end less before, then codes across it.
      Bytes image(window - before, 0x11);
      const Bytes tail = concat({repeat(0x42, 256), bytesOf({0x80}), repeat(0x43, 3), bytesOf({0x44, 0x45})});
      image.insert(image.end(), tail.begin(), tail.end());
      Bytes stream = makeRleStream(image);
      WindowCase c;
      c.what = "run ends " + std::to_string(before) + " bytes before the window's end, readBufferSize " +
               std::to_string(size);
      c.width = width;
      c.height = height;
      c.depth = 8;
      c.stream = stream;
      c.readBufferSize = size;
      c.bitmapHeight = static_cast<int32_t>(height);
      c.fileHeight = static_cast<int32_t>(height);
      checkWindowedLoad(c);
      // The same stream ending with the run, and cut after the run's escape.
      const size_t runAt = stream.size() - makeRleStream(tail).size();
      const std::string what = c.what;
      c.what = what + ", the stream ends with the run";
      c.stream.resize(runAt + 3);
      checkWindowedLoad(c);
      c.what = what + ", the stream cut after the run's escape";
      c.stream.resize(runAt + 1);
      checkWindowedLoad(c);
    }
  }
}

// The file is read while rows are delivered: a file rewritten by someone else
// after the first row gives the later windows' rows from its new bytes.
struct Rewrite {
  std::string path;
  Bytes replacement;
  std::vector<Bytes> rows;
  size_t rowBytes;
};

int32_t FLT_STDCALL rewriteAfterFirstRow(FltFileInfo*, FltBitmap*, uint8_t* row, uint32_t, int32_t rowIndex,
                                         int32_t, FltOpaque userData) {
  Rewrite& r = *reinterpret_cast<Rewrite*>(userData);
  r.rows.emplace_back(row, row + r.rowBytes);
  if (rowIndex == 0 && !writeFile(r.path, r.replacement)) return -100;
  return 1;
}

TEST(LoadWindows, AFileChangedDuringTheLoadChangesTheLaterRows) {
  const uint32_t width = 1000, height = 600;  // 8 bits: several windows of rows
  auto fileOf = [&](uint8_t value) {
    RasterSpec s;
    s.width = width;
    s.height = height;
    s.type = 2;
    s.data = makeRleStream(Bytes(size_t{width} * height, value));
    return buildRaster(s);
  };
  const Bytes before = fileOf(0x11);
  TempFile file(before);
  ASSERT_TRUE(file.ok()) << "could not make " << file.path();
  kvcReset();
  LoadHost host(file.name());
  ASSERT_EQ(host.probe(), FLT_OK);
  kvcReset();
  Rewrite r{file.path(), fileOf(0x22), {}, width};
  ASSERT_EQ(r.replacement.size(), before.size());
  host.prepare(1024);
  host.request.rowSink = rewriteAfterFirstRow;
  host.request.userData = reinterpret_cast<FltOpaque>(&r);
  ASSERT_EQ(fltLoad(&host.request), FLT_OK);
  ASSERT_EQ(r.rows.size(), size_t{height});
  const size_t perWindow = ras::windowRows(width, height + 1);
  ASSERT_LT(perWindow, size_t{height});
  EXPECT_EQ(r.rows[0], Bytes(width, 0x11)) << "the first window was expanded before the change";
  EXPECT_EQ(r.rows[perWindow - 1], Bytes(width, 0x11));
  EXPECT_EQ(r.rows.back(), Bytes(width, 0x22)) << "the last rows come from bytes read after the change";
  EXPECT_EQ(endCheckProblems(), "");
}

// ------------------------------------------------------------------ mended faults

bool holdsFreshFill(const LoadHost& host) {
  for (const RowRecord& r : host.rows)
    for (uint8_t b : r.bytes)
      if (b == 0xCD) return true;
  return false;
}

// The expansion buffer holds bitmap height + 1 rows; a stream that codes far
// more, or one code that runs past the end, is cut there (the kernel's guards
// around the block show any stray write at the release).
TEST(LoadMended, ExpansionStaysInsideItsBuffer) {
  const Bytes image = pattern(8, 21);  // 8-bit 4x2
  Bytes flood;
  for (int k = 0; k < 40; ++k) flood.insert(flood.end(), {0x80, 0xFF, 0x41});
  const Bytes longStream = concat({makeRleStream(image), flood, pattern(1000, 22), bytesOf({0x80, 0xFF})});
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Bytes> rows;
  };
  const Case cases[] = {
      {"a stream far longer than the image", longStream, rowsOf(image, 4, 2)},
      {"one run of 256 into 12 bytes", bytesOf({0x80, 0xFF, 0x41}), rowsOf(repeat(0x41, 8), 4, 2)},
      {"literals past the end", pattern(5000, 23), rowsOf(pattern(5000, 23), 4, 2)},
  };
  for (const Case& c : cases) {
    for (uint32_t size : {1u, 7u, 4096u}) {
      SCOPED_TRACE(std::string(c.what) + ", readBufferSize " + std::to_string(size));
      RasterSpec s;
      s.width = 4;
      s.height = 2;
      s.type = 2;
      s.data = c.stream;
      LoadHost host;
      ASSERT_EQ(loadMemory(host, buildRaster(s), size), FLT_OK);
      EXPECT_EQ(rowsMismatch(host, c.rows), "");
      EXPECT_EQ(endCheckProblems(), "");
    }
  }
}

// A file description taller than the bitmap: run-length rows beyond the
// expansion buffer are not delivered, and the load still succeeds.
TEST(LoadMended, RowsBeyondTheExpansionAreNotDelivered) {
  struct Case {
    int32_t fileHeight, bitmapHeight;
    size_t delivered;
  };
  for (const Case& c : {Case{10, 2, 3}, Case{10, 0, 1}, Case{4, 2, 3}, Case{3, 2, 3}}) {
    SCOPED_TRACE("fileInfo height " + std::to_string(c.fileHeight) + ", bitmap height " +
                 std::to_string(c.bitmapHeight));
    const Bytes image = pattern(4 * 10, 31);
    RasterSpec s = imageRaster(4, 10, 8, 2, image);
    LoadHost host;
    ASSERT_EQ(probeMemory(host, buildRaster(s)), FLT_OK);
    host.info.height = c.fileHeight;
    host.bitmap.height = c.bitmapHeight;
    EXPECT_EQ(host.load(), FLT_OK);
    EXPECT_EQ(rowsMismatch(host, rowsOf(image, 4, c.delivered)), "");
    EXPECT_EQ(endCheckProblems(), "");
  }
}

// Bytes the file does not hold reach the sink as 0, never as the content of a
// fresh block (0xCD).
TEST(LoadMended, NoUninitialisedByteReachesTheSink) {
  struct Case {
    const char* what;
    uint32_t width, height, type;
    Bytes data;
    int shortRead;  // read number (from the loader's first) cut to shortCount bytes; 0: none
    uint32_t shortCount;
    std::vector<Bytes> rows;
  };
  const Bytes d = pattern(40, 41);
  auto part = [&](size_t n) { return Bytes(d.begin(), d.begin() + static_cast<ptrdiff_t>(n)); };
  const std::vector<Case> cases = {
      {"plain file 7 bytes short of 3 rows", 5, 3, 1, part(7), 0, 0, rowsOf(part(7), 6, 3)},
      {"plain file with no data", 5, 3, 1, {}, 0, 0, rowsOf({}, 6, 3)},
      {"plain data read cut to 3 bytes", 4, 2, 1, part(8), 2, 3, rowsOf(part(3), 4, 2)},
      {"run-length stream for 6 of 12 bytes", 4, 3, 2, makeRleStream(part(6)), 0, 0, rowsOf(part(6), 4, 3)},
      {"run-length file with no stream", 4, 3, 2, {}, 0, 0, rowsOf({}, 4, 3)},
      {"run-length stream read cut to 2 bytes", 4, 2, 2, bytesOf({0x11, 0x12, 0x13, 0x80, 0x04, 0x14}), 2, 2,
       rowsOf(bytesOf({0x11, 0x12}), 4, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RasterSpec s;
    s.width = c.width;
    s.height = c.height;
    s.type = c.type;
    s.data = c.data;
    LoadHost host;
    ASSERT_EQ(probeMemory(host, buildRaster(s)), FLT_OK);
    if (c.shortRead) kvcShortRead(c.shortRead, c.shortCount);
    EXPECT_EQ(host.load(), FLT_OK);
    EXPECT_FALSE(holdsFreshFill(host)) << "a row holds 0xCD, the content of a fresh kernel block";
    EXPECT_EQ(rowsMismatch(host, c.rows), "");
    EXPECT_EQ(endCheckProblems(), "");
  }
}

// A run code cut off by the end of the stream is dropped; the bytes after the
// stream's end (which the file here really holds) are not taken.
TEST(LoadMended, RunCodeCutByTheEndOfTheStreamIsDropped) {
  struct Case {
    const char* what;
    Bytes stream;  // as far as the reported file size reaches
    Bytes beyond;  // real bytes after the reported end
  };
  const Case cases[] = {
      {"80 last", bytesOf({0x11, 0x22, 0x80}), {}},
      {"80 05 last", bytesOf({0x11, 0x22, 0x80, 0x05}), {}},
      {"80 last, the file goes on with 05 77", bytesOf({0x11, 0x22, 0x80}), bytesOf({0x05, 0x77})},
      {"80 05 last, the file goes on with 77", bytesOf({0x11, 0x22, 0x80, 0x05}), bytesOf({0x77, 0x77})},
      {"80 00 last is a whole code", bytesOf({0x11, 0x22, 0x80, 0x00}), bytesOf({0x77})},
  };
  for (const Case& c : cases) {
    for (uint32_t size : {1u, 2u, 3u, 4096u}) {
      SCOPED_TRACE(std::string(c.what) + ", readBufferSize " + std::to_string(size));
      RasterSpec s;
      s.width = 4;
      s.height = 2;
      s.type = 2;
      s.data = concat({c.stream, c.beyond});
      LoadHost host;
      ASSERT_EQ(probeMemory(host, buildRaster(s)), FLT_OK);
      if (!c.beyond.empty()) kvcFakeFileSize(1, 32 + static_cast<int64_t>(c.stream.size()));
      EXPECT_EQ(host.load(size), FLT_OK);
      Bytes want = bytesOf({0x11, 0x22});
      if (c.stream.back() == 0x00) want.push_back(0x80);
      EXPECT_EQ(rowsMismatch(host, rowsOf(want, 4, 2)), "");
      EXPECT_EQ(endCheckProblems(), "");
    }
  }
}

// A reported size beyond 4 GiB: the stream is taken as that long; what the file
// does not hold reads as 0, so the rows still load.
TEST(LoadMended, FileSizeBeyondFourGiB) {
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const Bytes image = pattern(4 * 3, 51);
    RasterSpec s = imageRaster(4, 3, 8, type, image);
    const Bytes file = buildRaster(s);
    LoadHost host;
    ASSERT_EQ(probeMemory(host, file), FLT_OK);
    kvcFakeFileSize(1, (int64_t{1} << 32) + static_cast<int64_t>(file.size()));
    EXPECT_EQ(host.load(), FLT_OK);
    EXPECT_EQ(rowsMismatch(host, rowsOf(image, 4, 3)), "");
    EXPECT_EQ(endCheckProblems(), "");
  }
}

// A size of exactly 0x7FFFFFFF is what a kernel reports for a file it cannot
// measure; reading the last byte cannot tell such a file from one of exactly
// that length, so the size is never believed and the load ends cleanly.
TEST(LoadMended, SizeOf0x7FFFFFFFIsNeverBelieved) {
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const Bytes image = pattern(4 * 2, 61);
    const Bytes head = buildRaster(imageRaster(4, 2, 8, type, image));
    TempFile file(head, 0x7FFFFFFFull);  // sparse: the rest reads as 0
    ASSERT_TRUE(file.ok()) << "could not make " << file.path();
    kvcReset();
    LoadHost host(file.name());
    ASSERT_EQ(host.probe(), FLT_OK);
    kvcReset();
    const int32_t status = host.load();
    EXPECT_EQ(status, FLT_ERR_READ) << "have " << status << ", want FLT_ERR_READ";
    const std::vector<std::string> tail = {"seek(3,0,2)=2147483647", "seek(3,-1,1)=2147483646", "read(3,1)=1",
                                           "seek(3,0,1)=2147483647", "close(3)=0"};
    const std::vector<std::string> lines = withoutLineNumbers(journalLines());
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()), tail)
        << joinLines(lines);
    EXPECT_TRUE(host.rows.empty());
    EXPECT_EQ(endCheckProblems(), "");
  }
}

TEST(LoadMended, NegativeHeightsLoadSafely) {
  struct Case {
    const char* what;
    uint32_t type;
    int32_t fileHeight, bitmapHeight;
    int32_t status;
    std::vector<uint32_t> flags;  // of the rows delivered (the file's rows in order)
  };
  const Case cases[] = {
      {"plain, fileInfo height -1", 1, -1, 2, FLT_OK, {}},
      {"plain, fileInfo height INT32_MIN", 1, INT32_MIN, 2, FLT_OK, {}},
      {"run-length, fileInfo height -1", 2, -1, 2, FLT_OK, {}},
      {"run-length, fileInfo height INT32_MIN", 2, INT32_MIN, 2, FLT_OK, {}},
      {"plain, bitmap height -5: rows without LAST", 1, 2, -5, FLT_OK, {0x7, 0x3}},
      {"plain, bitmap height INT32_MIN", 1, 2, INT32_MIN, FLT_OK, {0x7, 0x3}},
      {"run-length, bitmap height -1", 2, 2, -1, FLT_ERR_NO_MEMORY, {}},
      {"run-length, bitmap height -5", 2, 2, -5, FLT_ERR_NO_MEMORY, {}},
      {"run-length, bitmap height 0", 2, 2, 0, FLT_OK, {0x7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = pattern(8, 71);
    LoadHost host;
    ASSERT_EQ(probeMemory(host, buildRaster(imageRaster(4, 2, 8, c.type, image))), FLT_OK);
    host.info.height = c.fileHeight;
    host.bitmap.height = c.bitmapHeight;
    const int32_t status = host.load();
    EXPECT_EQ(status, c.status) << "have " << status << ", want " << c.status;
    EXPECT_EQ(flagsOf(host), c.flags)
        << "flags have" << hexList(flagsOf(host)) << ", want" << hexList(c.flags);
    EXPECT_EQ(rowsMismatch(host, rowsOf(image, 4, c.flags.size())), "");
    EXPECT_EQ(endCheckProblems(), "");
  }
}

}  // namespace
}  // namespace rastest
