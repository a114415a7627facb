// The header analysis of info --verbose and check, on files built byte by
// byte: one table of files and the problems each must have (code and
// severity, nothing more and nothing less), and one of derived facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "inspect.h"
#include "raster_builder.h"

using namespace rastest;
using rasconv::analyseRas;
using rasconv::RasAnalysis;
using rasconv::Severity;

namespace {

// 5x3 at 8 bits: rows of 5 bytes, padded to 6; 18 data bytes.
RasterSpec gray8() {
  // Type 1 and the absence of a map come from RasterSpec's defaults. The file is 32 + 18 = 50
  // bytes, the figure the cuts below start from.
  RasterSpec s;
  s.width = 5;
  s.height = 3;
  s.depth = 8;
  s.length = 18;
  s.data = repeat(7, 18);
  return s;
}

// Pixels of 3, in the map of 4 (or longer) entries.
RasterSpec mapped8(uint32_t entries) {
  RasterSpec s = gray8();
  s.data = repeat(3, 18);
  s.maptype = 1;
  s.maplength = 3 * entries;
  for (uint32_t plane = 0; plane < 3; ++plane)
    for (uint32_t i = 0; i < entries; ++i) s.map.push_back(uint8_t(i * 40 + plane));
  return s;
}

// A plain file of width x height at depth with a map of entries (all 5) and these data bytes.
RasterSpec withMap(uint32_t width, uint32_t height, uint32_t depth, uint32_t entries, Bytes data) {
  RasterSpec s;
  s.width = width;
  s.height = height;
  s.depth = depth;
  s.length = uint32_t(data.size());
  s.maptype = 1;
  s.maplength = 3 * entries;
  s.map = repeat(5, 3 * entries);
  s.data = std::move(data);
  return s;
}

// 5x3 at 8 bits, run-length: every row is 6 bytes of 0x11 (a run of 6: 80 05 11), 9 stream bytes.
RasterSpec rle8() {
  RasterSpec s = gray8();
  s.type = 2;
  s.data = concat({bytesOf({0x80, 5, 0x11}), bytesOf({0x80, 5, 0x11}), bytesOf({0x80, 5, 0x11})});
  s.length = 9;
  return s;
}

Bytes cut(Bytes b, size_t n) {
  // n must not exceed the size, or the subtraction wraps to a huge length. b is a copy, so the
  // caller's bytes stay whole.
  b.resize(b.size() - n);
  return b;
}

struct Want {
  const char* code;
  Severity severity;
};

// An empty want means the file must have no problems at all.
struct Case {
  const char* name;
  Bytes file;
  std::vector<Want> want;
};

std::string describe(const RasAnalysis& a) {
  std::string s;
  for (const auto& p : a.problems)
    s += std::string("\n    ") + (p.severity == Severity::Error ? "error " : "note ") + p.code + ": " + p.text;
  return s.empty() ? " none" : s;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  const Severity E = Severity::Error, N = Severity::Note;
  c.push_back({"a good plain file", buildRaster(gray8()), {}});
  c.push_back({"a good mapped file", buildRaster(mapped8(4)), {}});
  c.push_back({"a good run-length file", buildRaster(rle8()), {}});
  c.push_back({"empty file", {}, {{"not-raster", E}}});
  c.push_back({"text", bytesOf({'h', 'e', 'l', 'l', 'o'}), {{"not-raster", E}}});
  {
    RasterSpec s = gray8();
    s.magic = 0x956AA659u;
    c.push_back({"byte-swapped signature", buildRaster(s), {{"byte-swapped", E}}});
  }
  c.push_back({"header of 31 bytes", cut(buildRaster(gray8()), 18 + 1), {{"header-cut", E}}});
  c.push_back({"data one row short", cut(buildRaster(gray8()), 6), {{"data-cut", E}}});
  // The last byte is only the last row's pad byte; readers that pad rows still refuse it.
  c.push_back({"data one pad byte short", cut(buildRaster(gray8()), 1), {{"data-cut", E}}});
  {
    Bytes f = buildRaster(gray8());
    f.push_back(0);
    c.push_back({"a byte past the last row", f, {{"data-past-end", N}}});
  }
  {
    RasterSpec s = gray8();
    s.length = 15;  // the unpadded size
    c.push_back({"ras_length without the padding", buildRaster(s), {{"length-mismatch", E}}});
    s.length = 0;
    c.push_back({"ras_length 0 in a standard file", buildRaster(s), {{"length-mismatch", E}}});
    s.type = 0;
    c.push_back({"ras_length 0 in an old-type file", buildRaster(s), {{"type-old", N}, {"length-old", N}}});
    s.length = 18;
    c.push_back({"an old-type file", buildRaster(s), {{"type-old", N}}});
  }
  {
    RasterSpec s = gray8();
    s.length = 15;
    s.data = repeat(7, 15);
    c.push_back({"rows not padded, file exactly that long", buildRaster(s), {{"rows-unpadded", E}}});
  }
  c.push_back({"map cut short", cut(buildRaster(mapped8(4)), 18 + 5), {{"map-cut", E}}});
  {
    // Pixels past the file's own map, plain and run-length; the pad byte and
    // the bits after the last pixel of a row are no pixels.
    RasterSpec s = mapped8(4);
    s.data[16] = 4;
    c.push_back({"an 8-bit pixel past a 4-entry map", buildRaster(s), {{"index-past-map", E}}});
    s = mapped8(4);
    s.data[5] = s.data[11] = 0xFF;
    c.push_back({"8-bit pad bytes past the map", buildRaster(s), {}});
    RasterSpec r = rle8();  // every pixel 0x11
    r.maptype = 1;
    r.maplength = 3 * 18;
    r.map = repeat(9, 3 * 18);
    c.push_back({"run-length pixels within an 18-entry map", buildRaster(r), {}});
    r.maplength = 3 * 17;
    r.map = repeat(9, 3 * 17);
    c.push_back({"run-length pixels past a 17-entry map", buildRaster(r), {{"index-past-map", E}}});
    RasterSpec b = withMap(9, 2, 1, 1, bytesOf({0x00, 0x7F, 0x00, 0x00}));  // bits past the 9th are no pixels
    c.push_back({"1 bit, a 1-entry map, bits set only past the width", buildRaster(b), {}});
    b.data = bytesOf({0x00, 0x00, 0x00, 0x80});
    c.push_back({"1 bit, a 1-entry map, the 9th pixel set", buildRaster(b), {{"index-past-map", E}}});
    RasterSpec q = withMap(3, 1, 4, 3, bytesOf({0x12, 0x0F}));  // 2 bytes a row, the last nibble padding
    c.push_back({"4 bits, 3 entries, the pad nibble past them", buildRaster(q), {{"depth-4", N}}});
    q.data = bytesOf({0x13, 0x00});
    c.push_back({"4 bits, 3 entries, index 3", buildRaster(q), {{"depth-4", N}, {"index-past-map", E}}});
    // RMT_RAW without map bytes: the built-in map of 16 grays at 8 bits (two entries at 1 bit, full).
    RasterSpec raw = gray8();
    raw.maptype = 2;
    raw.data = repeat(15, 18);
    c.push_back({"RMT_RAW at 8 bits, pixels within its 16 grays", buildRaster(raw), {{"map-raw", N}}});
    raw.data[7] = 16;
    c.push_back({"RMT_RAW at 8 bits, a pixel of 16", buildRaster(raw), {{"map-raw", N}, {"index-past-map", E}}});
  }
  {
    RasterSpec s = mapped8(4);
    s.maplength = 13;
    s.map.push_back(0);
    c.push_back({"map length not a multiple of 3", buildRaster(s), {{"map-length", E}}});
    RasterSpec l = mapped8(260);
    c.push_back({"map of 260 entries", buildRaster(l), {{"map-long", E}}});
    RasterSpec m = mapped8(256);
    c.push_back({"map of 256 entries", buildRaster(m), {}});
  }
  {
    RasterSpec s = gray8();
    s.maptype = 2;
    s.maplength = 6;
    s.map = repeat(1, 6);
    c.push_back({"raw map bytes", buildRaster(s), {{"map-ignored", E}, {"data-past-end", N}}});
    s.maptype = 0;
    c.push_back({"map bytes with RMT_NONE", buildRaster(s), {{"map-ignored", E}, {"data-past-end", N}}});
    RasterSpec e = gray8();
    e.maptype = 1;
    c.push_back({"RMT_EQUAL_RGB with no entries", buildRaster(e), {{"map-empty", N}}});
    e.maptype = 7;
    c.push_back({"an undefined map type", buildRaster(e), {{"maptype-unknown", E}}});
  }
  {
    RasterSpec s;
    s.width = 2;
    s.height = 2;
    s.depth = 24;
    s.length = 12;
    s.data = repeat(9, 12);
    c.push_back({"a good 24-bit file", buildRaster(s), {}});
    s.maptype = 1;
    s.maplength = 6;
    s.map = repeat(0, 6);
    c.push_back({"a map on a 24-bit file", buildRaster(s), {{"map-on-truecolor", E}}});
  }
  {
    RasterSpec s = gray8();
    s.width = withHigh(1, 5);
    c.push_back({"width above 65535", buildRaster(s), {{"field-high", E}}});
    s = gray8();
    s.maplength = withHigh(2, 0);
    c.push_back({"map length above 65535", buildRaster(s), {{"field-high", E}}});
    s = gray8();
    s.depth = 16;
    c.push_back({"depth 16", buildRaster(s), {{"depth", E}}});
    s = gray8();
    s.height = 0;
    s.length = 0;
    s.data.clear();
    c.push_back({"no rows", buildRaster(s), {{"empty", E}}});
    s = gray8();
    s.type = 4;
    c.push_back({"embedded TIFF", buildRaster(s), {{"type-not-decoded", E}}});
    s.type = 5;
    c.push_back({"embedded IFF", buildRaster(s), {{"type-not-decoded", E}}});
    s.type = 6;
    c.push_back({"an undefined type", buildRaster(s), {{"type-unknown", E}}});
    s.type = 3;
    c.push_back({"RGB type", buildRaster(s), {}});
    s = gray8();
    s.depth = 4;
    s.data = repeat(0x12, 12);  // rows of 3 bytes, padded to 4
    s.length = 12;
    c.push_back({"a 4-bit file", buildRaster(s), {{"depth-4", N}}});
  }
  // Run-length streams.
  c.push_back({"run-length one row short", cut(buildRaster(rle8()), 3), {{"data-cut", E}}});
  {
    // The last code cut after its escape and count: the image is one row short.
    Bytes f = cut(buildRaster(rle8()), 1);
    c.push_back({"run-length code cut inside the image", f, {{"data-cut", E}, {"code-cut", E}}});
    RasterSpec s = rle8();
    s.data.push_back(0x80);
    c.push_back({"an escape byte after the last row", buildRaster(s), {{"code-cut", N}, {"data-past-end", N}}});
    s = rle8();
    s.data.push_back(0x22);
    c.push_back({"a literal after the last row", buildRaster(s), {{"data-past-end", N}}});
    s.length = 10;  // covers the extra byte too: still within the file
    c.push_back({"ras_length up to the end of the file", buildRaster(s), {{"data-past-end", N}}});
    s = rle8();
    s.length = 8;
    c.push_back({"ras_length short of the last code", buildRaster(s), {{"length-mismatch", E}}});
    s.length = 61306;  // the unencoded size
    c.push_back({"ras_length beyond the file", buildRaster(s), {{"length-mismatch", E}}});
    s.length = 0;
    c.push_back({"ras_length 0 in a run-length file", buildRaster(s), {{"length-mismatch", E}}});
  }
  return c;
}

TEST(Inspect, EachFileHasExactlyItsProblems) {
  for (const Case& c : cases()) {
    const RasAnalysis a = analyseRas(c.file.data(), c.file.size());
    // Multisets ignore the order of the problems but still count duplicates, so a problem reported
    // twice fails. Making strings of the codes compares their text and not their pointers.
    std::multiset<std::pair<std::string, int>> have, want;
    for (const auto& p : a.problems) have.insert({p.code, int(p.severity)});
    for (const auto& w : c.want) want.insert({w.code, int(w.severity)});
    EXPECT_EQ(have, want) << c.name << ": have" << describe(a);
    // Worked out from the expected list, so hasError() is checked against the table and not
    // against the analysis's own problems.
    const bool wantError = std::any_of(c.want.begin(), c.want.end(), [](const Want& w) { return w.severity == Severity::Error; });
    EXPECT_EQ(a.hasError(), wantError) << c.name;
  }
}

// Rows of indices against a map: the count, and the first pixel's row, column
// and index, at each depth, across whole and partial bytes.
TEST(Inspect, IndicesPastTheMap) {
  struct Row {
    int depth;
    uint32_t width, entries;
    Bytes rows;  // two rows of (width * depth + 7) / 8 bytes
    uint64_t pixels;
    uint32_t row, column, index;
  };
  const Row table[] = {
      {8, 3, 4, bytesOf({0, 1, 2, 3, 3, 9}), 1, 1, 2, 9},
      {8, 3, 256, bytesOf({255, 255, 255, 255, 255, 255}), 0, 0, 0, 0},
      {8, 2, 1, bytesOf({1, 0, 0, 200}), 2, 0, 0, 1},
      {4, 3, 3, bytesOf({0x12, 0x3F, 0x21, 0x0F}), 1, 0, 2, 3},  // the low nibbles of the last bytes are no pixels
      {4, 4, 3, bytesOf({0x00, 0x00, 0x00, 0x0E}), 1, 1, 3, 14},
      {1, 9, 1, bytesOf({0x00, 0x7F, 0x40, 0x80}), 2, 1, 1, 1},
      {1, 16, 2, bytesOf({0xFF, 0xFF, 0xFF, 0xFF}), 0, 0, 0, 0},
  };
  for (const Row& t : table) {
    rasconv::MapIndexCheck check(t.depth, t.width, t.entries);
    const size_t bytes = (size_t(t.width) * size_t(t.depth) + 7) / 8;
    EXPECT_EQ(check.active(), t.entries < (1u << t.depth));
    if (!check.active()) continue;
    check.row(t.rows.data(), 0);
    check.row(t.rows.data() + bytes, 1);
    EXPECT_EQ(check.pixels, t.pixels) << t.depth << " bits, width " << t.width;
    if (!t.pixels) continue;
    EXPECT_EQ(check.firstRow, t.row) << t.depth << " bits, width " << t.width;
    EXPECT_EQ(check.firstColumn, t.column) << t.depth << " bits, width " << t.width;
    EXPECT_EQ(check.firstIndex, t.index) << t.depth << " bits, width " << t.width;
  }
}

// Long rows are looked at 64 bytes at a time first: one index past the map
// in each place a byte can take (inside a vector, at its edges, in the bytes
// after the last whole vector) is found, at each depth; a row without one
// counts none.
TEST(Inspect, IndicesPastTheMapInLongRows) {
  for (int depth : {1, 4, 8}) {
    const uint32_t entries = depth == 8 ? 200 : depth == 4 ? 9 : 1;
    const uint8_t inMap = depth == 1 ? 0x00 : depth == 4 ? 0x88 : 199;
    const uint32_t width = 133 * 8 / uint32_t(depth);  // 133 bytes: two steps of 64 and 5 more
    for (size_t at : {size_t(0), size_t(15), size_t(16), size_t(63), size_t(64), size_t(127), size_t(128), size_t(132)}) {
      Bytes row(133, inMap);
      // The pixel past the map: the last of its byte.
      row[at] = depth == 1 ? 0x01 : depth == 4 ? 0x89 : 200;
      rasconv::MapIndexCheck check(depth, width, entries);
      ASSERT_TRUE(check.active());
      check.row(Bytes(133, inMap).data(), 0);
      EXPECT_EQ(check.pixels, 0u) << depth << " bits";
      check.row(row.data(), 1);
      EXPECT_EQ(check.pixels, 1u) << depth << " bits, byte " << at;
      EXPECT_EQ(check.firstRow, 1u);
      EXPECT_EQ(check.firstColumn, uint32_t(at) * uint32_t(8 / depth) + uint32_t(8 / depth) - 1) << depth << " bits";
      EXPECT_EQ(check.firstIndex, depth == 8 ? 200u : depth == 4 ? 9u : 1u);
    }
  }
}

TEST(Inspect, DerivedFacts) {
  {
    const Bytes f = buildRaster(gray8());
    const RasAnalysis a = analyseRas(f.data(), f.size());
    EXPECT_EQ(a.stored[0], kMagic);
    EXPECT_EQ(a.rowLength, 5);
    EXPECT_EQ(a.paddedRowLength, 6);
    EXPECT_TRUE(a.rowsPadded);
    EXPECT_EQ(a.dataStart, 32u);
    EXPECT_EQ(a.dataExpected, 18u);
    EXPECT_EQ(a.dataPresent, 18u);
    // The file has no map, so the analysis names the one that stands in for it.
    EXPECT_STREQ(a.builtInMap, "256-level gray ramp");
  }
  {
    // A 16-level gray ramp in the file; the data follows the map.
    RasterSpec s = gray8();
    s.maptype = 1;
    // Three planes of 16 entries make 48 bytes, which puts the data at 32 + 48 = 80. The steps of
    // 17 run from 0 to 17 * 15 = 255, and equal planes make the map gray.
    s.maplength = 48;
    for (int plane = 0; plane < 3; ++plane)
      for (int i = 0; i < 16; ++i) s.map.push_back(uint8_t(17 * i));
    const Bytes f = buildRaster(s);
    const RasAnalysis a = analyseRas(f.data(), f.size());
    EXPECT_TRUE(a.mapRead);
    EXPECT_EQ(a.mapEntries, 16u);
    EXPECT_TRUE(a.mapGray);
    EXPECT_TRUE(a.mapGrayRamp);
    EXPECT_FALSE(a.mapRampDown);
    EXPECT_EQ(a.dataStart, 80u);
    const Bytes g = buildRaster(mapped8(4));
    const RasAnalysis b = analyseRas(g.data(), g.size());
    EXPECT_FALSE(b.mapGray);
    EXPECT_FALSE(b.mapGrayRamp);
  }
  {
    // 1-bit white, black: a ramp from white to black.
    RasterSpec s;
    // Nine 1-bit pixels take 2 bytes, already even, so two rows give the length of 4.
    s.width = 9;
    s.height = 2;
    s.depth = 1;
    s.length = 4;
    s.maptype = 1;
    s.maplength = 6;
    s.map = bytesOf({255, 0, 255, 0, 255, 0});
    s.data = repeat(0, 4);
    const Bytes f = buildRaster(s);
    const RasAnalysis a = analyseRas(f.data(), f.size());
    EXPECT_TRUE(a.mapGrayRamp);
    EXPECT_TRUE(a.mapRampDown);
    EXPECT_EQ(a.rowLength, 2);
    EXPECT_TRUE(a.problems.empty()) << describe(a);
  }
  {
    const Bytes f = buildRaster(rle8());
    const RasAnalysis a = analyseRas(f.data(), f.size());
    EXPECT_TRUE(a.encoded);
    // Three codes of 6 bytes each expand to 18, and all 9 stream bytes are needed for the image.
    EXPECT_EQ(a.expandedSize, 18u);
    EXPECT_EQ(a.streamForImage, 9u);
    EXPECT_EQ(a.codeCut, 0);
  }
  {
    // Runs of 256 across a large image: the expanded size is counted exactly,
    // and a literal that follows is past the last row.
    RasterSpec s;
    s.width = 1000;
    s.height = 1000;
    s.depth = 8;
    s.type = 2;
    // A count byte of 0xFF means 256 copies and 0x3F means 64. The stream is 3906 * 3 + 3 + 1 =
    // 11722 bytes, of which the image needs 11721.
    for (int i = 0; i < 3906; ++i) s.data.insert(s.data.end(), {0x80, 0xFF, 0x01});
    s.data.insert(s.data.end(), {0x80, 0x3F, 0x01});  // 64 more: 3906 * 256 + 64 = 1000000
    s.data.push_back(0x05);
    // Covers the extra literal too, so the length matches the file and the byte past the image is
    // the one problem left.
    s.length = uint32_t(s.data.size());
    const Bytes f = buildRaster(s);
    const RasAnalysis a = analyseRas(f.data(), f.size());
    EXPECT_EQ(a.expandedSize, 1000001u);
    EXPECT_EQ(a.streamForImage, s.data.size() - 1);
    // Must be an ASSERT, since the next line reads problems[0].
    ASSERT_EQ(a.problems.size(), 1u) << describe(a);
    EXPECT_STREQ(a.problems[0].code, "data-past-end");
  }
  {
    // The unpadded reading follows the module: only a file exactly that long.
    RasterSpec s = gray8();
    s.data = repeat(7, 15);
    // Both the stated length and the file's data are 15 bytes, 3 rows of 5, so the expected size
    // becomes 15 where gray8() gives 18.
    s.length = 15;
    const Bytes f = buildRaster(s);
    const RasAnalysis a = analyseRas(f.data(), f.size());
    EXPECT_FALSE(a.rowsPadded);
    EXPECT_EQ(a.dataExpected, 15u);
  }
}

}  // namespace
