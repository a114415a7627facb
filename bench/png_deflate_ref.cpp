// The PNG writer's deflate coder beside libdeflate and zlib on the filtered
// rows of PNG files (their image data inflated): one thread, in memory, best
// of a few runs. libdeflate codes a whole buffer only (it cannot end a piece
// on a byte boundary or start from a history), so it is the reference for
// speed and size, not a coder the writer could split over threads.
//
//   png_deflate_ref FILE.png...
#include <libdeflate.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool readFile(const char* path, Bytes* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

// The inflated image data of a PNG (its IDAT chunks joined).
bool filteredRows(const Bytes& png, Bytes* out) {
  Bytes z;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t n = uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (n > png.size() - at - 12) return false;
    if (memcmp(&png[at + 4], "IDAT", 4) == 0) z.insert(z.end(), &png[at + 8], &png[at + 8] + n);
    at += 12 + size_t(n);
  }
  z_stream s = {};
  if (inflateInit(&s) != Z_OK) return false;
  s.next_in = z.data();
  s.avail_in = uInt(z.size());
  uint8_t buf[1 << 16];
  int rc;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - s.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&s);
  return rc == Z_STREAM_END;
}

// Best of three: milliseconds and bytes.
void timeIt(const char* name, const std::function<size_t()>& run) {
  double best = 1e30;
  size_t size = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    size = run();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
  }
  printf("  %-22s %9.1f ms %11zu bytes\n", name, best, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: png_deflate_ref FILE.png...\n");
    return 2;
  }
  for (int a = 1; a < argc; ++a) {
    Bytes png, rows;
    if (!readFile(argv[a], &png) || !filteredRows(png, &rows)) {
      fprintf(stderr, "png_deflate_ref: cannot read the image data of %s\n", argv[a]);
      return 1;
    }
    printf("%s: %zu filtered bytes\n", argv[a], rows.size());
    for (int effort = 1; effort <= 4; ++effort) {
      const std::string name = "ours, effort " + std::to_string(effort);
      timeIt(name.c_str(), [&] {
        // Pieces of 1 MiB with their history, as the writer cuts them.
        size_t total = 0;
        Bytes out;
        for (size_t at = 0; at < rows.size(); at += 1 << 20) {
          out.clear();
          rasconv::deflatePiece(rows.data() + at, std::min<size_t>(1 << 20, rows.size() - at),
                                std::min<size_t>(at, 32768), effort, &out);
          total += out.size();
        }
        return total;
      });
    }
    for (int level : {1, 4, 6, 9}) {
      const std::string name = "libdeflate " + std::to_string(level);
      timeIt(name.c_str(), [&] {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        Bytes out(libdeflate_zlib_compress_bound(c, rows.size()));
        const size_t n = libdeflate_zlib_compress(c, rows.data(), rows.size(), out.data(), out.size());
        libdeflate_free_compressor(c);
        return n;
      });
    }
    for (int level : {1, 6}) {
      const std::string name = "zlib " + std::to_string(level);
      timeIt(name.c_str(), [&] {
        uLongf n = compressBound(uLong(rows.size()));
        Bytes out(n);
        compress2(out.data(), &n, rows.data(), uLong(rows.size()), level);
        return size_t(n);
      });
    }
  }
  return 0;
}
