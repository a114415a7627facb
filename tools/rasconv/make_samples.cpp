// Writes the project's sample images (PNG, and PNM with --pnm):
//   photo.png     smooth gradients with noise (many colors, 24-bit)
//   drawing.png   flat shapes in a few colors, long runs (palette)
//   bilevel.png   black and white (1-bit)
//   colors16.png  16 colors (4-bit)
//   palette.png   240 colors (8-bit palette)
//   gray.png      8-bit gray ramps
//   alpha.png     color with an alpha gradient (32-bit)
//
//   make_samples OUTDIR [--size WxH] [--pnm] [--only NAME,...]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "formats.h"

using namespace rasconv;

namespace {

// A xorshift generator with a fixed seed. Every generator function that needs noise starts its
// own, so the same size gives the same pixels on each run. The state must never be zero, since
// shifts and XORs of zero stay zero; from a nonzero seed it never gets there.
struct Rng {
  uint32_t s = 2463534242u;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// Bounds come before the cast because converting an out-of-range double to uint8_t is undefined.
// Adding 0.5 rounds to nearest: 99.6 becomes 100.1, stored as 100.
uint8_t clamp255(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

struct Sample {
  RowLayout layout;
  std::vector<uint8_t> pixels;
  // Distance in bytes between row starts; main uses it to build the row pointers.
  size_t rowBytes = 0;
};

Sample photo(int w, int h) {
  Sample s;
  s.layout.kind = OutKind::RGB;
  s.rowBytes = 3 * size_t(w);
  s.pixels.resize(s.rowBytes * h);
  Rng rng;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      // The product of sine and cosine lies in -1..1, so shade stays in 0..1.
      const double shade = 0.5 + 0.5 * std::sin(6.0 * u + 4.0 * v) * std::cos(3.0 * v - 2.0 * u);
      // One draw per pixel, -8..8, shared by the channels: full in red, halved in green, negated
      // in blue.
      const int noise = int(rng.next() % 17) - 8;
      uint8_t* p = &s.pixels[y * s.rowBytes + 3 * x];
      p[0] = clamp255(255 * (0.2 + 0.6 * u) * shade + noise);
      p[1] = clamp255(255 * (0.3 + 0.5 * v) + noise * 0.5);
      p[2] = clamp255(255 * (1.0 - 0.7 * u * v) * (1.0 - 0.4 * shade) - noise);
    }
  }
  return s;
}

Sample drawing(int w, int h) {
  Sample s;
  s.layout.kind = OutKind::RGB;
  s.rowBytes = 3 * size_t(w);
  s.pixels.resize(s.rowBytes * h);
  static const uint8_t colors[6][3] = {{250, 250, 245}, {200, 30, 40}, {30, 90, 200}, {250, 200, 20}, {20, 20, 20}, {60, 170, 80}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Later tests override earlier ones, so their order is the stacking order. At 301x203 the
      // disc covers a corner of the rectangle, and the dark band crosses the disc.
      int c = 0;
      if (x > w / 8 && x < w / 2 && y > h / 6 && y < h / 2) c = 1;
      const double dx = x - 0.65 * w, dy = y - 0.6 * h;
      if (dx * dx + dy * dy < 0.06 * w * h) c = 2;
      if (y > h * 3 / 4 && y < h * 3 / 4 + h / 20 + 1) c = 4;
      if (x + y < w / 4) c = 3;
      if (x > w * 7 / 8 && y < h / 3) c = 5;
      memcpy(&s.pixels[y * s.rowBytes + 3 * x], colors[c], 3);
    }
  }
  return s;
}

Sample bilevel(int w, int h) {
  Sample s;
  s.layout.kind = OutKind::Bilevel;
  // Rounded up to whole bytes: 301 pixels take 38 bytes, leaving 3 unused bits at the end of each
  // row.
  s.rowBytes = (size_t(w) + 7) / 8;
  // The rows must start zeroed, because the loop only sets bits for black; white and unused bits
  // keep this 0.
  s.pixels.assign(s.rowBytes * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double dx = x - w / 2.0, dy = y - h / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      // Rings 6 pixels wide around the centre, 16-pixel checks across the top eighth, and solid
      // lines along the left and bottom edges.
      bool black = (int(r / 6) % 2 == 0 && r < h / 2.5) || ((x / 16 + y / 16) % 2 == 0 && y < h / 8) ||
                   x == 0 || y == h - 1;
      // The leftmost pixel is the high bit: x = 10 sets 0x20 in byte 1.
      if (black) s.pixels[y * s.rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return s;
}

// Needs colors in 1..256, as each index is stored in one byte, even for 16 colors.
Sample indexed(int w, int h, int colors) {
  Sample s;
  s.layout.kind = OutKind::Indexed;
  s.layout.indexBits = 8;
  for (int i = 0; i < colors; ++i) {
    const double t = double(i) / colors;
    s.layout.palette.push_back(RGBEntry{clamp255(127.5 + 127.5 * std::sin(6.283 * t)),
                                        clamp255(127.5 + 127.5 * std::sin(6.283 * t + 2.1)),
                                        clamp255(127.5 + 127.5 * std::sin(6.283 * t + 4.2))});
  }
  s.rowBytes = size_t(w);
  s.pixels.resize(s.rowBytes * h);
  Rng rng;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Vertical bands that move on one index every 8 rows. With 16 colors and w = 301, x = 150
      // gives 7; at y = 80 that is 17, wrapped to 1.
      int v = (x * colors / w + (y / 8)) % colors;
      // About one pixel in 23 gets a random index, which breaks up the runs.
      if (rng.next() % 23 == 0) v = int(rng.next() % colors);
      s.pixels[y * s.rowBytes + x] = uint8_t(v);
    }
  }
  return s;
}

