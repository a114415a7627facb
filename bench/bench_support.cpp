/*
 * Draws repeatable test images, writes them out as Sun Raster files and supplies the callbacks and
 * module calls used to load them back. The drawing and noise routines each start a generator from
 * the seed they are given, so nothing carries over between calls. A header from rasHeader goes to
 * disk ahead of the pixel data through writeFile. On the way back, describe fills the file info,
 * and the row sinks keep their state in a struct reached through userData, which the caller must
 * set up before the load.
 */
#include "bench_support.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ras_core.h"

namespace bench {

uint64_t Rng::next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Scales the top 32 bits of a draw instead of taking a remainder: with n = 200, a top half of
// 0x80000000 gives 100. The product fits in 64 bits, and n = 0 gives 0.
uint32_t Rng::below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

namespace {

// Paints x0 up to but not including x1 and clips to the image, so callers may pass shapes that
// hang over an edge.
void fillSpan(uint8_t* image, int width, int height, int y, int x0, int x1, uint8_t value) {
  if (y < 0 || y >= height) return;
  if (x0 < 0) x0 = 0;
  if (x1 > width) x1 = width;
  if (x1 > x0) memset(image + static_cast<size_t>(y) * width + x0, value, static_cast<size_t>(x1 - x0));
}

}  // namespace

// The order of the draws is part of the picture: adding, dropping or swapping one changes every
// later shape for the same seed.
void drawShapes(uint8_t* image, int width, int height, uint64_t seed) {
  Rng rng{seed};
  memset(image, 0xF0, static_cast<size_t>(width) * height);
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(height);
  for (int k = 0; k < 200; ++k) {
    const int x = static_cast<int>(rng.below(w));
    const int y = static_cast<int>(rng.below(h));
    const int rw = 8 + static_cast<int>(rng.below(w / 6));
    const int rh = 8 + static_cast<int>(rng.below(h / 6));
    const uint8_t value = static_cast<uint8_t>(rng.below(256));
    for (int row = y; row < y + rh; ++row) fillSpan(image, width, height, row, x, x + rw, value);
  }
  for (int k = 0; k < 80; ++k) {
    const int cx = static_cast<int>(rng.below(w));
    const int cy = static_cast<int>(rng.below(h));
    const int r = 8 + static_cast<int>(rng.below(w / 20));
    const uint8_t value = static_cast<uint8_t>(rng.below(256));
    for (int dy = -r; dy <= r; ++dy) {
      // Half the disk's width on this row: r = 10 and dy = 6 give 8, so 17 pixels. The + 1 below
      // is there because the span's end is exclusive.
      const int dx = static_cast<int>(sqrt(static_cast<double>(r) * r - static_cast<double>(dy) * dy));
      fillSpan(image, width, height, cy + dy, cx - dx, cx + dx + 1, value);
    }
  }
  for (int k = 0; k < 100; ++k) {
    int x0 = static_cast<int>(rng.below(w)), y0 = static_cast<int>(rng.below(h));
    const int x1 = static_cast<int>(rng.below(w)), y1 = static_cast<int>(rng.below(h));
    const int thick = 1 + static_cast<int>(rng.below(3));
    const uint8_t value = static_cast<uint8_t>(rng.below(256));
    // Bresenham's line with dx >= 0 and dy <= 0, so one error term serves all directions. From
    // (0,0) to (4,2), err starts at 2 and the first step goes to (1,1).
    const int dx = x1 > x0 ? x1 - x0 : x0 - x1, sx = x0 < x1 ? 1 : -1;
    const int dy = y1 > y0 ? y0 - y1 : y1 - y0, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      for (int t = 0; t < thick; ++t) fillSpan(image, width, height, y0 + t, x0, x0 + thick, value);
      if (x0 == x1 && y0 == y1) break;
      // Taken before either update, so both tests see the same error and a diagonal step stays
      // possible.
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }
}

void fillNoise(uint8_t* image, size_t count, uint64_t seed) {
  Rng rng{seed};
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint64_t v = rng.next();
    memcpy(image + i, &v, 8);
  }
  // The tail spends one draw per byte: 11 bytes take one draw for the first eight, then three
  // more.
  for (; i < count; ++i) image[i] = static_cast<uint8_t>(rng.next());
}

