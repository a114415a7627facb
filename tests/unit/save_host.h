// A fake save host for the saver's tests: the request, the host's bitmap, the
// converted bitmap, the line buffer and the color table block that prepare
// hands back, and the three callbacks (prepare, rowSource, finish). The
// callbacks record what they were given in the struct and in the kernel
// journal (kvcNote), and serve rows already at the file's depth from an image.
// Also a small loader host (fltInfo + fltLoad with a row sink of its own) to
// read saved files back. Header-only; builds on tests/support (load_host, raster_builder).
#ifndef RAS_TESTS_SAVE_HOST_H
#define RAS_TESTS_SAVE_HOST_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kv_control.h"
#include "load_host.h"
#include "ras_host.h"

namespace savehost {

// Bytes of one unpadded row at a depth of 1, 4, 8, 24 or 32 bits.
inline size_t rowBytes(int32_t width, int32_t depth) {
  return width <= 0 ? 0 : (static_cast<size_t>(width) * static_cast<size_t>(depth) + 7) / 8;
}
inline size_t paddedBytes(int32_t width, int32_t depth) { return (rowBytes(width, depth) + 1) & ~size_t{1}; }

inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  if (b.size() < at + 4) return 0xDEADBEEFu;
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// An image as the host hands it over: rows already at the file's depth
// (packed 1/4-bit indices high bits first, 8-bit indices, 24-bit blue green
// red, 32-bit pad blue green red) and color entries blue, green, red, reserved.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 8;
  std::vector<uint8_t> rows;     // height x rowBytes(width, depth)
  std::vector<uint8_t> entries;  // colorCount x 4
  int32_t colorCount() const { return static_cast<int32_t>(entries.size() / 4); }
  size_t stride() const { return rowBytes(width, depth); }
  const uint8_t* row(int32_t r) const { return rows.data() + static_cast<size_t>(r) * stride(); }
  uint8_t* row(int32_t r) { return rows.data() + static_cast<size_t>(r) * stride(); }

  // Color index of pixel x of row y (depth <= 8).
  uint32_t index(int32_t x, int32_t y) const {
    const uint8_t* p = row(y);
    if (depth == 1) return (p[x / 8] >> (7 - x % 8)) & 1u;
    if (depth == 4) return (p[x / 2] >> (x % 2 ? 0 : 4)) & 0xFu;
    return p[x];
  }
  // Red, green, blue of pixel x of row y as a reader should show it: the map
  // applied at depths up to 8, 24-bit bytes blue green red, 32-bit bytes pad
  // blue green red.
  void rgb(int32_t x, int32_t y, uint8_t out[3]) const {
    const uint8_t* p = row(y);
    if (depth == 24 || depth == 32) {
      const uint8_t* px = depth == 24 ? p + 3 * x : p + 4 * x + 1;
      out[0] = px[2];
      out[1] = px[1];
      out[2] = px[0];
      return;
    }
    const uint32_t i = index(x, y);
    if (colorCount() == 0) {
      // No map: 1-bit pixels are white (0) and black (1), 8-bit ones gray.
      out[0] = out[1] = out[2] = depth == 1 ? (i ? 0 : 255) : static_cast<uint8_t>(i);
      return;
    }
    const uint8_t* e = entries.data() + 4 * i;
    out[0] = e[2];
    out[1] = e[1];
    out[2] = e[0];
  }
};

// Deterministic pixels with runs, lone bytes and escape bytes (0x80) mixed;
// indices stay below the color count (any value when there is no map).
// Bits past the last pixel of a 1/4-bit row are 0.
inline Image makeImage(int32_t width, int32_t height, int32_t depth, int32_t colors, uint32_t seed = 1) {
  Image im;
  im.width = width;
  im.height = height;
  im.depth = depth;
  uint32_t s = seed * 2654435761u + 12345u;
  auto next = [&s]() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int32_t i = 0; i < colors; ++i) {
    const uint32_t v = next();
    im.entries.push_back(static_cast<uint8_t>(v));
    im.entries.push_back(static_cast<uint8_t>(v >> 8));
    im.entries.push_back(static_cast<uint8_t>(v >> 16));
    im.entries.push_back(0xEE);  // the reserved byte: never part of a file
  }
  im.rows.assign(static_cast<size_t>(height > 0 ? height : 0) * im.stride(), 0);
  if (depth <= 8) {
    const uint32_t limit = colors > 0 ? static_cast<uint32_t>(colors) : (1u << depth);
    for (int32_t y = 0; y < height; ++y) {
      uint32_t value = 0;
      int32_t left = 0;
      for (int32_t x = 0; x < width; ++x) {
        if (left == 0) {
          const uint32_t r = next();
          left = r % 4 == 0 ? static_cast<int32_t>(3 + r / 7 % 40) : 1;
          value = r % 9 == 0 ? 0x80u % limit : (r >> 8) % limit;
        }
        --left;
        uint8_t* p = im.row(y);
        if (depth == 1)
          p[x / 8] |= static_cast<uint8_t>(value << (7 - x % 8));
        else if (depth == 4)
          p[x / 2] |= static_cast<uint8_t>(value << (x % 2 ? 0 : 4));
        else
          p[x] = static_cast<uint8_t>(value);
      }
    }
  } else {
    const size_t px = static_cast<size_t>(depth / 8);
    for (int32_t y = 0; y < height; ++y) {
      uint32_t value = 0;
      int32_t left = 0;
      for (int32_t x = 0; x < width; ++x) {
        if (left == 0) {
          const uint32_t r = next();
          left = r % 3 == 0 ? static_cast<int32_t>(2 + r / 5 % 30) : 1;
          value = r % 7 == 0 ? 0x80808080u : next();
        }
        --left;
        for (size_t k = 0; k < px; ++k) im.row(y)[x * px + k] = static_cast<uint8_t>(value >> (8 * k));
      }
    }
  }
  return im;
}

