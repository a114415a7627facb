// The host's part: records for the module, the load row sink, and the save
// callbacks (prepare, row source, finish) with their pixel conversions.
#include "host.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <memory>
#include <vector>

#include "inspect.h"
#include "kv_control.h"
#include "image_limits.h"
#include "palette.h"
#include "pixels.h"
#include "ras_core.h"
#include "ras_host.h"

namespace rasconv {

const char* statusName(int32_t status) {
  switch (status) {
    case FLT_OK: return "FLT_OK";
    case FLT_ERR_NO_MEMORY: return "FLT_ERR_NO_MEMORY";
    case FLT_ERR_WRITE: return "FLT_ERR_WRITE";
    case FLT_ERR_READ: return "FLT_ERR_READ";
    case FLT_ERR_FORMAT: return "FLT_ERR_FORMAT";
    case FLT_ERR_OPEN: return "FLT_ERR_OPEN";
    case FLT_ERR_NULL_ARG: return "FLT_ERR_NULL_ARG";
    case FLT_ERR_CREATE: return "FLT_ERR_CREATE";
    case FLT_ERR_DEPTH: return "FLT_ERR_DEPTH";
    default: return "status";
  }
}

std::u16string fdKernelName(int fd) {
  std::u16string name;
  for (char c : "/proc/self/fd/" + std::to_string(fd)) name.push_back(char16_t(c));
  return name;
}

size_t readUpTo(int fd, int64_t offset, uint8_t* out, size_t n, std::string* error) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = offset < 0 ? read(fd, out + got, n - got) : pread(fd, out + got, n - got, off_t(offset) + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = strerror(errno);
      return size_t(-1);
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

std::string bitsWithArticle(int bits) {
  // Numbers said with a vowel first: eight, eleven, eighteen, eighty-...
  const bool an = bits == 8 || bits == 11 || bits == 18 || (bits >= 80 && bits <= 89);
  return (an ? "an " : "a ") + std::to_string(bits) + "-bit";
}

namespace {

std::string described(int32_t status, const char* words) {
  std::string s = statusName(status);
  if (s == "status") s += " " + std::to_string(status);
  return s + ": " + words;
}

// words, and the system's reason where the kernel's call set one.
std::string withReason(const char* words, int err) {
  return err ? std::string(words) + " (" + strerror(err) + ")" : std::string(words);
}

std::string fromKvChars(const KvChar* s, size_t cap) {
  std::string out;
  for (size_t i = 0; i < cap && s[i]; ++i) out += s[i] < 0x80 ? char(s[i]) : '?';
  return out;
}

}  // namespace

bool probeRas(const std::u16string& name, RasInfo* out, std::string* error) {
  errno = 0;
  const KvFile file = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  if (file == KV_INVALID_FILE) {
    *error = withReason("cannot open the file", errno);
    return false;
  }
  FltFileInfo info;
  memset(&info, 0, sizeof info);
  FltInfoRequest request;
  memset(&request, 0, sizeof request);
  request.file = file;
  request.fileInfo = &info;
  const int32_t status = fltInfo(&request);
  kvCloseFile(file);
  if (status != FLT_OK) {
    if (status == FLT_ERR_FORMAT) *error = described(status, "not a Sun Raster file");
    else if (status == FLT_ERR_READ) *error = described(status, "too short for a Sun Raster header");
    else *error = described(status, "the file cannot be described");
    return false;
  }
  out->width = info.width;
  out->height = info.height;
  out->depth = info.bitsPerPixel;
  out->format = info.format;
  out->compression = fromKvChars(info.compression, 20);
  out->imageSize = uint64_t(info.imageSizeHigh) << 32 | info.imageSizeLow;
  return true;
}

bool RasHeader::rle() const { return type == ras::RT_BYTE_ENCODED; }

int64_t RasHeader::dataStart() const {
  return ras::kHeaderSize + (mapType == ras::RMT_EQUAL_RGB ? int64_t(mapLength) : 0);
}

void parseRasHeader(const uint8_t* h, RasHeader* r) {
  r->width = ras::field16(h, 4);
  r->height = ras::field16(h, 8);
  r->depth = ras::field16(h, 12);
  r->type = ras::field16(h, 20);
  r->mapType = ras::field16(h, 24);
  r->mapLength = ras::field16(h, 28);
  const int64_t length = ras::rowLength(r->width, int32_t(r->depth));
  r->rowBytes = length < 0 ? -1 : ras::paddedRowLength(length);
}

// ====================================================================== decode

namespace {

struct LoadHost {
  FltBitmap bitmap;  // first, so that the module's pointer is the host's record
  FltFileInfo info;
  DecodeOptions options;
  RowWriterMaker* writers = nullptr;
  int32_t depth = 0;
  std::unique_ptr<RowWriter> writer;
  RowLayout layout;
  std::string error;
  int32_t rows = 0;
  // Conversion chosen at the first row.
  enum class Path { Copy, Invert, GrayLut, Swap24, Drop32, Alpha32 } path = Path::Copy;
  bool rgbOrder = false;  // colorOrder 0: red first
  SampleTable grayLevels;  // GrayLut: index to gray level
  std::unique_ptr<MapIndexCheck> pastMap;  // indices past the file's map (depths up to 8 with a map)
};

// Palette padded to every index the depth can hold (missing entries black).
std::vector<RGBEntry> loadPalette(const LoadHost& h) {
  std::vector<RGBEntry> pal;
  const int32_t entries = h.bitmap.colorCount;
  if (entries > 0) {
    uint8_t raw[256 * 4];
    // This bitmap's: a host may load on several threads at once.
    const int32_t n = std::min<int32_t>(kvcTakePalette(&h.bitmap, raw, 256), 256);
    for (int32_t i = 0; i < n && i < entries; ++i) pal.push_back(RGBEntry{raw[4 * i + 2], raw[4 * i + 1], raw[4 * i]});
  } else if (h.depth == 4) {
    // No map: a gray ramp.
    for (int i = 0; i < 16; ++i) pal.push_back(RGBEntry{uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i)});
  } else if (h.depth == 1) {
    pal = {RGBEntry{255, 255, 255}, RGBEntry{0, 0, 0}};
  } else if (h.depth == 8) {
    for (int i = 0; i < 256; ++i) pal.push_back(RGBEntry{uint8_t(i), uint8_t(i), uint8_t(i)});
  }
  pal.resize(size_t(1) << h.depth, RGBEntry{0, 0, 0});
  return pal;
}

bool startWriter(LoadHost& h) {
  RowLayout& l = h.layout;
  l.width = h.info.width;
  l.height = h.info.height;
  h.rgbOrder = h.bitmap.colorOrder == 0;
  if (h.depth <= 8) {
    if (h.bitmap.colorCount > 0 && h.options.countPastMap) {
      h.pastMap.reset(new MapIndexCheck(h.depth, uint32_t(l.width), uint32_t(h.bitmap.colorCount)));
      if (!h.pastMap->active()) h.pastMap.reset();
    }
    std::vector<RGBEntry> pal = loadPalette(h);
    const bool allGray = std::all_of(pal.begin(), pal.end(), [](const RGBEntry& e) { return e.r == e.g && e.g == e.b; });
    const auto isWhite = [](const RGBEntry& e) { return e.r == 255 && e.g == 255 && e.b == 255; };
    const auto isBlack = [](const RGBEntry& e) { return e.r == 0 && e.g == 0 && e.b == 0; };
    if (h.depth == 1 && isWhite(pal[0]) && isBlack(pal[1])) {
      l.kind = OutKind::Bilevel;
      h.path = LoadHost::Path::Copy;
    } else if (h.depth == 1 && isBlack(pal[0]) && isWhite(pal[1])) {
      l.kind = OutKind::Bilevel;
      h.path = LoadHost::Path::Invert;
    } else if (allGray) {
      l.kind = OutKind::Gray;
      h.path = LoadHost::Path::GrayLut;
      uint8_t levels[256];
      bool identity = true;
      for (size_t i = 0; i < pal.size(); ++i) {
        levels[i] = pal[i].r;
        identity = identity && levels[i] == i;
      }
      h.grayLevels.build(h.depth, 1, levels);
      // 8-bit files with a plain gray ramp are copied as they are.
      if (identity && h.depth == 8) h.path = LoadHost::Path::Copy;
    } else {
      l.kind = OutKind::Indexed;
      l.indexBits = h.depth;
      l.palette = pal;
      h.path = LoadHost::Path::Copy;
    }
  } else if (h.depth == 24) {
    l.kind = OutKind::RGB;
    h.path = h.rgbOrder ? LoadHost::Path::Copy : LoadHost::Path::Swap24;
  } else {
    l.kind = h.options.alpha ? OutKind::RGBA : OutKind::RGB;
    h.path = h.options.alpha ? LoadHost::Path::Alpha32 : LoadHost::Path::Drop32;
  }
  std::string error;
  RowWriter* w = h.writers->make(l, &error);
  if (!w) {
    h.error = error;
    return false;
  }
  h.writer.reset(w);
  return true;
}

// One file row (in the file's depth and byte order) to one writer row.
bool putRow(LoadHost& h, const uint8_t* in) {
  uint8_t* out = h.writer->rowSpace();
  if (!out) {
    h.error = h.writer->error();
    return false;
  }
  const int32_t w = h.layout.width;
  switch (h.path) {
    case LoadHost::Path::Copy:  // 1, 4, 8 and 24 bits
      memcpy(out, in, (size_t(w) * size_t(h.depth) + 7) / 8);
      break;
    case LoadHost::Path::Invert: {
      const size_t n = (size_t(w) + 7) / 8;
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(~in[i]);
      break;
    }
    case LoadHost::Path::GrayLut: h.grayLevels.expand(in, w, out); break;
    case LoadHost::Path::Swap24: swap3(in, out, size_t(w)); break;
    // pad, blue, green, red (pad, red, green, blue in colorOrder 0).
    case LoadHost::Path::Drop32:
      if (h.rgbOrder) drop4First(in, out, size_t(w));
      else drop4Reversed(in, out, size_t(w));
      break;
    case LoadHost::Path::Alpha32:
      if (h.rgbOrder) rotate4(in, out, size_t(w));
      else reverse4(in, out, size_t(w));
      break;
  }
  if (!h.writer->commitRow()) {
    h.error = h.writer->error();
    return false;
  }
  ++h.rows;
  return true;
}

// The host status a sink hands back to stop a load.
constexpr int32_t kSinkStop = 0;

int32_t FLT_STDCALL loadRowSink(FltFileInfo*, FltBitmap* bitmap, uint8_t* row, uint32_t, int32_t rowIndex, int32_t,
                                FltOpaque userData) {
  LoadHost& h = *reinterpret_cast<LoadHost*>(userData);
  if (bitmap != &h.bitmap) {
    h.error = "the module handed back a bitmap that is not the host's";
    return kSinkStop;
  }
  if (!h.writer && !startWriter(h)) return kSinkStop;
  if (rowIndex != h.rows) {
    h.error = "rows arrived out of order";
    return kSinkStop;
  }
  if (h.pastMap) h.pastMap->row(row, uint32_t(rowIndex));
  if (!putRow(h, row)) return kSinkStop;
  if (h.options.progress) h.options.progress->rows(h.rows, h.info.height);
  return 1;
}

// The codes of one piece of a run-length stream: adds what they expand to to
// made. A code cut by the end of the piece is held (1: its escape, 2: its
// escape and count) for the next piece. Literal stretches past a few bytes are
// skipped 16 bytes at a time; where codes come close together (an escaped
// 0x80 every few bytes) they are taken a byte at a time.
void countCodes(const uint8_t* p, size_t n, uint64_t& made, int& held, uint32_t& count) {
  size_t i = 0;
  if (held == 1 && i < n) {
    const uint8_t c = p[i++];
    if (c == 0) {
      ++made;
      held = 0;
    } else {
      count = c;
      held = 2;
    }
  }
  if (held == 2 && i < n) {
    ++i;
    made += count + 1;
    held = 0;
  }
  if (held != 0) return;
  constexpr size_t kDense = 8;  // literals since the last code before a vector scan
  size_t plain = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c != ras::kEscape) {
#if defined(__SSE2__)
      if (plain >= kDense && n - i >= 16) {
        const __m128i escape = _mm_set1_epi8(static_cast<char>(ras::kEscape));
        size_t a = i;
        uint32_t hit = 0;
        while (n - a >= 16) {
          hit = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + a)), escape)));
          if (hit != 0) break;
          a += 16;
        }
        if (hit != 0) a += size_t(__builtin_ctz(hit));
        made += a - i;
        i = a;
        continue;
      }