void colorize(const uint8_t* indices, uint8_t* rgb, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t v = indices[i];
    rgb[3 * i] = static_cast<uint8_t>(255 - v);
    // Wraps modulo 256: v = 100 gives 307, stored as 51.
    rgb[3 * i + 1] = static_cast<uint8_t>(3 * v + 7);
    rgb[3 * i + 2] = v;
  }
}

uint64_t sumBytes(const uint8_t* data, size_t count) {
  size_t i = 0;
  uint64_t sum = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, b = zero;
  for (; i + 32 <= count; i += 32) {
    // The sum of absolute differences against zero adds each group of eight bytes into a 64-bit
    // lane, so byte sums cannot overflow on the way.
    a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), zero));
    b = _mm_add_epi64(b,
                      _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16)), zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a, b));
  sum = lanes[0] + lanes[1];
#endif
  for (; i < count; ++i) sum += data[i];
  return sum;
}

std::vector<uint8_t> rasHeader(int width, int height, int depth, uint32_t dataLength, int type,
                               bool grayMap) {
  std::vector<uint8_t> head(ras::kHeaderSize + (grayMap ? 768 : 0), 0);
  const uint8_t signature[4] = {0x59, 0xA6, 0x6A, 0x95};
  memcpy(head.data(), signature, 4);
  ras::putField32(head.data(), 4, static_cast<uint32_t>(width));
  ras::putField32(head.data(), 8, static_cast<uint32_t>(height));
  ras::putField32(head.data(), 12, static_cast<uint32_t>(depth));
  ras::putField32(head.data(), 16, dataLength);
  ras::putField32(head.data(), 20, static_cast<uint32_t>(type));
  ras::putField32(head.data(), 24, grayMap ? ras::RMT_EQUAL_RGB : ras::RMT_NONE);
  ras::putField32(head.data(), 28, grayMap ? 768 : 0);
  // Three ramps of 0 to 255 in a row, one per colour plane, so index v maps to gray v.
  for (int i = 0; grayMap && i < 768; ++i) head[ras::kHeaderSize + i] = static_cast<uint8_t>(i % 256);
  return head;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& head, const uint8_t* data, size_t count) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(head.data(), 1, head.size(), f) == head.size();
  ok = ok && fwrite(data, 1, count, f) == count;
  // fclose comes first so that it runs even after a failed write; its result counts because
  // buffered bytes may reach the disk only then.
  return fclose(f) == 0 && ok;
}

// Widens byte by byte without decoding, which suits ASCII paths.
std::u16string toKvName(const std::string& path) { return std::u16string(path.begin(), path.end()); }

int32_t FLT_STDCALL sumRows(FltFileInfo*, FltBitmap*, uint8_t* row, uint32_t, int32_t, int32_t,
                            FltOpaque userData) {
  SinkTally* tally = reinterpret_cast<SinkTally*>(userData);
  tally->sum += sumBytes(row, tally->rowBytes);
  ++tally->rows;
  return FLT_OK;
}

int32_t FLT_STDCALL copyRows(FltFileInfo*, FltBitmap*, uint8_t* row, uint32_t, int32_t rowIndex, int32_t,
                             FltOpaque userData) {
  HostBitmap* host = reinterpret_cast<HostBitmap*>(userData);
  // Placed by rowIndex, not arrival order; pixels must have room for the highest index.
  memcpy(host->pixels + static_cast<size_t>(rowIndex) * host->rowBytes, row, host->rowBytes);
  ++host->rows;
  return FLT_OK;
}

namespace {
constexpr KvChar kModuleTag[] = u"api/filters/ras/common/ras";
}

uint8_t* freshBlock(uint32_t count, uint32_t size) {
  return static_cast<uint8_t*>(kvAllocate(count, size, __LINE__, kModuleTag));
}

void releaseBlock(uint8_t* block) { kvRelease(block, __LINE__, kModuleTag); }

bool describe(const std::u16string& name, FltFileInfo* info) {
  const KvFile file = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  if (file == KV_INVALID_FILE) return false;
  FltInfoRequest request;
  memset(&request, 0, sizeof request);
  request.file = file;
  request.fileInfo = info;
  const int32_t status = fltInfo(&request);
  // Closed before the status is examined, so a refused file does not leave its handle open.
  kvCloseFile(file);
  return status == FLT_OK;
}

}  // namespace bench
