// A tiny host for the fault tests: files built in memory, a row sink that
// keeps what it is given, and a save host (prepare, row source, finish) over
// an image held here. Nothing of it touches the kernel except through kvcNote
// and the journal.
#ifndef RAS_FAULT_HOST_H
#define RAS_FAULT_HOST_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "journal.h"
#include "kv_control.h"
#include "ras_host.h"
#include "raster_builder.h"
#include "rle_reference.h"

namespace faulthost {

// Row bytes before and after padding to an even count.
inline size_t rowLength(int32_t width, int32_t depth) {
  return rastest::rowBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(depth));
}
inline size_t paddedRowLength(int32_t width, int32_t depth) {
  return rastest::paddedRowBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(depth));
}

// Rows of padded length with runs, escape bytes and plain bytes mixed.
inline std::vector<uint8_t> pixels(size_t rowBytes, int32_t height, uint32_t seed) {
  std::vector<uint8_t> out(rowBytes * static_cast<size_t>(height));
  for (size_t k = 0; k < out.size(); ++k) {
    const size_t r = k / (rowBytes ? rowBytes : 1), c = k % (rowBytes ? rowBytes : 1);
    if (c % 11 < 4) out[k] = static_cast<uint8_t>(seed + r);  // runs
    else if (c % 11 == 5) out[k] = 0x80;
    else out[k] = static_cast<uint8_t>(seed * 7 + k * 13);
  }
  return out;
}

struct RasFile {
  std::vector<uint8_t> bytes;
  size_t dataStart = 0;
  std::vector<uint8_t> data;  // the image bytes as they follow the map (before coding)
};

inline RasFile makeRas(int32_t width, int32_t height, int32_t depth, bool encoded, uint32_t mapEntries,
                       uint32_t seed) {
  RasFile f;
  f.data = pixels(paddedRowLength(width, depth), height, seed);
  rastest::RasterSpec r;
  r.width = static_cast<uint32_t>(width);
  r.height = static_cast<uint32_t>(height);
  r.depth = static_cast<uint32_t>(depth);
  r.data = encoded ? rastest::makeRleStream(f.data) : f.data;
  r.length = static_cast<uint32_t>(r.data.size());
  r.type = encoded ? 2 : 1;
  r.maptype = mapEntries ? 1 : 0;
  r.maplength = 3 * mapEntries;
  for (uint32_t k = 0; k < 3 * mapEntries; ++k) r.map.push_back(static_cast<uint8_t>(k * 5 + seed));
  f.bytes = rastest::buildRaster(r);
  f.dataStart = f.bytes.size() - r.data.size();
  return f;
}

// The file info and bitmap the host hands a load of a width x height file at depth.
inline void putLoadRecords(FltFileInfo& info, FltBitmap& bitmap, int32_t format, int32_t width, int32_t height,
                           int32_t depth) {
  info.format = format;
  info.width = width;
  info.height = height;
  info.bitsPerPixel = depth;
  bitmap.height = height;
  bitmap.bitsPerPixel = depth;
}

// A load kind of the fault, sweep, stack and thread tests: the file's depth,
// coding, map entries (for a save, the color count) and size, and the read
// buffer the host asks for.
struct LoadCase {
  const char* name;
  int32_t depth;
  bool encoded;
  uint32_t mapEntries;
  int32_t width, height;
  uint32_t readBufferSize;
};

// Every load kind, by name; each test picks those it runs.
// The sweep's: each depth family, plain and run-length, with and without a
// color map; odd widths give padded rows, even ones at depth 8 unpadded-length
// files. Maps above 768 bytes are read in pieces of 768. Read buffers of a few
// bytes, so that every piece of the file is a read of its own.
// The misaligned stacks': every depth, plain and run-length, rows wide enough
// at depth 8 for the vector loops.
// The threads': one per thread, every depth, plain and run-length.
inline const LoadCase kLoadCases[] = {
    {"d1_plain", 1, false, 0, 21, 7, 5},
    {"d1_plain_map", 1, false, 2, 21, 7, 5},
    {"d1_rle", 1, true, 0, 21, 7, 4},
    {"d1_rle_map", 1, true, 2, 21, 7, 4},
    {"d4_plain", 4, false, 0, 9, 6, 7},
    {"d4_plain_map", 4, false, 16, 9, 6, 7},
    {"d4_rle", 4, true, 0, 9, 6, 3},
    {"d4_rle_map", 4, true, 16, 9, 6, 3},
    {"d8_plain", 8, false, 0, 10, 5, 9},
    {"d8_plain_odd", 8, false, 0, 11, 5, 9},
    {"d8_plain_map", 8, false, 200, 11, 5, 9},
    {"d8_rle", 8, true, 0, 10, 5, 6},
    {"d8_rle_map", 8, true, 256, 11, 5, 6},
    {"d8_plain_long_map", 8, false, 300, 11, 5, 9},
    {"d8_rle_long_map", 8, true, 600, 11, 5, 6},
    {"d8_rle_long_map_300", 8, true, 300, 11, 5, 6},
    {"d24_plain", 24, false, 0, 5, 4, 8},
    {"d24_plain_map", 24, false, 4, 5, 4, 8},
    {"d24_rle", 24, true, 0, 5, 4, 5},
    {"d24_rle_map", 24, true, 4, 5, 4, 5},
    {"d32_plain", 32, false, 0, 3, 5, 10},
    {"d32_plain_map", 32, false, 3, 3, 5, 10},
    {"d32_rle", 32, true, 0, 3, 5, 7},
    {"d32_rle_map", 32, true, 3, 3, 5, 7},
    {"d1_plain_map_37x5", 1, false, 2, 37, 5, 100},
    {"d1_rle_37x5", 1, true, 0, 37, 5, 100},
    {"d4_plain_map_9x4", 4, false, 16, 9, 4, 100},
    {"d4_rle_map_9x4", 4, true, 16, 9, 4, 100},
    {"d8_plain_map_301x7", 8, false, 256, 301, 7, 100},
    {"d8_rle_map_301x7", 8, true, 200, 301, 7, 100},
    {"d24_plain_45x6", 24, false, 0, 45, 6, 100},
    {"d24_rle_45x6", 24, true, 0, 45, 6, 100},
    {"d32_plain_33x5", 32, false, 0, 33, 5, 100},
    {"d32_rle_33x5", 32, true, 0, 33, 5, 100},
    {"d1_plain_map_77x9", 1, false, 2, 77, 9, 61},
    {"d4_rle_map_31x7", 4, true, 16, 31, 7, 62},
    {"d8_plain_map_203x11", 8, false, 256, 203, 11, 63},
    {"d8_rle_map_129x13", 8, true, 40, 129, 13, 64},
    {"d24_plain_45x8", 24, false, 0, 45, 8, 65},
    {"d24_rle_61x9", 24, true, 0, 61, 9, 66},
    {"d32_plain_19x10", 32, false, 0, 19, 10, 67},
    {"d32_rle_37x12", 32, true, 0, 37, 12, 68},
};