#endif
      ++made;
      ++i;
      ++plain;
      continue;
    }
    plain = 0;
    if (n - i < 2) {
      held = 1;
      return;
    }
    const uint8_t k = p[i + 1];
    if (k == 0) {
      ++made;
      i += 2;
      continue;
    }
    if (n - i < 3) {
      count = k;
      held = 2;
      return;
    }
    made += uint64_t{k} + 1;
    i += 3;
  }
}

// Bytes a run-length stream of the file expands to, counting no further than
// need (codes cut off by the end of the file make nothing).
uint64_t expandedBytes(int fd, int64_t start, uint64_t need) {
  uint8_t chunk[65536];
  uint64_t made = 0;
  int held = 0;
  uint32_t count = 0;
  off_t at = off_t(start);
  while (made < need) {
    const ssize_t n = pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    at += n;
    countCodes(chunk, size_t(n), made, held, count);
  }
  return made;
}

}  // namespace

namespace {

// Refuses a file that cannot fill its image (unless partial): a plain file
// by its size, a run-length one by what its stream expands to.
bool checkRasFile(RasSource& input, const RasInfo& ri, bool partial, std::string* error) {
  if (partial) return true;
  uint8_t head[ras::kHeaderSize];
  std::string ignored;
  if (input.readHead(head, sizeof head, &ignored) != sizeof head) return true;  // the module's to report
  RasHeader h;
  parseRasHeader(head, &h);
  if (h.rowBytes < 0) return true;
  const int64_t size = input.size();
  // A file cut within its map is the module's to report.
  if (size < h.dataStart()) return true;
  const uint64_t need = h.imageBytes();
  if (!h.rle()) {
    // A plain file may hold its rows unpadded (the module takes them so when
    // the size says so): the least it can hold.
    const int64_t needPlain = h.dataStart() + ras::rowLength(ri.width, ri.depth) * ri.height;
    if (size < needPlain) {
      *error = "truncated: the image data is " + std::to_string(needPlain - size) +
               " bytes short (--partial decodes what is there, the rest as 0)";
      return false;
    }
    return true;
  }
  const uint64_t made = expandedBytes(input.fd(), h.dataStart(), need);
  if (made < need) {
    *error = "truncated: the run-length data makes " + std::to_string(made) + " of the " + std::to_string(need) +
             " bytes of the image (--partial decodes what is there, the rest as 0)";
    return false;
  }
  return true;
}

}  // namespace