Sample gray(int w, int h) {
  Sample s;
  s.layout.kind = OutKind::Gray;
  s.rowBytes = size_t(w);
  s.pixels.resize(s.rowBytes * h);
  // The upper half ramps from 0 to exactly 255 at the last column; the divisor falls back to 1 for
  // a single column. The lower half is the low byte of x XOR y.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      s.pixels[y * s.rowBytes + x] = y < h / 2 ? uint8_t(x * 255 / (w > 1 ? w - 1 : 1)) : uint8_t((x ^ y) & 0xFF);
  return s;
}

Sample alpha(int w, int h) {
  Sample s;
  s.layout.kind = OutKind::RGBA;
  s.rowBytes = 4 * size_t(w);
  s.pixels.resize(s.rowBytes * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &s.pixels[y * s.rowBytes + 4 * x];
      p[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
      // Wraps modulo 256 on large images: x - y = 512 gives 256, stored as 0.
      p[2] = uint8_t(128 + (x - y) / 4);
      const double dx = x - w / 2.0, dy = y - h / 2.0;
      // Opaque near the centre, fading to 0 at 0.6 of the longer side. At 301x203 that is 180.6
      // pixels, just short of the top left corner, where the negative result clamps to 0.
      p[3] = clamp255(255 - 255 * std::sqrt(dx * dx + dy * dy) / (0.6 * std::max(w, h)));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !strcmp(argv[1], "--help")) {
    fprintf(argc < 2 ? stderr : stdout, "usage: make_samples OUTDIR [--size WxH] [--pnm] [--only NAME,...]\n");
    return argc < 2 ? 2 : 0;
  }
  const std::string dir = argv[1];
  int w = 301, h = 203;  // odd sizes: rows need padding at every depth
  bool pnm = false;
  std::string only;
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "--size") && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 65535 || h > 65535) {
        fprintf(stderr, "make_samples: bad size %s\n", argv[i]);
        return 2;
      }
    } else if (!strcmp(argv[i], "--pnm")) {
      pnm = true;
    } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
      // Commas on both ends let the search below match whole names only: ",gray," is found in
      // ",gray,alpha,", but "gra" selects nothing.
      only = std::string(",") + argv[++i] + ",";
    } else {
      fprintf(stderr, "make_samples: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  mkdir(dir.c_str(), 0777);
  const char* names[] = {"photo", "drawing", "bilevel", "colors16", "palette", "gray", "alpha"};
  for (const char* n : names) {
    if (!only.empty() && only.find(std::string(",") + n + ",") == std::string::npos) continue;
    Sample s;
    const std::string name = n;
    if (name == "photo") s = photo(w, h);
    else if (name == "drawing") s = drawing(w, h);
    else if (name == "bilevel") s = bilevel(w, h);
    else if (name == "colors16") s = indexed(w, h, 16);
    else if (name == "palette") s = indexed(w, h, 240);
    else if (name == "gray") s = gray(w, h);
    else s = alpha(w, h);
    // The generators leave the dimensions unset, so they must be filled in before writing.
    s.layout.width = w;
    s.layout.height = h;
    // These pointers reach into s.pixels, which must not be resized until both writes are done.
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < h; ++y) rows.push_back(&s.pixels[y * s.rowBytes]);
    std::string error;
    if (!writeImageFile(dir + "/" + name + ".png", formatByName("png"), s.layout, rows, &error)) {
      fprintf(stderr, "make_samples: %s.png: %s\n", name.c_str(), error.c_str());
      return 1;
    }
    if (pnm) {
      const Format* f = pnmFormatFor(s.layout.kind);
      const std::string path = dir + "/" + name + "." + formatExtension(f);
      if (!writeImageFile(path, f, s.layout, rows, &error)) {
        fprintf(stderr, "make_samples: %s: %s\n", path.c_str(), error.c_str());
        return 1;
      }
    }
  }
  return 0;
}
