// Sun Raster filter module.
//
// What it holds: the four exports (fltInfo describes a file, fltLoad decodes
// one into the host's bitmap row by row, fltSave encodes a host bitmap, and
// KOVRA_Load hands the kernel the module's address), the library entry point,
// the color-map and row rules, and the driving of the run-length code
// (ras_rle.cpp) a window of rows or a row at a time.
//
// What it never does: keep state between calls, write any static data, take a
// lock, start a thread, allocate other than through the kernel, convert pixels,
// or touch a host field that the host contract does not list. Every file it
// opens is closed and every block it takes is released on every exit.
//
// Sizes are worked out in 64 bits and narrowed only after a check; every copy
// and fill is bounded by the room left in its destination.

#include <string.h>

#include "ras_core.h"
#include "ras_host.h"
#include "ras_load.h"
#include "ras_scan.h"

namespace {

// Names this source file in every kvAllocate and kvRelease.
constexpr KvChar kTag[] = u"api/filters/ras/common/ras";

#define RAS_ALLOCATE(count, size) kvAllocate((count), (size), __LINE__, kTag)
#define RAS_RELEASE(block) kvRelease((block), __LINE__, kTag)

// Callers built by other compilers enter the exports with a stack aligned to
// 4 bytes only; the 32-bit DLL realigns it on entry, as its vector code may
// keep 16-byte values there.
#if defined(_WIN32) && defined(__i386__)
#define RAS_ENTRY __attribute__((force_align_arg_pointer))
#else
#define RAS_ENTRY
#endif

constexpr uint8_t kSignature[4] = {0x59, 0xA6, 0x6A, 0x95};
constexpr uint32_t kSaveBufferSize = 32768;

using ras::minOf;
// The row copies of the loader and the saver.
using ras::copyBytes;

bool depthHasRows(int32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}

const KvChar* compressionName(uint32_t type) {
  switch (type) {
    case ras::RT_BYTE_ENCODED: return u"Run Length";
    case ras::RT_FORMAT_TIFF: return u"Embedded TIFF";
    case ras::RT_FORMAT_IFF: return u"Embedded IFF";
    default: return u"None";
  }
}

}  // namespace

// ====================================================================== row sizes

namespace ras {

int64_t rowLength(int64_t width, int32_t depth) {
  switch (depth) {
    case 1: return (width + 7) / 8;
    case 4: return (width + 1) / 2;
    case 8: return width;
    case 24: return 3 * width;
    case 32: return 4 * width;
    default: return -1;
  }
}

}  // namespace ras

// ====================================================================== frame

#if defined(_WIN32)
// The library entry point: every notification succeeds; there is nothing to set up.
extern "C" RAS_ENTRY int FLT_STDCALL rasDllEntry(void*, uint32_t, void*) { return 1; }
#endif

RAS_ENTRY int32_t FLT_STDCALL KOVRA_Load(void) { return kvOnModuleLoad(reinterpret_cast<void*>(&KOVRA_Load)); }

// ====================================================================== probe

RAS_ENTRY int32_t FLT_STDCALL fltInfo(FltInfoRequest* request) {
  // A request without a record to fill is as unusable as no request.
  if (!request || !request->fileInfo) return FLT_ERR_NULL_ARG;
  const KvFile file = request->file;
  uint8_t header[ras::kProbeSize];
  kvSeekFile(file, 0, 0, KV_SEEK_START);  // a failed seek shows in the read
  if (kvReadFile(file, header, ras::kProbeSize) != static_cast<uint32_t>(ras::kProbeSize)) return FLT_ERR_READ;
  if (memcmp(header, kSignature, sizeof kSignature) != 0) return FLT_ERR_FORMAT;

  const uint32_t width = ras::field16(header, 4);
  const uint32_t height = ras::field16(header, 8);
  const uint32_t depth = ras::field16(header, 12);
  const uint32_t type = ras::field16(header, 20);
  // Every row rounded up to a multiple of 4 bytes, as the host sizes images.
  const uint32_t rowBytes = ((depth * width + 31) >> 3) & 0x1FFFFFFCu;
  const uint64_t imageSize = uint64_t{rowBytes} * height;

  FltFileInfo* info = request->fileInfo;
  info->width = static_cast<int32_t>(width);
  info->height = static_cast<int32_t>(height);
  info->bitsPerPixel = static_cast<int32_t>(depth);
  info->format = type == ras::RT_BYTE_ENCODED ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
  info->imageSizeLow = static_cast<uint32_t>(imageSize);
  info->imageSizeHigh = static_cast<uint32_t>(imageSize >> 32);
  const KvChar* name = compressionName(type);
  size_t n = 0;
  do {
    info->compression[n] = name[n];
  } while (name[n++] != 0);
  info->bppOver8 = depth > 8 ? 1 : 0;
  return FLT_OK;
}