bool checkRasInfo(const RasInfo& ri, std::string* error) {
  if (ri.compression == "Embedded TIFF" || ri.compression == "Embedded IFF") {
    *error = "the file holds " + ri.compression + " data, which is not decoded";
    return false;
  }
  if (ri.width == 0 || ri.height == 0) {
    *error = "the image is empty (" + std::to_string(ri.width) + "x" + std::to_string(ri.height) + ")";
    return false;
  }
  return checkImageFits("Sun Raster", uint64_t(ri.width), uint64_t(ri.height), 0, -1, error);
}

bool decodeRas(RasSource& input, const DecodeOptions& options, RowWriterMaker& writers, DecodeSummary* summary,
               std::string* error) {
  const std::u16string name = input.kernelName();
  RasInfo ri;
  if (!probeRas(name, &ri, error)) return false;
  if (!checkRasInfo(ri, error) || !checkRasFile(input, ri, options.partial, error)) return false;
  std::unique_ptr<LoadHost> host(new LoadHost());
  LoadHost& h = *host;
  // A palette the load handed over and no row took is forgotten with the
  // bitmap, on every way out.
  struct ForgetPalette {
    const FltBitmap* bitmap;
    ~ForgetPalette() { kvcTakePalette(bitmap, nullptr, 0); }
  } forget{&h.bitmap};
  memset(&h.bitmap, 0, sizeof h.bitmap);
  memset(&h.info, 0, sizeof h.info);
  h.info.width = ri.width;
  h.info.height = ri.height;
  h.info.bitsPerPixel = ri.depth;
  h.info.format = ri.format;
  h.info.bppOver8 = ri.depth > 8;
  h.bitmap.width = ri.width;
  h.bitmap.height = ri.height;
  h.bitmap.bitsPerPixel = ri.depth;
  h.bitmap.colorCount = 0;
  h.options = options;
  h.writers = &writers;
  h.depth = ri.depth;

  FltLoadRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = &h.bitmap;
  request.rowSink = &loadRowSink;
  request.userData = reinterpret_cast<FltOpaque>(&h);
  request.readBufferSize = 256u << 10;
  request.fileInfo = &h.info;
  errno = 0;
  const int32_t status = fltLoad(&request);
  const int err = errno;
  if (status != FLT_OK) {
    if (status == kSinkStop && !h.error.empty()) *error = h.error;
    else if (status == FLT_ERR_DEPTH || (status == FLT_ERR_FORMAT && ri.depth != 1 && ri.depth != 4 && ri.depth != 8 &&
                                         ri.depth != 24 && ri.depth != 32))
      *error = described(status, ("depth " + std::to_string(ri.depth) + " is not supported").c_str());
    else if (status == FLT_ERR_FORMAT) *error = described(status, "the image layout is not supported");
    else if (status == FLT_ERR_READ) *error = described(status, "the file is truncated or cannot be read");
    else if (status == FLT_ERR_OPEN) *error = described(status, withReason("cannot open the file", err).c_str());
    else if (status == FLT_ERR_NO_MEMORY) *error = described(status, "not enough memory for the image");
    else *error = described(status, "the load failed");
    return false;
  }
  if (!h.writer && !startWriter(h)) {
    *error = h.error;
    return false;
  }
  summary->rowsDelivered = h.rows;
  // Rows the module did not deliver (a run-length stream cut short) are 0.
  if (h.rows < ri.height) {
    std::vector<uint8_t> zero(4 * size_t(ri.width) + 8, 0);
    while (h.rows < ri.height) {
      if (!putRow(h, zero.data())) {
        *error = h.error;
        return false;
      }
    }
  }
  if (!h.writer->finish()) {
    *error = h.writer->error();
    return false;
  }
  summary->kind = h.layout.kind;
  summary->colorCount = h.bitmap.colorCount;
  summary->colorOrder = h.bitmap.colorOrder;
  if (h.pastMap && h.pastMap->pixels) {
    summary->pastMapPixels = h.pastMap->pixels;
    summary->pastMapRow = h.pastMap->firstRow;
    summary->pastMapIndex = h.pastMap->firstIndex;
  }
  return true;
}