// The whole file a plain save of an image should produce: the header, the
// map planes red, green, blue, the rows padded with zeros.
inline std::vector<uint8_t> plainFile(const Image& im) {
  const uint32_t n = im.depth <= 8 ? static_cast<uint32_t>(im.colorCount()) : 0;
  const size_t padded = paddedBytes(im.width, im.depth);
  rastest::RasterSpec s;
  s.width = static_cast<uint32_t>(im.width);
  s.height = static_cast<uint32_t>(im.height);
  s.depth = static_cast<uint32_t>(im.depth);
  s.length = static_cast<uint32_t>(padded * static_cast<size_t>(im.height));
  s.type = 1;
  s.maptype = im.depth <= 8 ? 1 : 0;
  s.maplength = 3 * n;
  for (int plane = 2; plane >= 0; --plane) {
    for (uint32_t i = 0; i < n; ++i) s.map.push_back(im.entries[4 * i + static_cast<uint32_t>(plane)]);
  }
  for (int32_t y = 0; y < im.height; ++y) {
    s.data.insert(s.data.end(), im.row(y), im.row(y) + im.stride());
    s.data.resize(s.data.size() + padded - im.stride(), 0);
  }
  return rastest::buildRaster(s);
}

// ------------------------------------------------------------------ kernel views

// The journal's lines, with the source line numbers of alloc/release dropped.
inline std::vector<std::string> journalLines() { return rastest::withoutLineNumbers(rastest::journalLines()); }

inline std::vector<std::string> journalMatching(const char* prefix) {
  std::vector<std::string> out;
  for (const std::string& l : journalLines()) {
    if (l.compare(0, strlen(prefix), prefix) == 0) out.push_back(l);
  }
  return out;
}