// ====================================================================== loader

namespace {

// The file size, with the position put back. A size of exactly 0x7FFFFFFF is
// what some file systems report for files they cannot measure, so it is
// checked by reading the last byte before it is believed.
int32_t getFileSize(KvFile file, int64_t* size) {
  *size = 0;
  const int64_t saved = kvSeekFile(file, 0, 0, KV_SEEK_CURRENT);
  if (saved < 0) return FLT_ERR_READ;
  int64_t end = kvSeekFile(file, 0, 0, KV_SEEK_END);
  if (end < 0) return FLT_ERR_READ;
  if (end == 0x7FFFFFFF) {
    const int64_t before = kvSeekFile(file, 0xFFFFFFFFu, -1, KV_SEEK_CURRENT);
    if (before <= 0) return FLT_ERR_READ;
    uint8_t scratch;
    if (kvReadFile(file, &scratch, 1) != 1) return FLT_ERR_READ;
    end = kvSeekFile(file, 0, 0, KV_SEEK_CURRENT);
    if (end <= 0 || end == 0x7FFFFFFF) return FLT_ERR_READ;
  } else if (end == 0) {
    return FLT_ERR_READ;
  }
  *size = end;
  kvSeekFile(file, static_cast<uint32_t>(saved), static_cast<int32_t>(saved >> 32), KV_SEEK_START);
  return FLT_OK;
}

// The built-in maps, as red, green, blue triplets.
int32_t builtInMap(uint32_t mapType, int32_t depth, uint8_t* map) {
  if (mapType == ras::RMT_RAW) {
    if (depth == 1) {
      for (int k = 0; k < 6; ++k) map[k] = static_cast<uint8_t>(k);
      return 2;
    }
    if (depth == 8) {
      for (int k = 0; k < 48; ++k) map[k] = static_cast<uint8_t>(17 * (k / 3));
      return 16;
    }
    return 0;
  }
  if (depth == 1) {
    memset(map, 0xFF, 3);
    memset(map + 3, 0x00, 3);
    return 2;
  }
  if (depth == 8) {
    for (int k = 0; k < 768; ++k) map[k] = static_cast<uint8_t>(k / 3);
    return 256;
  }
  return 0;
}

// Where entry i lies in the map buffer: its red at i x entryStep, its green
// and blue each colorStep further on.
struct MapLayout {
  uint32_t entryStep;
  uint32_t colorStep;
};
// The built-in maps: red, green, blue triplets.
constexpr MapLayout kTriplets{3, 1};

// Reads a color map of length bytes into three planes of at most 256 bytes
// each: plane p of the file (length / 3 bytes) lands at map + p * stride.
// Short maps are read in one read; longer ones in pieces, keeping only the
// first 256 bytes of each plane, so that the data still starts after the map.
int32_t readColorMap(KvFile file, uint32_t length, uint8_t* map, MapLayout* layout) {
  const uint32_t plane = length / 3;
  if (length <= static_cast<uint32_t>(ras::kMapCapacity)) {
    *layout = MapLayout{1, plane};
    return kvReadFile(file, map, length) == length ? FLT_OK : FLT_ERR_READ;
  }
  *layout = MapLayout{1, static_cast<uint32_t>(ras::kMaxEntries)};
  uint8_t chunk[ras::kMapCapacity];
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t count = minOf(length - offset, static_cast<uint32_t>(sizeof chunk));
    if (kvReadFile(file, chunk, count) != count) return FLT_ERR_READ;
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t at = offset + k;
      const uint32_t p = at / plane;
      const uint32_t i = at % plane;
      if (p < 3 && i < static_cast<uint32_t>(ras::kMaxEntries)) map[p * ras::kMaxEntries + i] = chunk[k];
    }
    offset += count;
  }
  return FLT_OK;
}

struct Reader {
  KvFile file;
  uint8_t* buffer;
  uint32_t size;
  uint32_t position;
};

