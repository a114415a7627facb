// Writes the PNM inputs of bench/tool_vs_peers.sh, each from a fixed seed:
//
//   tool_inputs DIR NAME SIDE
//
//   drawing16  PPM, the shapes of the module benchmark in 16 colors (an 8-bit palette file)
//   drawing24  PPM, two drawings laid over each other: thousands of colors, long runs
//   gray       PGM, the shapes in 256 gray levels (8-bit, gray map)
//   noise      PGM, uniform random bytes
//   graynoise  PGM, the shapes in 256 gray levels with noise of -8 to +7 added
//              (a scanned drawing: no two rows alike)
//   escape     PGM, every other byte 0x80 (the escape of the run-length code),
//              the bytes between random and never 0x80: the stream is 3/2 of the image
//
// The file is DIR/NAME.ppm or DIR/NAME.pgm, SIDE x SIDE pixels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

// 16 colors, none of them gray.
const uint8_t kColors16[16][3] = {
    {250, 248, 240}, {200, 30, 40},  {30, 90, 200},   {250, 200, 20}, {20, 24, 20},   {60, 170, 80},
    {140, 60, 160},  {240, 120, 30}, {90, 200, 220},  {120, 80, 40},  {230, 150, 170}, {40, 60, 110},
    {170, 220, 90},  {200, 200, 230}, {100, 110, 100}, {250, 90, 120}};

bool writePnm(const std::string& path, const char* magic, int side, const std::vector<uint8_t>& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fprintf(f, "%s\n%d %d\n255\n", magic, side, side);
  const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: tool_inputs DIR drawing16|drawing24|gray|graynoise|noise|escape SIDE\n");
    return 2;
  }
  const std::string dir = argv[1], name = argv[2];
  const int side = atoi(argv[3]);
  if (side < 16 || side > 65535) {
    fprintf(stderr, "tool_inputs: side %s is not 16 to 65535\n", argv[3]);
    return 2;
  }
  const size_t pixels = size_t(side) * size_t(side);
  std::vector<uint8_t> data;
  bool ok = false;
  if (name == "drawing16" || name == "drawing24") {
    std::vector<uint8_t> a(pixels);
    bench::drawShapes(a.data(), side, side, 1);
    data.resize(3 * pixels);
    if (name == "drawing16") {
      for (size_t i = 0; i < pixels; ++i) memcpy(&data[3 * i], kColors16[a[i] & 15], 3);
    } else {
      std::vector<uint8_t> b(pixels);
      bench::drawShapes(b.data(), side, side, 4);
      for (size_t i = 0; i < pixels; ++i) {
        data[3 * i] = a[i];
        data[3 * i + 1] = b[i];
        data[3 * i + 2] = uint8_t(255 - a[i]);
      }
    }
    ok = writePnm(dir + "/" + name + ".ppm", "P6", side, data);
  } else if (name == "gray" || name == "noise" || name == "escape" || name == "graynoise") {
    data.resize(pixels);
    if (name == "gray") {
      bench::drawShapes(data.data(), side, side, 1);
    } else if (name == "graynoise") {
      bench::drawShapes(data.data(), side, side, 1);
      std::vector<uint8_t> noise(pixels);
      bench::fillNoise(noise.data(), pixels, 5);
      for (size_t i = 0; i < pixels; ++i) data[i] = uint8_t(std::min(255, std::max(0, data[i] + (noise[i] & 15) - 8)));
    } else {
      bench::fillNoise(data.data(), pixels, 3);
      if (name == "escape") {
        for (size_t i = 0; i < pixels; i += 2) {
          if (data[i] == 0x80) data[i] = 0x81;
          if (i + 1 < pixels) data[i + 1] = 0x80;
        }
      }
    }
    ok = writePnm(dir + "/" + name + ".pgm", "P5", side, data);
  } else {
    fprintf(stderr, "tool_inputs: unknown input %s\n", name.c_str());
    return 2;
  }
  if (!ok) {
    fprintf(stderr, "tool_inputs: cannot write %s/%s\n", dir.c_str(), name.c_str());
    return 1;
  }
  return 0;
}
