// A tiny host for the fault tests: files built in memory, a row sink that
// keeps what it is given, and a save host (prepare, row source, finish) over
// an image held here. Nothing of it touches the kernel except through kvcNote
// and the journal.
#ifndef RAS_FAULT_HOST_H
#define RAS_FAULT_HOST_H

#include <stdint.h>
#include <string.h>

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

// A load of the fault sweeps: the file's depth, coding, map entries and size,
// and the read buffer the host asks for.
struct LoadCase {
  const char* name;
  int32_t depth;
  bool encoded;
  uint32_t mapEntries;
  int32_t width, height;
  uint32_t readBufferSize;
};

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