// Fills the read buffer; whatever the file no longer holds reads as 0. A
// count above the one asked for says nothing about what arrived, so it counts
// as no bytes read.
void refill(Reader& r) {
  uint32_t got = kvReadFile(r.file, r.buffer, r.size);
  if (got > r.size) got = 0;
  if (got < r.size) memset(r.buffer + got, 0, r.size - got);
  r.position = 0;
}

// Takes count bytes from the read buffer; the buffer is refilled right after
// the byte that empties it.
void takeBytes(Reader& r, uint8_t* out, size_t count) {
  while (count > 0) {
    const size_t span = minOf<size_t>(count, r.size - r.position);
    copyBytes(out, r.buffer + r.position, span);
    out += span;
    count -= span;
    r.position += static_cast<uint32_t>(span);
    if (r.position == r.size) refill(r);
  }
}

// A run-length stream, expanded a window of rows at a time into the start of
// the expansion block; each window's rows are handed over before the next is
// expanded, so the pages of the block past the first window are never
// touched. Together the windows hold exactly what one expansion of the whole
// stream into the whole block would: the stream is taken a whole code at a
// time until the encoded count is reached (a code cut off by the end of the
// stream is dropped) or the block's rows are full, and every byte the stream
// does not reach is 0. Only values held before the first row are used.
struct RunLengthRows {
  Reader* reader = nullptr;
  uint64_t remaining = 0;  // stream bytes not yet taken
  uint8_t* block = nullptr;
  size_t rowBytes = 0;  // the padded row length, above 0
  size_t rows = 0;      // rows the block holds: the bitmap's height + 1
  size_t windowRows = 0;
  ras::RleExpander state;
  size_t first = 0;  // the window in hand: its first row and its row count
  size_t count = 0;
  size_t written = 0;  // bytes from the block's start that may not be 0
  bool ended = false;  // the stream is all taken
};

// Expands the window that begins at row first.
void expandWindow(RunLengthRows& w, size_t first) {
  w.first = first;
  w.count = minOf(w.windowRows, w.rows - first);
  const size_t capacity = w.count * w.rowBytes;
  if (w.ended) {
    // Past the end of the stream only zeros: the bytes it wrote are cleared.
    memset(w.block, 0, minOf(w.written, capacity));
    w.written = 0;
    return;
  }
  Reader& r = *w.reader;
  size_t produced = 0;
  // The rest of a run cut by the end of the previous window goes first.
  if (w.state.held == ras::RleExpander::Held::RunRest)
    ras::expandSpan(w.state, r.buffer + r.position, 0, w.block, capacity, produced);
  while (w.remaining > 0 && produced < capacity) {
    const size_t take = static_cast<size_t>(minOf<uint64_t>(r.size - r.position, w.remaining));
    const size_t used = ras::expandSpan(w.state, r.buffer + r.position, take, w.block, capacity, produced);
    r.position += static_cast<uint32_t>(used);
    w.remaining -= used;
    if (r.position == r.size) refill(r);
    if (used < take) break;  // the window is full
  }
  w.ended = w.remaining == 0 && w.state.held != ras::RleExpander::Held::RunRest;
  memset(w.block + produced, 0, capacity - produced);
  w.written = produced;
}

struct LoadBlocks {
  KvFile file = KV_INVALID_FILE;
  uint8_t* readBuffer = nullptr;
  uint8_t* expansion = nullptr;
  uint8_t* row = nullptr;
};

// Before the rows: the file is closed first, then the blocks go.
int32_t closeThenRelease(LoadBlocks& b, int32_t status) {
  kvCloseFile(b.file);
  if (b.expansion) RAS_RELEASE(b.expansion);
  if (b.readBuffer) RAS_RELEASE(b.readBuffer);
  return status;
}

// From the row loop on: the blocks go first, the file is closed last.
int32_t releaseThenClose(LoadBlocks& b, int32_t status) {
  if (b.expansion) RAS_RELEASE(b.expansion);
  RAS_RELEASE(b.row);
  RAS_RELEASE(b.readBuffer);
  kvCloseFile(b.file);
  return status;
}

}  // namespace

