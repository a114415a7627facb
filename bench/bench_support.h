// Shared by the benchmarks and the memory check: test images made from a fixed
// seed, Sun Raster files written from them, and a row sink that reads every
// byte of each row it is handed.
#ifndef RAS_BENCH_SUPPORT_H
#define RAS_BENCH_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ras_host.h"

namespace bench {

// splitmix64: the same numbers on every machine for a given seed.
struct Rng {
  uint64_t state;
  uint64_t next();
  uint32_t below(uint32_t n);  // 0 .. n-1
};

// An 8-bit drawing: a flat background, filled rectangles and disks, lines of
// one to three pixels. Long runs, short runs at every edge.
void drawShapes(uint8_t* image, int width, int height, uint64_t seed);
// Uniform random bytes.
void fillNoise(uint8_t* image, size_t count, uint64_t seed);
// A 24-bit picture: the drawing with each index turned into blue, green, red.
void colorize(const uint8_t* indices, uint8_t* rgb, size_t pixels);

// The sum of count bytes (vector code; reads each byte once).
uint64_t sumBytes(const uint8_t* data, size_t count);

// A whole file: 32-byte header, an optional gray map (8-bit files), the data.
// type 1 writes rows as they are (their length must be even), type 2 the
// run-length stream given.
std::vector<uint8_t> rasHeader(int width, int height, int depth, uint32_t dataLength, int type, bool grayMap);
bool writeFile(const std::string& path, const std::vector<uint8_t>& head, const uint8_t* data, size_t count);

std::u16string toKvName(const std::string& path);

// The row sink of the benchmarks: sums every byte of every row.
struct SinkTally {
  size_t rowBytes;  // bytes of a row to read
  uint64_t sum;
  int32_t rows;
};
int32_t FLT_STDCALL sumRows(FltFileInfo* fileInfo, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                            int32_t rowIndex, int32_t one, FltOpaque userData);

// The host's side of a load as a host would have it: a row sink that copies
// each row into the host's bitmap, rows of rowBytes one after the other.
struct HostBitmap {
  uint8_t* pixels;
  size_t rowBytes;  // bytes of a row to copy
  int32_t rows;     // rows received
};
int32_t FLT_STDCALL copyRows(FltFileInfo* fileInfo, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                             int32_t rowIndex, int32_t one, FltOpaque userData);

// Fresh memory, as the module gets its blocks: from the stand-in kernel under
// the module's tag. In fast mode blocks of 1 MiB and more are new mappings, so
// every page is faulted in and cleared by the system at its first touch.
uint8_t* freshBlock(uint32_t count, uint32_t size);
void releaseBlock(uint8_t* block);

// Describes the file through fltInfo (opening and closing it); false when the
// module does not take it.
bool describe(const std::u16string& name, FltFileInfo* info);

}  // namespace bench

#endif  // RAS_BENCH_SUPPORT_H