// The counts of the writes in the journal, in order.
inline std::vector<uint32_t> writeCounts() {
  std::vector<uint32_t> out;
  for (const std::string& l : journalMatching("write(")) {
    const size_t comma = l.find(',');
    out.push_back(static_cast<uint32_t>(strtoul(l.c_str() + comma + 1, nullptr, 10)));
  }
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

// ------------------------------------------------------------------ save host

constexpr FltOpaque kHostArg2 = 0x5A5A0002u;

struct RowCall {
  int32_t index;
  uint32_t flags;
  uint8_t* buffer;
  bool argumentsAsHanded;  // bitmap, converted, one, host values, color table
};

struct Addresses {
  void* converted = nullptr;
  void* flags = nullptr;
  void* lineBuffer = nullptr;
  void* colorTable = nullptr;
};

struct SaveHost;
inline SaveHost*& activeHost() {
  static SaveHost* host = nullptr;
  return host;
}

struct SaveHost {
  Image image;
  FltSaveRequest request;
  FltBitmap bitmap;     // the host's bitmap: request->bitmap
  FltBitmap converted;  // handed back by prepare
  std::vector<uint8_t> line;
  FltColorTable table;
  std::u16string fileName = u"save.ras";
  bool memoryFile = true;  // false: fileName names a real file

  // Knobs.
  int32_t prepareResult = 1;
  int32_t failRowCall = 0;  // the k-th rowSource call (from 1) returns failRowResult
  int32_t failRowResult = 0;
  bool nullConverted = false;
  bool nullLineBuffer = false;
  bool nullColorTable = false;
  uint32_t prepareClears = 0;                             // flag bits prepare clears in its copy
  bool firstByteOnly = false;                             // rowSource writes only the first byte of a row
  std::function<void(SaveHost&, int32_t call)> afterRow;  // runs after the k-th rowSource call

  // Records.
  int32_t prepareCalls = 0;
  int32_t finishCalls = 0;
  bool prepareArgumentsAsHanded = false;
  bool finishBitmapAsHanded = false;
  int32_t depthAtPrepare = 0;
  uint32_t flagsCopyAtPrepare = 0;     // *flags as prepare got it
  uint32_t requestFlagsAtPrepare = 0;  // request.flags while prepare runs
  Addresses atPrepare, atFinish;
  Addresses handedOut;     // the values prepare stored
  Addresses seenAtFinish;  // the values finish found behind the addresses
  uint32_t flagsAtFinish = 0;
  std::vector<RowCall> rowCalls;
  size_t lineBytes = 0;  // the row length the host fills

  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;

  explicit SaveHost(const Image& im, int32_t format = FLT_FORMAT_RAS) : image(im) {
    memset(&request, 0, sizeof request);
    memset(&bitmap, 0, sizeof bitmap);
    memset(&converted, 0, sizeof converted);
    memset(&table, 0x99, sizeof table);
    memset(table.head, 0x11, sizeof table.head);
    if (!im.entries.empty()) {
      memcpy(table.entries, im.entries.data(), std::min(im.entries.size(), sizeof table.entries));
    }
    bitmap.width = im.width;
    bitmap.height = im.height;
    bitmap.bitsPerPixel = im.depth;
    bitmap.colorCount = im.colorCount();
    bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
    converted.width = im.width;
    converted.height = im.height;
    converted.bitsPerPixel = im.depth;
    converted.bytesPerLine = static_cast<int32_t>((im.stride() + 3) & ~size_t{3});  // the host's 4-byte rows
    converted.colorCount = im.colorCount();
    converted.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
    request.bitsPerPixel = im.depth;
    request.format = format;
    request.flags = 0;
  }

  // Runs fltSave; a memory file is created empty first.
  int32_t save() {
    request.fileName = fileName.c_str();
    request.bitmap = &bitmap;
    request.hostArg1 = reinterpret_cast<FltOpaque>(this);
    request.hostArg2 = kHostArg2;
    request.prepare = &prepare;
    request.finish = &finish;
    request.rowSource = &rowSource;
    if (memoryFile) kvcAddMemoryFile(fileName.c_str(), nullptr, 0);
    activeHost() = this;
    const int32_t status = fltSave(&request);
    activeHost() = nullptr;
    return status;
  }

  std::vector<uint8_t> fileBytes() const {
    if (!memoryFile) return rastest::readFile(std::string(fileName.begin(), fileName.end()));
    std::vector<uint8_t> bytes(kvcGetMemoryFile(fileName.c_str(), nullptr, 0));
    kvcGetMemoryFile(fileName.c_str(), bytes.data(), bytes.size());
    return bytes;
  }

  std::vector<int32_t> rowsAsked() const {
    std::vector<int32_t> out;
    for (const RowCall& c : rowCalls) out.push_back(c.index);
    return out;
  }

  static int32_t FLT_STDCALL prepare(FltBitmap* bm, FltBitmap** conv, int32_t depth, uint32_t* flags,
                                     uint8_t** lineBuffer, int32_t one, FltOpaque arg1, FltOpaque arg2,
                                     FltColorTable** colorTable) {
    SaveHost& h = *reinterpret_cast<SaveHost*>(arg1);
    ++h.prepareCalls;
    h.prepareArgumentsAsHanded = &h == activeHost() && bm == &h.bitmap && one == 1 && arg2 == kHostArg2;
    h.depthAtPrepare = depth;
    h.flagsCopyAtPrepare = *flags;
    h.requestFlagsAtPrepare = h.request.flags;
    h.atPrepare = Addresses{conv, flags, lineBuffer, colorTable};
    // The line buffer is never shorter than the image's 4-byte rows, whatever
    // bytesPerLine says, so that a saver that trusts a bad value shows in its
    // status rather than in a crash.
    const int32_t bpl = h.converted.bytesPerLine;
    const size_t own = (h.image.stride() + 3) & ~size_t{3};
    h.lineBytes = bpl > 0 && bpl < (1 << 24) ? static_cast<size_t>(bpl) : 0;
    h.line.assign(std::max(h.lineBytes, own) + 4, 0xAB);
    *conv = h.nullConverted ? nullptr : &h.converted;
    *lineBuffer = h.nullLineBuffer ? nullptr : h.line.data();
    *colorTable = h.nullColorTable ? nullptr : &h.table;
    h.handedOut = Addresses{*conv, nullptr, *lineBuffer, *colorTable};
    *flags &= ~h.prepareClears;
    char note[160];
    snprintf(note, sizeof note, "prepare depth=%d flags=0x%x request.flags=0x%x -> %d", depth,
             h.flagsCopyAtPrepare, h.requestFlagsAtPrepare, h.prepareResult);
    kvcNote(note);
    return h.prepareResult;
  }

  static int32_t FLT_STDCALL rowSource(FltBitmap* bm, FltBitmap* conv, uint8_t* rowBuffer, int32_t rowIndex,
                                       int32_t one, uint32_t flags, FltOpaque arg1, FltOpaque arg2,
                                       FltColorTable* colorTable) {
    SaveHost& h = *reinterpret_cast<SaveHost*>(arg1);
    const bool asHanded = bm == &h.bitmap && conv == h.handedOut.converted && one == 1 && arg2 == kHostArg2 &&
                          colorTable == h.handedOut.colorTable;
    h.rowCalls.push_back(RowCall{rowIndex, flags, rowBuffer, asHanded});
    const int32_t call = static_cast<int32_t>(h.rowCalls.size());
    if (rowBuffer && rowIndex >= 0 && rowIndex < h.image.height) {
      const size_t n = std::min(h.image.stride(), h.lineBytes);
      if (h.firstByteOnly) {
        if (n > 0) rowBuffer[0] = h.image.row(rowIndex)[0];
      } else {
        if (n > 0) memcpy(rowBuffer, h.image.row(rowIndex), n);
        memset(rowBuffer + n, 0, h.lineBytes - n);
      }
    }
    const int32_t result = call == h.failRowCall ? h.failRowResult : 1;
    char note[96];
    snprintf(note, sizeof note, "row %d flags=0x%x -> %d", rowIndex, flags, result);
    kvcNote(note);
    if (h.afterRow) h.afterRow(h, call);
    return result;
  }

  static int32_t FLT_STDCALL finish(FltBitmap* bm, FltBitmap** conv, uint32_t* flags, uint8_t** lineBuffer,
                                    FltColorTable** colorTable) {
    SaveHost* h = activeHost();
    if (!h) return 0;
    ++h->finishCalls;
    h->finishBitmapAsHanded = bm == &h->bitmap;
    h->atFinish = Addresses{conv, flags, lineBuffer, colorTable};
    h->seenAtFinish = Addresses{conv ? *conv : nullptr, nullptr, lineBuffer ? *lineBuffer : nullptr,
                                colorTable ? *colorTable : nullptr};
    h->flagsAtFinish = flags ? *flags : 0xFFFFFFFFu;
    kvcNote("finish");
    return 1;
  }
};

// ------------------------------------------------------------------ loader host

struct Loaded {
  int32_t infoStatus = 0;
  int32_t loadStatus = 0;
  FltFileInfo info;
  int32_t colorCount = -7;       // the bitmap's, -7 when the loader left it
  std::vector<uint8_t> palette;  // the last kvSetPalette entries (blue, green, red, 0)
  std::vector<int32_t> indices;  // rows delivered
  std::vector<uint8_t> rows;     // their unpadded bytes, one after the other
};

inline int32_t FLT_STDCALL loadSink(FltFileInfo* info, FltBitmap*, uint8_t* row, uint32_t, int32_t index,
                                    int32_t, FltOpaque userData) {
  Loaded& l = *reinterpret_cast<Loaded*>(userData);
  l.indices.push_back(index);
  l.rows.insert(l.rows.end(), row, row + rowBytes(info->width, info->bitsPerPixel));
  return 1;
}

// Probes the named file (fltInfo on a handle of the host's) and loads it.
inline Loaded loadBack(const std::u16string& name) {
  Loaded l;
  memset(&l.info, 0, sizeof l.info);
  const KvFile file = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  FltInfoRequest probe;
  memset(&probe, 0, sizeof probe);
  probe.file = file;
  probe.fileInfo = &l.info;
  l.infoStatus = fltInfo(&probe);
  if (file != KV_INVALID_FILE) kvCloseFile(file);
  if (l.infoStatus != FLT_OK) return l;

  FltBitmap bm;
  memset(&bm, 0, sizeof bm);
  bm.width = l.info.width;
  bm.height = l.info.height;
  bm.bitsPerPixel = l.info.bitsPerPixel;
  bm.colorCount = -7;
  FltLoadRequest load;
  memset(&load, 0, sizeof load);
  load.fileName = name.c_str();
  load.bitmap = &bm;
  load.rowSink = &loadSink;
  load.userData = reinterpret_cast<FltOpaque>(&l);
  load.readBufferSize = 1000;  // small, so that rows straddle refills
  load.fileInfo = &l.info;
  l.loadStatus = fltLoad(&load);
  l.colorCount = bm.colorCount;
  if (l.colorCount > 0) {
    l.palette.assign(4 * static_cast<size_t>(l.colorCount), 0);
    const int32_t n = kvcLastPalette(l.palette.data(), l.colorCount);
    l.palette.resize(4 * static_cast<size_t>(std::min(n, l.colorCount)));
  }
  return l;
}

}  // namespace savehost

#endif  // RAS_TESTS_SAVE_HOST_H