// ====================================================================== encode

namespace {

struct SaveHost {
  FltBitmap source;  // the request bitmap (the host's picture)
  FltBitmap converted;
  FltColorTable table;
  const Image* image = nullptr;
  int depth = 0;
  size_t padded = 0;
  Buffer line;
  Buffer indexRow;            // one row of indices (mapped colors)
  Buffer indexImage;          // all indices (quantized images)
  bool useIndexImage = false;
  bool grayIdentity = false;  // 8-bit gray written as itself with a gray ramp
  uint8_t grayIndex[256];     // gray level -> index
  ColorTable* colors = nullptr;
  // Images of indices (Image::indexRows): the file's index to the output's
  // (depths 1 to 8) or to its samples (24 and 32 bits), a whole input byte at
  // a time; rows whose indices stay as they are copied.
  SampleTable fromIndices;
  bool sameIndices = false;
  RowProgress* progress = nullptr;
  std::string error;
};

int32_t FLT_STDCALL savePrepare(FltBitmap* bitmap, FltBitmap** converted, int32_t bitsPerPixel, uint32_t*,
                                uint8_t** lineBuffer, int32_t, FltOpaque hostArg1, FltOpaque,
                                FltColorTable** colorTable) {
  SaveHost& h = *reinterpret_cast<SaveHost*>(hostArg1);
  if (bitmap != &h.source || bitsPerPixel != h.depth) {
    h.error = "the module asked for a bitmap or depth that was not offered";
    return 0;
  }
  *converted = &h.converted;
  *lineBuffer = h.line.data();
  *colorTable = &h.table;
  return 1;
}

int32_t FLT_STDCALL saveFinish(FltBitmap*, FltBitmap** converted, uint32_t*, uint8_t** lineBuffer,
                               FltColorTable** colorTable) {
  // The blocks are the host's own; nothing to free here.
  *converted = nullptr;
  *lineBuffer = nullptr;
  *colorTable = nullptr;
  return 1;
}

// Row r of indices (one byte each) for depths 1 to 8.
const uint8_t* indexRowOf(SaveHost& h, int32_t r) {
  const Image& img = *h.image;
  const int32_t w = img.width;
  if (h.useIndexImage) return h.indexImage.data() + size_t(r) * size_t(w);
  uint8_t* out = h.indexRow.data();
  if (img.indexRows) {
    h.fromIndices.expand(img.indexRow(r), w, out);
    return out;
  }
  const uint8_t* p = img.row(r);
  if (img.channels == 1) {
    for (int32_t x = 0; x < w; ++x) out[x] = h.grayIndex[p[x]];
    return out;
  }
  const int c = img.channels;
  uint32_t last = 0xFFFFFFFFu;
  uint8_t lastIndex = 0;
  for (size_t x = 0; x < size_t(w);) {
    const uint32_t key = rgbKey(p + size_t(c) * x);
    if (key != last) {
      last = key;
      const int i = h.colors->find(key);
      lastIndex = uint8_t(i < 0 ? 0 : i);
    }
    // A run of one color at once.
    const size_t n = c == 3 ? 1 + repeatsOf3(p + 3 * x, size_t(w) - x - 1) : 1;
    memset(out + x, lastIndex, n);
    x += n;
  }
  return out;
}

int32_t FLT_STDCALL saveRowSource(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t rowIndex, int32_t, uint32_t,
                                  FltOpaque hostArg1, FltOpaque, FltColorTable*) {
  SaveHost& h = *reinterpret_cast<SaveHost*>(hostArg1);
  const Image& img = *h.image;
  if (rowIndex < 0 || rowIndex >= img.height) {
    h.error = "the module asked for row " + std::to_string(rowIndex);
    return 0;
  }
  if (h.progress) h.progress->rows(rowIndex + 1, img.height);
  const int32_t w = img.width;
  uint8_t* out = rowBuffer;
  size_t length = 0;
  if (img.indexRows && (h.sameIndices || h.depth > 8)) {
    length = size_t(ras::rowLength(w, h.depth));
    if (h.sameIndices) {
      // The file's own rows, without the bits past the width.
      memcpy(out, img.indexRow(rowIndex), length);
      const int rest = int((size_t(w) * size_t(h.depth)) % 8);
      if (rest) out[length - 1] &= uint8_t(0xFF00 >> rest);
    } else {
      h.fromIndices.expand(img.indexRow(rowIndex), w, out);
    }
    if (length < h.padded) memset(rowBuffer + length, 0, h.padded - length);
    return 1;
  }
  switch (h.depth) {
    case 1: {
      const uint8_t* idx = indexRowOf(h, rowIndex);
      length = (size_t(w) + 7) / 8;
      int32_t x = 0;
      size_t o = 0;
      for (; x + 8 <= w; x += 8, ++o) {
        out[o] = uint8_t(idx[x] << 7 | idx[x + 1] << 6 | idx[x + 2] << 5 | idx[x + 3] << 4 | idx[x + 4] << 3 |
                         idx[x + 5] << 2 | idx[x + 6] << 1 | idx[x + 7]);
      }
      if (x < w) {
        uint8_t b = 0;
        for (int k = 0; x < w; ++x, ++k) b |= uint8_t(idx[x] << (7 - k));
        out[o] = b;
      }
      break;
    }
    case 4: {
      const uint8_t* idx = indexRowOf(h, rowIndex);
      length = (size_t(w) + 1) / 2;
      int32_t x = 0;
      for (; x + 1 < w; x += 2) out[x >> 1] = uint8_t(idx[x] << 4 | idx[x + 1]);
      if (x < w) out[x >> 1] = uint8_t(idx[x] << 4);
      break;
    }
    case 8:
      length = size_t(w);
      if (img.indexRows) h.fromIndices.expand(img.indexRow(rowIndex), w, out);
      else if (h.grayIdentity) memcpy(out, img.row(rowIndex), length);
      else memcpy(out, indexRowOf(h, rowIndex), length);
      break;
    case 24: {
      length = 3 * size_t(w);
      const uint8_t* p = img.row(rowIndex);
      if (img.channels == 3) {
        swap3(p, out, size_t(w));
      } else if (img.channels == 4) {
        drop4Last(p, out, size_t(w));  // alpha dropped
      } else {
        for (int32_t x = 0; x < w; ++x, out += 3) out[0] = out[1] = out[2] = p[x];
      }
      break;
    }
    default: {  // 32: pad (alpha), blue, green, red
      length = 4 * size_t(w);
      const uint8_t* p = img.row(rowIndex);
      if (img.channels == 4) {
        reverse4(p, out, size_t(w));
      } else if (img.channels == 3) {
        expand3Reversed(p, out, size_t(w));
      } else {
        for (int32_t x = 0; x < w; ++x, out += 4) {
          out[0] = 255;
          out[1] = out[2] = out[3] = p[x];
        }
      }
      break;
    }
  }
  // Rows are padded to an even byte count with 0.
  if (length < h.padded) memset(rowBuffer + length, 0, h.padded - length);
  return 1;
}

// The tables that turn the rows of an image of indices into output rows, once
// the output's palette is settled: each index goes where its color went.
void prepareIndexTables(SaveHost& h, const Analysis& a) {
  const Image& img = *h.image;
  const int entries = 1 << img.indexBits;
  uint8_t values[256 * 4] = {};
  if (h.depth <= 8) {
    bool same = img.indexBits == h.depth;
    for (int i = 0; i < entries; ++i) {
      const RGBEntry& e = img.palette[size_t(i)];
      const uint8_t rgb[3] = {e.r, e.g, e.b};
      int v;
      if (h.grayIdentity) v = e.r;
      else if (img.channels == 1) v = h.grayIndex[e.r];
      else v = std::max(0, h.colors->find(rgbKey(rgb)));
      values[i] = uint8_t(v);
      same = same && (!a.usedIndex[i] || v == i);
    }
    h.sameIndices = same;
    h.fromIndices.build(img.indexBits, 1, values);
    return;
  }
  // 24 bits: blue, green, red; 32: pad (255), blue, green, red.
  const int size = h.depth / 8;
  for (int i = 0; i < entries; ++i) {
    const RGBEntry& e = img.palette[size_t(i)];
    uint8_t* v = values + size * i;
    if (size == 4) *v++ = 255;
    v[0] = e.b;
    v[1] = e.g;
    v[2] = e.r;
  }
  h.fromIndices.build(img.indexBits, size, values);
}

void setEntry(SaveHost& h, int i, uint8_t r, uint8_t g, uint8_t b) {
  h.table.entries[i][0] = b;
  h.table.entries[i][1] = g;
  h.table.entries[i][2] = r;
  h.table.entries[i][3] = 0;
}

}  // namespace