// The load kinds of the given names, in that order. A name not in the table
// ends the program: a test that lost a kind must not pass on the rest.
inline std::vector<LoadCase> loadCases(std::initializer_list<const char*> names) {
  std::vector<LoadCase> out;
  for (const char* name : names) {
    const LoadCase* found = nullptr;
    for (const LoadCase& c : kLoadCases) {
      if (strcmp(c.name, name) == 0) found = &c;
    }
    if (!found) {
      fprintf(stderr, "no load kind named %s\n", name);
      abort();
    }
    out.push_back(*found);
  }
  return out;
}

// ---------------------------------------------------------------- load host
struct Sink {
  size_t rowBytes = 0;
  std::vector<std::vector<uint8_t>> rows;
};

inline int32_t FLT_STDCALL keepRow(FltFileInfo*, FltBitmap*, uint8_t* row, uint32_t, int32_t, int32_t,
                                   FltOpaque userData) {
  Sink& s = *reinterpret_cast<Sink*>(userData);
  s.rows.emplace_back(row, row + s.rowBytes);
  return 1;
}

// ---------------------------------------------------------------- save host
struct SaveHost {
  FltBitmap converted{};
  std::vector<uint8_t> line;
  FltColorTable table{};
  std::vector<uint8_t> image;  // padded rows, top row first
  size_t rowBytes = 0;
  int prepareCalls = 0;
  int finishCalls = 0;
  int sourceCalls = 0;
};

inline int32_t FLT_STDCALL prepare(FltBitmap*, FltBitmap** converted, int32_t, uint32_t*, uint8_t** lineBuffer,
                                   int32_t, FltOpaque hostArg1, FltOpaque, FltColorTable** colorTable) {
  SaveHost& h = *reinterpret_cast<SaveHost*>(hostArg1);
  ++h.prepareCalls;
  *converted = &h.converted;
  *lineBuffer = h.line.data();
  *colorTable = &h.table;
  return 1;
}

inline int32_t FLT_STDCALL rowSource(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                                     uint32_t, FltOpaque hostArg1, FltOpaque, FltColorTable*) {
  SaveHost& h = *reinterpret_cast<SaveHost*>(hostArg1);
  ++h.sourceCalls;
  memcpy(rowBuffer, h.image.data() + static_cast<size_t>(rowIndex) * h.rowBytes, h.rowBytes);
  return 1;
}

inline SaveHost* g_saveHost = nullptr;  // finish is not handed the host's arguments

inline int32_t FLT_STDCALL finish(FltBitmap*, FltBitmap**, uint32_t*, uint8_t**, FltColorTable**) {
  ++g_saveHost->finishCalls;
  kvcNote("finish");
  return 1;
}

// ---------------------------------------------------------------- journal
// The kernel calls of one operation, by kind, as the journal shows them.
struct Calls {
  int allocations = 0, reads = 0, writes = 0, seeks = 0;
  std::vector<uint32_t> readAsked, writeAsked;  // bytes asked, per call
};

inline Calls countCalls() {
  Calls c;
  for (const std::string& line : journal::lines()) {
    auto asked = [&line]() {
      const size_t comma = line.find(',');
      return static_cast<uint32_t>(strtoul(line.c_str() + comma + 1, nullptr, 10));
    };
    if (line.compare(0, 6, "alloc(") == 0) ++c.allocations;
    if (line.compare(0, 5, "read(") == 0) {
      ++c.reads;
      c.readAsked.push_back(asked());
    }
    if (line.compare(0, 6, "write(") == 0) {
      ++c.writes;
      c.writeAsked.push_back(asked());
    }
    if (line.compare(0, 5, "seek(") == 0) ++c.seeks;
  }
  return c;
}

}  // namespace faulthost

#endif  // RAS_FAULT_HOST_H