int32_t ras::loadImage(FltLoadRequest* request, size_t askedRows) {
  if (!request || !request->bitmap) return FLT_ERR_NULL_ARG;
  FltBitmap* bitmap = request->bitmap;
  const int32_t bitmapHeight = bitmap->height;
  const int32_t bitmapDepth = bitmap->bitsPerPixel;
  if (!depthHasRows(bitmapDepth) && bitmapDepth != 16) return FLT_ERR_DEPTH;
  FltFileInfo* info = request->fileInfo;
  if (!info || (info->format != FLT_FORMAT_RAS && info->format != FLT_FORMAT_RAS_RLE)) return FLT_ERR_FORMAT;

  LoadBlocks b;
  b.file = kvOpenFile(request->fileName, KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  if (b.file == KV_INVALID_FILE) return FLT_ERR_OPEN;
  int64_t fileSize = 0;
  int32_t status = getFileSize(b.file, &fileSize);
  if (status != FLT_OK) return closeThenRelease(b, status);

  // A seek the kernel could not make would have the fields, and then the
  // rows, read from the wrong place.
  uint8_t fields[10];  // file bytes 22 to 31
  if (kvSeekFile(b.file, 22, 0, KV_SEEK_START) < 0 || kvReadFile(b.file, fields, sizeof fields) != sizeof fields)
    return closeThenRelease(b, FLT_ERR_READ);
  const uint32_t type = ras::be16(fields);
  const uint32_t mapType = ras::be16(fields + 4);
  const uint32_t mapLength = ras::be16(fields + 8);
  const bool encoded = type == ras::RT_BYTE_ENCODED;

  const int32_t depth = info->bitsPerPixel;
  uint8_t map[ras::kMapCapacity];
  int32_t entryCount;
  MapLayout layout = kTriplets;
  if (mapType == ras::RMT_EQUAL_RGB && mapLength != 0) {
    if (readColorMap(b.file, mapLength, map, &layout) != FLT_OK) return closeThenRelease(b, FLT_ERR_READ);
    entryCount = static_cast<int32_t>(minOf(mapLength / 3, static_cast<uint32_t>(ras::kMaxEntries)));
  } else {
    entryCount = builtInMap(mapType, depth, map);
  }

  const int32_t width = info->width;
  // The header holds 16-bit widths; anything else is not a file description.
  if (!depthHasRows(depth) || width < 0 || width > 0xFFFF) return closeThenRelease(b, FLT_ERR_FORMAT);
  const int64_t length = ras::rowLength(width, depth);
  const int64_t padded = ras::paddedRowLength(length);
  int64_t rowInUse = padded;
  if (!encoded) {
    // Rows are unpadded only when the file is exactly as long as that needs.
    const int64_t dataStart = kvSeekFile(b.file, 0, 0, KV_SEEK_CURRENT);
    if (dataStart < 0) return closeThenRelease(b, FLT_ERR_READ);
    int64_t size = 0;
    status = getFileSize(b.file, &size);
    if (status != FLT_OK) return closeThenRelease(b, status);
    if (kvSeekFile(b.file, static_cast<uint32_t>(dataStart), static_cast<int32_t>(dataStart >> 32), KV_SEEK_START) < 0)
      return closeThenRelease(b, FLT_ERR_READ);
    if (size == dataStart + int64_t{info->height} * length) rowInUse = length;
  }

  if (entryCount > 0) {
    uint8_t palette[ras::kMaxEntries * 4];
    for (int32_t i = 0; i < entryCount; ++i) {
      uint8_t* e = palette + 4 * i;
      const uint8_t* red = map + static_cast<uint32_t>(i) * layout.entryStep;
      e[0] = red[2 * layout.colorStep];
      e[1] = red[layout.colorStep];
      e[2] = red[0];
      e[3] = 0;
    }
    bitmap->colorCount = entryCount;
    kvSetPalette(bitmap, palette, entryCount);
  }
  bitmap->rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  bitmap->colorOrder = type == ras::RT_FORMAT_RGB ? 0 : 1;

  // A zero-byte read buffer could never be refilled.
  if (request->readBufferSize == 0) return closeThenRelease(b, FLT_ERR_NO_MEMORY);
  Reader reader{b.file, nullptr, request->readBufferSize, 0};
  b.readBuffer = static_cast<uint8_t*>(RAS_ALLOCATE(1, reader.size));
  if (!b.readBuffer) return closeThenRelease(b, FLT_ERR_NO_MEMORY);
  reader.buffer = b.readBuffer;
  const int64_t dataStart = kvSeekFile(b.file, 0, 0, KV_SEEK_CURRENT);
  if (dataStart < 0) return closeThenRelease(b, FLT_ERR_READ);
  refill(reader);

  RunLengthRows runs;
  if (encoded) {
    const int64_t rows = int64_t{bitmapHeight} + 1;
    if (rows < 1 || !ras::blockFits(static_cast<uint64_t>(rows), static_cast<uint64_t>(padded)))
      return closeThenRelease(b, FLT_ERR_NO_MEMORY);
    b.expansion = static_cast<uint8_t*>(RAS_ALLOCATE(static_cast<uint32_t>(rows), static_cast<uint32_t>(padded)));
    if (!b.expansion) return closeThenRelease(b, FLT_ERR_NO_MEMORY);
    // The stream runs from the data start to the end of the file.
    runs.remaining = fileSize > dataStart ? static_cast<uint64_t>(fileSize - dataStart) : 0;
    runs.reader = &reader;
    runs.block = b.expansion;
    runs.rowBytes = static_cast<size_t>(padded);
    runs.rows = static_cast<size_t>(rows);
    runs.windowRows = ras::windowRows(runs.rowBytes, runs.rows, askedRows);
    // Rows of no bytes need no stream.
    if (runs.rowBytes > 0) expandWindow(runs, 0);
  }

  b.row = static_cast<uint8_t*>(RAS_ALLOCATE(1, static_cast<uint32_t>(rowInUse)));
  if (!b.row) return closeThenRelease(b, FLT_ERR_NO_MEMORY);

  const size_t rowBytes = static_cast<size_t>(rowInUse);
  for (int32_t r = 0; r < info->height; ++r) {
    if (encoded) {
      if (rowBytes > 0) {
        // Rows that lie beyond the expansion buffer are not delivered.
        const size_t row = static_cast<size_t>(r);
        if (row >= runs.rows) break;
        if (row >= runs.first + runs.count) expandWindow(runs, row);
        copyBytes(b.row, b.expansion + (row - runs.first) * rowBytes, rowBytes);
      }
    } else {
      takeBytes(reader, b.row, rowBytes);
    }
    uint32_t flags = FLT_ROW_BASE;
    if (r == 0) flags |= FLT_ROW_FIRST;
    if (int64_t{r} == int64_t{bitmap->height} - 1) flags |= FLT_ROW_LAST;
    const int32_t result = request->rowSink(info, bitmap, b.row, flags, r, 1, request->userData);
    if (result != 1) return releaseThenClose(b, result);
  }
  return releaseThenClose(b, FLT_OK);
}

RAS_ENTRY int32_t FLT_STDCALL fltLoad(FltLoadRequest* request) {
  return ras::loadImage(request, ras::kDefaultWindowRows);
}

// ====================================================================== saver

namespace {

// What prepare handed back, each field read once.
struct Converted {
  int32_t width;
  int32_t height;
  int32_t bytesPerLine;
  int32_t colorCount;
};

struct RowLoop {
  int32_t first;
  int32_t step;
  int32_t stop;
};

RowLoop rowLoop(int32_t rowOrder, int32_t height) {
  if (rowOrder == FLT_ROW_ORDER_BOTTOM_UP) return RowLoop{height - 1, -1, -1};
  return RowLoop{0, 1, height};
}

// One save from a successful prepare to finish: what prepare handed back, the
// sizes worked out from it once, and the file and blocks the save holds.
struct SaveContext {
  FltSaveRequest* request;
  FltBitmap* converted;
  uint8_t* lineBuffer;
  FltColorTable* colorTable;
  Converted c;
  int32_t depth;
  int32_t height;  // the request bitmap's: the rows asked for
  RowLoop loop;
  size_t padded;   // bytes of every row in the file
  bool encoded;
  KvFile file = KV_INVALID_FILE;
  uint8_t* output = nullptr;
  uint8_t* stream = nullptr;  // run-length: the encoded block
  uint8_t* image = nullptr;
  uint8_t* row = nullptr;
};

// A converted bitmap that the header cannot describe, or that would make the
// row copies read past the host's buffers, is refused before any file exists.
// Each buffer is required only where it is read: the line buffer by the plain
// rows, the color table by a map with entries.
bool convertedUsable(const SaveContext& s) {
  const Converted& c = s.c;
  if ((!s.encoded && !s.lineBuffer) || s.height < 0 || c.height != s.height) return false;
  if (c.width < 0 || c.width > 0xFFFF || c.height > 0xFFFF) return false;
  if (c.bytesPerLine < 0 || static_cast<size_t>(c.bytesPerLine) < s.padded) return false;
  if (s.depth <= 8 &&
      (c.colorCount < 0 || c.colorCount > ras::kMaxEntries || (c.colorCount > 0 && !s.colorTable)))
    return false;
  return true;
}

// Header and color map at the start of the output buffer; returns the bytes written.
uint32_t buildHeader(const SaveContext& s) {
  uint8_t* out = s.output;
  const Converted& c = s.c;
  const int32_t depth = s.depth;
  memset(out, 0, ras::kHeaderSize);
  memcpy(out, kSignature, sizeof kSignature);
  ras::putField32(out, 4, static_cast<uint32_t>(c.width));
  ras::putField32(out, 8, static_cast<uint32_t>(c.height));
  ras::putField32(out, 12, static_cast<uint32_t>(depth));
  ras::putField32(out, 20, s.encoded ? ras::RT_BYTE_ENCODED : ras::RT_STANDARD);
  if (depth > 8) return ras::kHeaderSize;
  const uint32_t n = static_cast<uint32_t>(c.colorCount);
  ras::putField32(out, 24, ras::RMT_EQUAL_RGB);
  ras::putField32(out, 28, 3 * n);
  if (n == 0) return ras::kHeaderSize;  // the table may be null then
  const uint8_t* entry = reinterpret_cast<const uint8_t*>(s.colorTable) + FLT_COLOR_TABLE_HEAD;
  uint8_t* map = out + ras::kHeaderSize;
  for (uint32_t i = 0; i < n; ++i, entry += 4) {
    map[i] = entry[2];
    map[n + i] = entry[1];
    map[2 * n + i] = entry[0];
  }
  return ras::kHeaderSize + 3 * n;
}

// ras_length: the length of the image data that follows the map, kept to its
// low 32 bits (a plain image above 4 GiB has it modulo 2^32).
void setDataLength(uint8_t* header, uint64_t length) {
  ras::putField32(header, 16, static_cast<uint32_t>(length));
}

int32_t askRow(const SaveContext& s, uint8_t* buffer, int32_t r) {
  const FltSaveRequest* q = s.request;
  return q->rowSource(q->bitmap, s.converted, buffer, r, 1, q->flags, q->hostArg1, q->hostArg2, s.colorTable);
}

// The one clean-up of every exit once the file is open: blocks, then the file.
// The run-length blocks go in the order encoded, image, row when all three
// were had, latest first when one of them could not be had; the output
// buffer goes last.
int32_t endSave(SaveContext& s, int32_t status) {
  if (s.row) {
    RAS_RELEASE(s.stream);
    RAS_RELEASE(s.image);
    RAS_RELEASE(s.row);
  } else {
    if (s.image) RAS_RELEASE(s.image);
    if (s.stream) RAS_RELEASE(s.stream);
  }
  if (s.output) RAS_RELEASE(s.output);
  kvCloseFile(s.file);
  return status;
}

int32_t savePlain(SaveContext& s, uint32_t fill) {
  for (int32_t r = s.loop.first; r != s.loop.stop; r += s.loop.step) {
    const int32_t result = askRow(s, s.lineBuffer, r);
    if (result != 1) return result;
    // Rows stream out in blocks of exactly kSaveBufferSize bytes.
    for (size_t done = 0; done < s.padded;) {
      const size_t span = minOf<size_t>(s.padded - done, kSaveBufferSize - fill);
      copyBytes(s.output + fill, s.lineBuffer + done, span);
      fill += static_cast<uint32_t>(span);
      done += span;
      if (fill == kSaveBufferSize) {
        if (kvWriteFile(s.file, s.output, kSaveBufferSize) != kSaveBufferSize) return FLT_ERR_WRITE;
        fill = 0;
      }
    }
  }
  return kvWriteFile(s.file, s.output, fill) == fill ? FLT_OK : FLT_ERR_WRITE;
}

int32_t saveEncoded(SaveContext& s, uint32_t headerBytes) {
  // The size fits 32 bits twice over: checked before the file was created.
  const uint32_t size = static_cast<uint32_t>(s.c.bytesPerLine) * static_cast<uint32_t>(s.height);
  s.stream = static_cast<uint8_t*>(RAS_ALLOCATE(2, size));
  if (s.stream) s.image = static_cast<uint8_t*>(RAS_ALLOCATE(1, size));
  if (s.image) s.row = static_cast<uint8_t*>(RAS_ALLOCATE(1, static_cast<uint32_t>(s.c.bytesPerLine)));
  if (!s.row) return FLT_ERR_NO_MEMORY;

  // Rows are encoded as they arrive, a run going on from row to row, so the
  // image block is asked for and given back but its pages are never touched.
  const size_t room = 2 * size_t{size};
  ras::RleEncoder coder;
  for (int32_t r = s.loop.first; r != s.loop.stop; r += s.loop.step) {
    // A row source that fills less than a padded row leaves zeros, not the
    // previous row's bytes.
    memset(s.row, 0, s.padded);
    const int32_t result = askRow(s, s.row, r);
    if (result != 1) return result;
    if (ras::encodeMore(coder, s.row, s.padded, s.stream, room) != FLT_OK) return FLT_ERR_NO_MEMORY;
  }
  size_t encodedCount = 0;
  if (ras::encodeEnd(coder, s.stream, &encodedCount, room) != FLT_OK) return FLT_ERR_NO_MEMORY;
  // The header goes out once the stream's length is known.
  setDataLength(s.output, encodedCount);
  if (kvWriteFile(s.file, s.output, headerBytes) != headerBytes) return FLT_ERR_WRITE;
  const uint32_t count = static_cast<uint32_t>(encodedCount);
  return kvWriteFile(s.file, s.stream, count) == count ? FLT_OK : FLT_ERR_WRITE;
}

// Everything between a successful prepare and finish.
int32_t saveConverted(FltSaveRequest* request, FltBitmap* converted, uint8_t* lineBuffer,
                      FltColorTable* colorTable) {
  if (!converted) return FLT_ERR_FORMAT;
  const int32_t depth = request->bitsPerPixel;
  const Converted c{converted->width, converted->height, converted->bytesPerLine, converted->colorCount};
  const int32_t height = request->bitmap->height;
  const int32_t rowOrder = request->bitmap->rowOrder;
  const int64_t padded = ras::paddedRowLength(ras::rowLength(c.width < 0 ? 0 : c.width, depth));
  SaveContext s{request, converted, lineBuffer, colorTable, c, depth, height, rowLoop(rowOrder, height),
                static_cast<size_t>(padded), request->format == FLT_FORMAT_RAS_RLE};
  if (!convertedUsable(s)) return FLT_ERR_FORMAT;
  // The run-length blocks are asked for as 2 x and 1 x bytesPerLine x height
  // bytes; a save too large for them is refused before the file is created.
  if (s.encoded &&
      !ras::blockFits(2, uint64_t{static_cast<uint32_t>(c.bytesPerLine)} * static_cast<uint32_t>(height)))
    return FLT_ERR_NO_MEMORY;

  s.file = kvOpenFile(request->fileName, KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_WRITE);
  if (s.file == KV_INVALID_FILE) return FLT_ERR_CREATE;
  s.output = static_cast<uint8_t*>(RAS_ALLOCATE(1, kSaveBufferSize));
  if (!s.output) return endSave(s, FLT_ERR_NO_MEMORY);
  const uint32_t headerBytes = buildHeader(s);
  if (s.encoded) return endSave(s, saveEncoded(s, headerBytes));
  setDataLength(s.output, uint64_t{static_cast<uint32_t>(height)} * s.padded);
  return endSave(s, savePlain(s, headerBytes));
}

}  // namespace

RAS_ENTRY int32_t FLT_STDCALL fltSave(FltSaveRequest* request) {
  if (!request || !request->bitmap) return FLT_ERR_NULL_ARG;
  const int32_t depth = request->bitsPerPixel;
  if (!depthHasRows(depth)) return FLT_ERR_DEPTH;
  uint32_t flags = request->flags;
  if (depth > 8) {
    flags |= FLT_FLAG_BPP_OVER8;
    request->flags = flags;
  }
  FltBitmap* converted = nullptr;
  uint8_t* lineBuffer = nullptr;
  FltColorTable* colorTable = nullptr;
  const int32_t prepared = request->prepare(request->bitmap, &converted, depth, &flags, &lineBuffer, 1,
                                            request->hostArg1, request->hostArg2, &colorTable);
  request->flags = flags;
  // A prepare result above 1 is a success like 1; the save then reports its own status.
  const int32_t status = prepared < 1 ? prepared : saveConverted(request, converted, lineBuffer, colorTable);
  request->finish(request->bitmap, &converted, &flags, &lineBuffer, &colorTable);
  return status;
}