bool encodeRas(const Image& img, const EncodeOptions& options, const std::u16string& name, EncodeSummary* summary,
               std::string* error) {
  std::unique_ptr<SaveHost> host(new SaveHost());
  SaveHost& h = *host;
  std::unique_ptr<ColorTable> colors(new ColorTable());
  bool grayLevels[256] = {};
  Analysis a;
  // Colors are counted for palette depths (and to choose one); alpha matters
  // only where it would be dropped, so a 32-bit file needs no look at it.
  const bool ownPalette = options.ownPalette && img.indexRows && img.indexBits == options.depth;
  if (options.depth <= 8 && !ownPalette) analyse(img, colors.get(), grayLevels, &a);
  else if (img.channels == 4 && options.depth != 32) a.hasAlpha = anyTranslucent(img);
  int depth = options.depth;
  if (depth == 0) {
    if (a.hasAlpha) depth = 32;
    else if (a.bilevel) depth = 1;
    else if (!a.tooMany) depth = 8;
    else depth = 24;
  }
  summary->depth = depth;
  summary->alphaDropped = a.hasAlpha && depth != 32;
  if (summary->alphaDropped && options.exact) {
    *error = "the image has alpha, which " + bitsWithArticle(depth) + " file cannot hold (--exact)";
    return false;
  }

  memset(&h.source, 0, sizeof h.source);
  memset(&h.converted, 0, sizeof h.converted);
  memset(&h.table, 0, sizeof h.table);
  h.source.width = img.width;
  h.source.height = img.height;
  h.source.bitsPerPixel = 8 * img.channels;
  h.source.bytesPerLine = int32_t(img.stride());
  h.source.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  h.source.colorOrder = 0;
  h.image = &img;
  h.depth = depth;
  h.progress = options.progress;
  h.colors = colors.get();
  const int64_t length = ras::rowLength(img.width, depth);
  if (length < 0) {
    *error = "depth " + std::to_string(depth) + " is not 1, 4, 8, 24 or 32";
    return false;
  }
  h.padded = size_t(ras::paddedRowLength(length));
  if (!h.line.resize(h.padded + 8) || !h.indexRow.resize(size_t(img.width) + 8)) {
    *error = "out of memory";
    return false;
  }
  memset(h.line.data(), 0, h.padded + 8);
  h.converted.width = img.width;
  h.converted.height = img.height;
  h.converted.bitsPerPixel = depth;
  h.converted.bytesPerLine = int32_t(h.padded);
  h.converted.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  h.converted.colorOrder = 1;

  if (ownPalette) {
    h.sameIndices = true;
    h.converted.colorCount = 1 << depth;
    for (int i = 0; i < h.converted.colorCount; ++i) {
      const RGBEntry& e = img.palette[size_t(i)];
      setEntry(h, i, e.r, e.g, e.b);
    }
    summary->colorCount = h.converted.colorCount;
  } else if (depth <= 8) {
    const int cap = 1 << depth;
    if (img.channels == 1 && depth == 8) {
      // Gray written as itself, with a gray ramp.
      h.grayIdentity = true;
      h.converted.colorCount = 256;
      for (int i = 0; i < 256; ++i) setEntry(h, i, uint8_t(i), uint8_t(i), uint8_t(i));
    } else if (a.bilevel && depth == 1) {
      // Black and white: index 1 is black, as in files without a map.
      h.converted.colorCount = 2;
      setEntry(h, 0, 255, 255, 255);
      setEntry(h, 1, 0, 0, 0);
      if (img.channels == 1) {
        h.grayIndex[0] = 1;
        h.grayIndex[255] = 0;
      } else {
        colors->clear();
        colors->add(0xFFFFFFu);
        colors->add(0);
      }
    } else if (!a.tooMany && a.colors <= cap) {
      // An exact palette, sorted.
      std::vector<uint32_t> keys;
      if (img.channels == 1) {
        for (int i = 0; i < 256; ++i)
          if (grayLevels[i]) keys.push_back(uint32_t(i) * 0x010101u);
      } else {
        for (int i = 0; i < colors->count(); ++i) keys.push_back(colors->key(i));
      }
      std::sort(keys.begin(), keys.end());
      h.converted.colorCount = int32_t(keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t k = keys[i];
        setEntry(h, int(i), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k));
        if (img.channels == 1) h.grayIndex[k & 0xFF] = uint8_t(i);
        else colors->setIndex(k, int(i));
      }
      // A 1-bit map always has two entries: most readers refuse or misread
      // one of a single entry. The second, unused, is black or white.
      if (depth == 1 && keys.size() == 1) {
        const bool black = keys[0] == 0;
        setEntry(h, 1, black ? 255 : 0, black ? 255 : 0, black ? 255 : 0);
        h.converted.colorCount = 2;
      }
    } else {
      if (options.exact) {
        *error = "the image has " + (a.tooMany ? std::string("more than 256") : std::to_string(a.colors)) +
                 " colors; " + bitsWithArticle(depth) + " palette holds " + std::to_string(cap) +
                 " (--exact refuses to quantize)";
        return false;
      }
      if (img.indexRows) {
        // The quantizer takes samples.
        Image samples;
        if (!expandIndices(img, &samples, error)) return false;
        return encodeRas(samples, options, name, summary, error);
      }
      std::vector<RGBEntry> chosen;
      if (!quantize(img, cap, &h.indexImage, &chosen, error)) return false;
      h.useIndexImage = true;
      h.converted.colorCount = int32_t(chosen.size());
      for (size_t i = 0; i < chosen.size(); ++i) setEntry(h, int(i), chosen[i].r, chosen[i].g, chosen[i].b);
      summary->quantized = true;
    }
    summary->colorCount = h.converted.colorCount;
  }
  if (img.indexRows && !ownPalette) prepareIndexTables(h, a);

  FltSaveRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = &h.source;
  request.bitsPerPixel = depth;
  request.format = options.rle ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
  request.hostArg1 = reinterpret_cast<FltOpaque>(&h);
  request.prepare = &savePrepare;
  request.finish = &saveFinish;
  request.rowSource = &saveRowSource;
  errno = 0;
  const int32_t status = fltSave(&request);
  const int err = errno;
  if (status != FLT_OK) {
    if (!h.error.empty()) *error = h.error;
    else if (status == FLT_ERR_CREATE) *error = described(status, withReason("cannot create the file", err).c_str());
    else if (status == FLT_ERR_WRITE) *error = described(status, withReason("cannot write the file", err).c_str());
    else if (status == FLT_ERR_NO_MEMORY) *error = described(status, "not enough memory");
    else if (status == FLT_ERR_FORMAT) *error = described(status, "the module refused the converted bitmap");
    else if (status == FLT_ERR_DEPTH) *error = described(status, "the depth is not supported");
    else *error = described(status, "the save failed");
    return false;
  }
  return true;
}

}  // namespace rasconv
