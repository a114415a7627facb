// Cross-check with an independent writer: netpbm's pnmtorast turns small
// PBM/PGM/PPM images made here into Sun Raster files (plain and run-length);
// the loader must deliver rows that, read through the file's depth, color
// order and palette, give the pixels back, and the palette the file carries.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "load_host.h"
#include "raster_builder.h"

namespace rastest {
namespace {

using Rgb = std::array<uint8_t, 3>;

// Rows lie end to end, so pixel (x,y) is pixels[y * width + x]. Gray and bilevel images store the
// same value three times, with 0 for black and 255 for white, which lets all three kinds be
// compared as Rgb.
struct Image {
  std::string what;
  char kind;  // '4' PBM, '5' PGM, '6' PPM
  uint32_t width, height;
  std::vector<Rgb> pixels;  // row by row
};

bool haveTool(const char* name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Writes the binary PNM form: a text header, then the rows with nothing between them. A PBM header
// has no maxval line, so the 255 is left out for kind '4'.
Bytes toPnm(const Image& im) {
  std::string head = std::string("P") + im.kind + "\n" + std::to_string(im.width) + " " +
                     std::to_string(im.height) + "\n" + (im.kind == '4' ? "" : "255\n");
  Bytes out(head.begin(), head.end());
  for (uint32_t y = 0; y < im.height; ++y) {
    // PBM rows start on a byte boundary: a width of 9 takes (9 + 7) / 8 = 2 bytes, and the seven
    // bits left over stay 0.
    Bytes bits((im.width + 7) / 8, 0);
    for (uint32_t x = 0; x < im.width; ++x) {
      const Rgb& p = im.pixels[y * im.width + x];
      if (im.kind == '4') {
        // The leftmost pixel takes the highest bit: x = 9 falls in byte 1 with mask 0x80 >> 1 =
        // 0x40.
        if (p[0] == 0) bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));  // 1 is black
      } else if (im.kind == '5') {
        out.push_back(p[0]);
      } else {
        out.insert(out.end(), p.begin(), p.end());
      }
    }
    if (im.kind == '4') out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

// Reads the binary PNM that rasttopnm writes.
bool fromPnm(const Bytes& pnm, Image* im) {
  size_t i = 0;
  // Skips white space, reads one decimal number and leaves i on the byte right after its last
  // digit. It fails when no digit follows, which includes the end of the data.
  auto number = [&](uint32_t* v) {
    while (i < pnm.size() && (pnm[i] == ' ' || pnm[i] == '\n' || pnm[i] == '\t' || pnm[i] == '\r')) ++i;
    if (i >= pnm.size() || pnm[i] < '0' || pnm[i] > '9') return false;
    *v = 0;
    while (i < pnm.size() && pnm[i] >= '0' && pnm[i] <= '9') *v = *v * 10 + (pnm[i++] - '0');
    return true;
  };
  if (pnm.size() < 2 || pnm[0] != 'P') return false;
  im->kind = static_cast<char>(pnm[1]);
  i = 2;
  uint32_t maxval = 1;
  // The || chain keeps the reads in header order and stops at the first failure. For PBM the
  // maxval read is skipped, since the next bytes are already pixels.
  if (!number(&im->width) || !number(&im->height) || (im->kind != '4' && !number(&maxval))) return false;
  // Exactly one white space byte ends the header. Skipping all white space here would swallow
  // first pixels that happen to hold values such as 0x0A or 0x20.
  ++i;
  im->pixels.clear();
  for (uint32_t y = 0; y < im->height; ++y) {
    const size_t rowStart = i;
    for (uint32_t x = 0; x < im->width; ++x) {
      if (im->kind == '4') {
        // For PBM i stands still during a row, so the byte is found from rowStart; the bounds test
        // runs before the byte is read.
        const size_t at = rowStart + x / 8;
        if (at >= pnm.size()) return false;
        const uint8_t v = (pnm[at] >> (7 - x % 8)) & 1 ? 0 : 255;
        im->pixels.push_back({v, v, v});
      } else if (im->kind == '5') {
        if (i >= pnm.size()) return false;
        im->pixels.push_back({pnm[i], pnm[i], pnm[i]});
        ++i;
      } else {
        if (i + 2 >= pnm.size()) return false;
        im->pixels.push_back({pnm[i], pnm[i + 1], pnm[i + 2]});
        i += 3;
      }
    }
    // Moves over the padding bits too: a 9-pixel row uses 9 bits but takes 2 bytes. In the other
    // kinds i has already advanced pixel by pixel.
    if (im->kind == '4') i = rowStart + (im->width + 7) / 8;
  }
  return true;
}

Image makeImage(const std::string& what, char kind, uint32_t width, uint32_t height, uint32_t colors) {
  // The seed depends only on size and kind, so an image has the same pixels in every run and a
  // failure can be repeated.
  std::mt19937 rng(width * 131 + height * 7 + static_cast<uint32_t>(kind));
  Image im{what, kind, width, height, {}};
  std::vector<Rgb> palette;
  for (uint32_t k = 0; k < colors; ++k)
    palette.push_back(
        {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Short runs, so that the run-length files hold codes as well as literals.
      const uint32_t cell = (x / 3 + y) % 5 == 0 ? 0 : x * 31 + y * 17;
      if (kind == '4') {
        // Adding 1 for about a quarter of the pixels flips their parity, which breaks up the
        // regular pattern of black and white.
        const uint8_t v = (cell + (rng() % 4 == 0)) % 2 ? 0 : 255;
        im.pixels.push_back({v, v, v});
      } else if (kind == '5') {
        // 0x80 is the byte that starts a run-length code, so it must occur as a pixel value as
        // well. At x = 0, y = 1 the cell is 17, and 17 % 7 = 3 gives 0x80.
        const uint8_t v = cell % 7 == 3 ? 0x80 : static_cast<uint8_t>(cell);
        im.pixels.push_back({v, v, v});
      } else if (colors) {
        im.pixels.push_back(palette[cell % colors]);
      } else {  // every pixel its own color: more than 256 colors
        // The colors differ because x * 9 and y * 11 do not wrap at these sizes. 17x16 gives 272
        // of them and 20x15 gives 300, more than an 8-bit index can tell apart.
        im.pixels.push_back(
            {static_cast<uint8_t>(x * 9), static_cast<uint8_t>(y * 11), static_cast<uint8_t>(x ^ y)});
      }
    }
  }
  return im;
}

// Reads a big-endian 32-bit header field: bytes 00 00 00 08 give 8. The caller must make sure that
// offset + 3 lies inside the file.
uint32_t field(const Bytes& f, size_t offset) {
  return uint32_t{f[offset]} << 24 | uint32_t{f[offset + 1]} << 16 | uint32_t{f[offset + 2]} << 8 |
         f[offset + 3];
}

// The rows read through the file's depth, the bitmap's color order and the palette.
std::vector<Rgb> pixelsOfRows(const LoadHost& host, const Bytes& palette, uint32_t width, uint32_t depth) {
  std::vector<Rgb> out;
  // Palette entries take four bytes, stored blue, green, red and one more that is not read here.
  // Entry 1 is therefore bytes 6, 5, 4 in Rgb order. An index past the end yields a fixed gray
  // instead of a read outside the palette.
  auto entry = [&](size_t index) -> Rgb {
    if (4 * index + 3 >= palette.size()) return {0x5A, 0x5A, 0x5A};  // no such entry
    return {palette[4 * index + 2], palette[4 * index + 1], palette[4 * index]};
  };
  for (const RowRecord& r : host.rows) {
    for (uint32_t x = 0; x < width; ++x) {
      if (depth == 1) {
        out.push_back(entry((r.bytes[x / 8] >> (7 - x % 8)) & 1));
      } else if (depth == 8) {
        out.push_back(entry(r.bytes[x]));
      } else {
        const size_t bytes = depth / 8;
        // A 32-bit pixel has one byte ahead of its colors, so p starts at bytes - 3 = 1; for 24
        // bits the offset is 0.
        const uint8_t* p = &r.bytes[x * bytes + (bytes - 3)];
        out.push_back(host.bitmap.colorOrder == 0 ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]});
      }
    }
  }
  return out;
}

// Returns an empty string when both are equal. The sizes are compared first, so the loop can index
// both vectors; in a 7-wide image index 10 is reported as pixel (3,1).
std::string firstDifference(const std::vector<Rgb>& have, const std::vector<Rgb>& want, uint32_t width) {
  if (have.size() != want.size())
    return "pixels: have " + std::to_string(have.size()) + ", want " + std::to_string(want.size());
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i] != want[i]) {
      char text[160];
      snprintf(text, sizeof text, "pixel (%zu,%zu): have %02X %02X %02X, want %02X %02X %02X", i % width,
               i / width, have[i][0], have[i][1], have[i][2], want[i][0], want[i][1], want[i][2]);
      return text;
    }
  }
  return "";
}

class NetpbmCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("pnmtorast"))
      GTEST_SKIP() << "netpbm's pnmtorast is not installed; the cross-check needs it";
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/ras_netpbm_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // TearDown runs even after SetUp skips or fails. dir_ is still empty then, and no rm must be
    // started for it.
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Runs a netpbm program from in to out; false when it fails.
  bool run(const std::string& command, const Bytes& in, Bytes* out) {
    // Both names are the same for each call, so a later run overwrites the earlier files. The
    // output is read into memory before returning.
    const std::string inPath = dir_ + "/in.pnm", outPath = dir_ + "/out";
    if (!writeFile(inPath, in)) return false;
    if (system((command + " '" + inPath + "' > '" + outPath + "' 2>/dev/null").c_str()) != 0) return false;
    *out = readFile(outPath);
    return !out->empty();
  }
  std::string dir_;
};

TEST_F(NetpbmCrossCheck, RowsAndPalettesMatchThePixels) {
  const std::vector<Image> images = {
      makeImage("PPM 7x5, 6 colors", '6', 7, 5, 6),
      makeImage("PPM 8x4, 3 colors", '6', 8, 4, 3),
      makeImage("PPM 17x16, many colors", '6', 17, 16, 0),
      makeImage("PPM 20x15, many colors", '6', 20, 15, 0),
      makeImage("PGM 7x3", '5', 7, 3, 0),
      makeImage("PGM 8x3", '5', 8, 3, 0),
      makeImage("PGM 301x2", '5', 301, 2, 0),
      makeImage("PBM 16x3", '4', 16, 3, 0),
      makeImage("PBM 24x2", '4', 24, 2, 0),
      makeImage("PBM 9x3", '4', 9, 3, 0),
      makeImage("PBM 33x4", '4', 33, 4, 0),
  };
  const bool haveReader = haveTool("rasttopnm");
  int loaded = 0;
  for (const Image& im : images) {
    for (const char* option : {"-standard", "-rle"}) {
      SCOPED_TRACE(im.what + ", pnmtorast " + option);
      Bytes ras;
      ASSERT_TRUE(run(std::string("pnmtorast ") + option, toPnm(im), &ras)) << "pnmtorast failed";
      ASSERT_GE(ras.size(), 32u);
      // The header is eight 32-bit fields, hence the check for 32 bytes before these reads; the
      // color map starts at offset 32.
      const uint32_t depth = field(ras, 12), type = field(ras, 20), maptype = field(ras, 24),
                     maplength = field(ras, 28);
      // Type 2, run-length, is expected only for -rle with a depth of at most 8. Deeper images are
      // expected as type 1 under both options.
      EXPECT_EQ(type, std::string(option) == "-rle" && depth <= 8 ? 2u : 1u) << "the file's type";

      LoadHost host;
      ASSERT_EQ(loadMemory(host, ras), FLT_OK);
      ASSERT_EQ(host.info.width, static_cast<int32_t>(im.width));
      ASSERT_EQ(static_cast<uint32_t>(host.info.bitsPerPixel), depth);
      EXPECT_EQ(host.rows.size(), im.height);
      EXPECT_EQ(host.rowLength, paddedRowBytes(im.width, depth));

      // The palette the file carries (EQUAL_RGB planes), or the built-in one.
      Bytes want;
      if (maptype == 1 && maplength > 0) {
        // The map holds all reds, then all greens, then all blues. With maplength 18, n is 6 and
        // color 0 is made of the bytes at 32, 38 and 44.
        const uint32_t n = maplength / 3;
        Bytes rgb;
        for (uint32_t i = 0; i < n && i < 256; ++i)
          rgb.insert(rgb.end(), {ras[32 + i], ras[32 + n + i], ras[32 + 2 * n + i]});
        want = paletteFromRgb(rgb);
      } else if (depth == 1) {
        // Without a map, a 1-bit image uses index 0 for white and index 1 for black, matching the
        // PBM rule that a set bit is black.
        want = paletteFromRgb(bytesOf({255, 255, 255, 0, 0, 0}));
      }
      const Bytes palette = depth <= 8 ? lastPalette() : Bytes{};
      EXPECT_EQ(palette, want) << "palette have " << hex(palette, 24) << "\n        want " << hex(want, 24);
      if (depth <= 8) {
        EXPECT_EQ(host.bitmap.colorCount, static_cast<int32_t>(want.size() / 4));
      }

      // netpbm 11 drops the pixels of a partial last byte of 1-bit rows; for
      // such widths the file itself, as netpbm's own reader sees it, is the reference.
      std::vector<Rgb> reference = im.pixels;
      if (depth == 1 && im.width % 8 != 0) {
        if (!haveReader) {
          ADD_FAILURE() << "rasttopnm missing; cannot check a 1-bit width of " << im.width;
          // Skipping the rest of this pass also leaves loaded one short, so the count at the end
          // fails too.
          continue;
        }
        Bytes pnm;
        Image back;
        // The && order matters: pnm is parsed only after rasttopnm has succeeded and filled it.
        ASSERT_TRUE(run("rasttopnm", ras, &pnm) && fromPnm(pnm, &back)) << "rasttopnm failed";
        reference = back.pixels;
      }
      const std::string diff =
          firstDifference(pixelsOfRows(host, palette, im.width, depth), reference, im.width);
      EXPECT_TRUE(diff.empty()) << diff;
      const std::string problems = endCheckProblems();
      EXPECT_TRUE(problems.empty()) << problems;
      ++loaded;
    }
  }
  // Each image counts twice, once for each option, so 11 images must give 22 complete passes.
  EXPECT_EQ(loaded, static_cast<int>(2 * images.size()));
}

}  // namespace
}  // namespace rastest
