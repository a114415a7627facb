// The header analysis behind `info --verbose` and `check` (see inspect.h).
// Field reading, row lengths and the run-length code are the module's own
// cores, so that what is reported is what the module does with the file.
// What other readers do with each problem was seen with rasttopnm,
// ImageMagick, GraphicsMagick, Pillow and FFmpeg; docs/rasconv.md has the table.
#include "inspect.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "ras_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rasconv {

const char* const kRasFieldNames[8] = {"ras_magic", "ras_width",   "ras_height",  "ras_depth",
                                       "ras_length", "ras_type", "ras_maptype", "ras_maplength"};

const char* rasTypeName(uint32_t type) {
  switch (type) {
    case ras::RT_OLD: return "RT_OLD";
    case ras::RT_STANDARD: return "RT_STANDARD";
    case ras::RT_BYTE_ENCODED: return "RT_BYTE_ENCODED";
    case ras::RT_FORMAT_RGB: return "RT_FORMAT_RGB";
    case ras::RT_FORMAT_TIFF: return "RT_FORMAT_TIFF";
    case ras::RT_FORMAT_IFF: return "RT_FORMAT_IFF";
    default: return nullptr;
  }
}

const char* rasMapTypeName(uint32_t mapType) {
  switch (mapType) {
    case ras::RMT_NONE: return "RMT_NONE";
    case ras::RMT_EQUAL_RGB: return "RMT_EQUAL_RGB";
    case ras::RMT_RAW: return "RMT_RAW";
    default: return nullptr;
  }
}

bool RasAnalysis::hasError() const {
  return std::any_of(problems.begin(), problems.end(), [](const RasProblem& p) { return p.severity == Severity::Error; });
}

uint64_t RasAnalysis::expectedLength() const { return encoded ? streamForImage : dataExpected; }

uint64_t RasAnalysis::imageBytesMade() const { return std::min(expandedSize, dataExpected); }

double RasAnalysis::compressionRatio() const {
  const uint64_t made = imageBytesMade();
  return made && streamForImage ? double(made) / double(streamForImage) : 0.0;
}

MapIndexCheck::MapIndexCheck(int depth, uint32_t width, uint32_t entries)
    : depth_(depth), width_(width), entries_(entries) {
  if (depth != 1 && depth != 4 && depth != 8) return;
  active_ = entries < (1u << depth);
  wholeBytes_ = size_t(width) * size_t(depth) / 8;
  tailPixels_ = int(size_t(width) * size_t(depth) % 8) / depth;
  const int perByte = 8 / depth;
  const uint32_t mask = (1u << depth) - 1;
  for (int b = 0; b < 256; ++b) {
    int n = 0;
    for (int i = 0; i < perByte; ++i) n += ((uint32_t(b) >> (8 - depth * (i + 1))) & mask) >= entries;
    past_[b] = uint8_t(n);
  }
}

void MapIndexCheck::locate(uint8_t b, size_t byte, uint32_t y) {
  const int perByte = 8 / depth_;
  const uint32_t mask = (1u << depth_) - 1;
  for (int i = 0; i < perByte; ++i) {
    const uint32_t index = (uint32_t(b) >> (8 - depth_ * (i + 1))) & mask;
    if (index >= entries_) {
      firstRow = y;
      firstColumn = uint32_t(byte) * uint32_t(perByte) + uint32_t(i);
      firstIndex = index;
      return;
    }
  }
}

namespace {

#if defined(__SSE2__)
// The largest byte of 16-byte vectors (at 4 bits the largest nibble, at 1
// bit the bits of all or-ed) of the first n / 64 * 64 bytes, four vectors a step.
template <int depth>
__m128i reduceVectors(const uint8_t* p, size_t n) {
  const __m128i low = _mm_set1_epi8(0x0F);
  __m128i m[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (size_t k = 0; k + 64 <= n; k += 64) {
    for (int j = 0; j < 4; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 16 * j));
      if (depth == 8) m[j] = _mm_max_epu8(m[j], v);
      else if (depth == 4) m[j] = _mm_max_epu8(m[j], _mm_max_epu8(_mm_and_si128(v, low), _mm_and_si128(_mm_srli_epi16(v, 4), low)));
      else m[j] = _mm_or_si128(m[j], v);
    }
  }
  if (depth == 1) return _mm_or_si128(_mm_or_si128(m[0], m[1]), _mm_or_si128(m[2], m[3]));
  return _mm_max_epu8(_mm_max_epu8(m[0], m[1]), _mm_max_epu8(m[2], m[3]));
}
#endif

}  // namespace

bool MapIndexCheck::anyPast(const uint8_t* p, size_t n) const {
  // The largest index of the bytes (at 1 bit, any set bit is index 1).
  size_t k = 0;
  uint8_t top = 0;
#if defined(__SSE2__)
  const __m128i m = depth_ == 8 ? reduceVectors<8>(p, n) : depth_ == 4 ? reduceVectors<4>(p, n) : reduceVectors<1>(p, n);
  k = n / 64 * 64;
  uint8_t lanes[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), m);
  for (uint8_t lane : lanes) top = depth_ == 1 ? uint8_t(top | lane) : std::max(top, lane);
#endif
  for (; k < n; ++k) {
    const uint8_t b = p[k];
    if (depth_ == 8) top = std::max(top, b);
    else if (depth_ == 4) top = std::max(top, uint8_t(std::max(b >> 4, b & 0x0F)));
    else top = uint8_t(top | b);
  }
  if (depth_ == 1) return top != 0 ? entries_ < 2 : (n > 0 && entries_ == 0);
  return n > 0 && top >= entries_;
}

void MapIndexCheck::row(const uint8_t* p, uint32_t y) {
  uint64_t n = 0;
  // Most rows index within the map: looked at whole first.
  for (size_t k = anyPast(p, wholeBytes_) ? 0 : wholeBytes_; k < wholeBytes_; ++k) {
    if (!past_[p[k]]) continue;
    if (pixels == 0 && n == 0) locate(p[k], k, y);
    n += past_[p[k]];
  }
  if (tailPixels_) {
    // The partial last byte: only its pixels in the image.
    const uint32_t mask = (1u << depth_) - 1;
    const uint8_t b = p[wholeBytes_];
    for (int i = 0; i < tailPixels_; ++i) {
      const uint32_t index = (uint32_t(b) >> (8 - depth_ * (i + 1))) & mask;
      if (index < entries_) continue;
      if (pixels == 0 && n == 0) {
        firstRow = y;
        firstColumn = uint32_t(wholeBytes_) * uint32_t(8 / depth_) + uint32_t(i);
        firstIndex = index;
      }
      ++n;
    }
  }
  pixels += n;
}

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

typedef unsigned long long ull;

void add(RasAnalysis& a, Severity s, const char* code, std::string text) {
  a.problems.push_back(RasProblem{s, code, std::move(text)});
}

// Stream bytes of a code the expander holds unfinished: an escape byte, or
// the escape byte and its count. (A run held for want of room cannot arise
// here: the walk always has room.)
int heldBytes(const ras::RleExpander& state) {
  using Held = ras::RleExpander::Held;
  return state.held == Held::Escape ? 1 : state.held == Held::Count ? 2 : 0;
}

// Walks the whole run-length stream with the module's expander. Output goes
// to a scratch block that is reused for every span: a span of n stream bytes
// makes at most 256 n bytes, so a span never fills it and no run is clipped.
// Near the end of the image the spans shrink so that the code that completes
// the image is found exactly.
// The rows of the image it makes go to check, when that is active.
void walkStream(RasAnalysis& a, const uint8_t* stream, size_t length, MapIndexCheck& check) {
  constexpr size_t kMaxSpan = 4096;
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[256 * kMaxSpan]);
  const size_t rowBytes = size_t(a.paddedRowLength);
  std::unique_ptr<uint8_t[]> row(check.active() ? new uint8_t[rowBytes] : nullptr);
  size_t inRow = 0;
  uint32_t rowIndex = 0;
  ras::RleExpander state;
  const uint64_t target = a.dataExpected;
  uint64_t expanded = 0;
  bool complete = target == 0;
  size_t done = 0;
  while (done < length) {
    size_t span = kMaxSpan;
    if (!complete) span = size_t(std::min<uint64_t>(kMaxSpan, std::max<uint64_t>(1, (target - expanded) / 256)));
    span = std::min(span, length - done);
    size_t produced = 0;
    const size_t used = ras::expandSpan(state, stream + done, span, scratch.get(), 256 * kMaxSpan, produced);
    done += used;
    if (row && expanded < target) {
      // Bytes of the image (not past it) are put together into rows.
      const size_t mine = size_t(std::min<uint64_t>(produced, target - expanded));
      for (size_t k = 0; k < mine;) {
        const size_t take = std::min(mine - k, rowBytes - inRow);
        memcpy(row.get() + inRow, scratch.get() + k, take);
        k += take;
        inRow += take;
        if (inRow == rowBytes) {
          check.row(row.get(), rowIndex++);
          inRow = 0;
        }
      }
    }
    expanded += produced;
    if (!complete && expanded >= target) {
      complete = true;
      // A code begun after the image was complete is not part of it.
      a.streamForImage = done - (expanded == target ? size_t(heldBytes(state)) : 0);
    }
    if (used < span) break;  // cannot happen with room for every span; kept so the loop always ends
  }
  if (!complete) a.streamForImage = done;
  a.expandedSize = expanded;
  a.codeCut = heldBytes(state);
}

uint32_t pastMapEntries(const RasAnalysis& a) {
  if (a.mapRead) return a.mapEntries;
  if (a.mapType == ras::RMT_RAW && a.depth == 8) return 16;
  return 256;
}

void reportPastMap(RasAnalysis& a, const MapIndexCheck& check) {
  if (!check.pixels) return;
  a.pastMapPixels = check.pixels;
  a.pastMapRow = check.firstRow;
  a.pastMapColumn = check.firstColumn;
  a.pastMapIndex = check.firstIndex;
  const uint32_t entries = pastMapEntries(a);
  add(a, Severity::Error, "index-past-map",
      format("%llu %s past the %u %s of the %s, the first at row %u, column %u (index %u): readers differ on "
             "them (rasconv reads black, ImageMagick entry 0, Pillow gray levels, rasttopnm other values or a refusal)",
             ull(check.pixels), check.pixels == 1 ? "pixel indexes" : "pixels index", entries,
             entries == 1 ? "entry" : "entries", a.mapRead ? "color map" : "built-in map of RMT_RAW", check.firstRow,
             check.firstColumn, check.firstIndex));
}

void analyseMap(RasAnalysis& a, const uint8_t* map) {
  const uint32_t plane = a.mapLength / 3;
  a.mapEntries = plane;
  const uint32_t n = std::min<uint32_t>(plane, ras::kMaxEntries);
  if (n == 0) return;
  bool gray = true, up = n >= 2, down = n >= 2;
  for (uint32_t i = 0; i < n; ++i) {
    const int r = map[i], g = map[plane + i], b = map[2 * plane + i];
    gray = gray && r == g && g == b;
    if (n >= 2) {
      const int want = int((i * 255u + (n - 1) / 2) / (n - 1));
      up = up && std::abs(r - want) <= 1;
      down = down && std::abs(r - (255 - want)) <= 1;
    }
  }
  a.mapGray = gray;
  a.mapGrayRamp = gray && (up || down);
  a.mapRampDown = gray && down && !up;
}

}  // namespace

RasAnalysis analyseRas(const uint8_t* d, size_t size) {
  RasAnalysis a;
  a.fileSize = size;
  a.fieldCount = int(std::min<size_t>(size / 4, 8));
  for (int i = 0; i < a.fieldCount; ++i) a.stored[i] = ras::be16(d + 4 * i) << 16 | ras::be16(d + 4 * i + 2);

  static const uint8_t kSignature[4] = {0x59, 0xA6, 0x6A, 0x95};
  if (size < 4 || memcmp(d, kSignature, 4) != 0) {
    if (size >= 4 && d[0] == 0x95 && d[1] == 0x6A && d[2] == 0xA6 && d[3] == 0x59)
      add(a, Severity::Error, "byte-swapped",
          "the signature is byte-swapped (95 6a a6 59): the header was written little-endian, and readers take only "
          "big-endian files");
    else if (size < 4)
      add(a, Severity::Error, "not-raster", format("not a Sun Raster file (%llu bytes)", ull(size)));
    else
      add(a, Severity::Error, "not-raster",
          format("not a Sun Raster file (it begins %02x %02x %02x %02x, not 59 a6 6a 95)", d[0], d[1], d[2], d[3]));
    return a;
  }
  a.signature = true;
  if (size < size_t(ras::kHeaderSize)) {
    add(a, Severity::Error, "header-cut",
        format("too short for a Sun Raster header: %llu of %d bytes", ull(size), ras::kHeaderSize));
    return a;
  }
  a.wholeHeader = true;
  a.width = ras::field16(d, 4);
  a.height = ras::field16(d, 8);
  a.depth = ras::field16(d, 12);
  a.type = ras::field16(d, 20);
  a.mapType = ras::field16(d, 24);
  a.mapLength = ras::field16(d, 28);
  const uint32_t length = a.stored[4];

  // Readers take the low 16 bits of a field; other readers refuse a file whose high bits are set.
  for (int i : {1, 2, 3, 5, 6, 7}) {
    if (a.stored[i] >> 16)
      add(a, Severity::Error, "field-high",
          format("%s is %u (0x%08x): only its low 16 bits, %u, are read here, and other readers refuse the file",
                 kRasFieldNames[i], a.stored[i], a.stored[i], a.stored[i] & 0xFFFF));
  }

  a.encoded = a.type == ras::RT_BYTE_ENCODED;
  const bool embedded = a.type == ras::RT_FORMAT_TIFF || a.type == ras::RT_FORMAT_IFF;
  if (embedded)
    add(a, Severity::Error, "type-not-decoded",
        format("ras_type %u (%s): the image data is embedded %s, which is not decoded", a.type, rasTypeName(a.type),
               a.type == ras::RT_FORMAT_TIFF ? "TIFF" : "IFF"));
  else if (a.type > ras::RT_FORMAT_IFF)
    add(a, Severity::Error, "type-unknown",
        format("ras_type %u is not a defined type: read here as plain rows, refused by other readers", a.type));
  else if (a.type == ras::RT_OLD)
    add(a, Severity::Note, "type-old",
        "ras_type 0 (RT_OLD), an old-type file: read as plain rows; rasttopnm, ImageMagick and GraphicsMagick do "
        "not read this type");

  a.rowLength = ras::rowLength(a.width, int32_t(a.depth));
  if (a.rowLength < 0)
    add(a, Severity::Error, "depth", format("depth %u is not decoded (1, 4, 8, 24 or 32)", a.depth));
  else
    a.paddedRowLength = ras::paddedRowLength(a.rowLength);
  if (a.depth == 4)
    add(a, Severity::Note, "depth-4",
        "a 4-bit file: read here, by Pillow and by FFmpeg; rasttopnm, ImageMagick and GraphicsMagick do not read 4-bit "
        "files");
  if (a.width == 0 || a.height == 0)
    add(a, Severity::Error, "empty", format("the image is empty (%ux%u)", a.width, a.height));

  // The map: read only when it is RMT_EQUAL_RGB and not empty; the pixel data follows it.
  a.mapRead = a.mapType == ras::RMT_EQUAL_RGB && a.mapLength != 0;
  a.dataStart = uint64_t(ras::kHeaderSize) + (a.mapRead ? a.mapLength : 0);
  if (a.mapType > ras::RMT_RAW)
    add(a, Severity::Error, "maptype-unknown",
        format("ras_maptype %u is not a defined map type; other readers refuse the file", a.mapType));
  if (a.mapRead) {
    if (size < a.dataStart) {
      add(a, Severity::Error, "map-cut",
          format("the color map is cut short: %llu of %u bytes", ull(size - ras::kHeaderSize), a.mapLength));
      return a;
    }
    analyseMap(a, d + ras::kHeaderSize);
    if (a.mapLength % 3 != 0)
      add(a, Severity::Error, "map-length",
          format("ras_maplength %u is not a multiple of 3: readers split the three planes differently", a.mapLength));
    if (a.mapLength / 3 > uint32_t(ras::kMaxEntries))
      add(a, Severity::Error, "map-long",
          format("the color map is %u bytes, more than 768 (256 entries): readers disagree on where its planes begin",
                 a.mapLength));
    if (a.depth > 8 && a.rowLength >= 0)
      add(a, Severity::Error, "map-on-truecolor",
          format("a %u-byte color map on a %u-bit file, whose pixels are not indices: ImageMagick, GraphicsMagick "
                 "and Pillow refuse it",
                 a.mapLength, a.depth));
  } else if (a.mapLength != 0) {
    const char* name = rasMapTypeName(a.mapType);
    add(a, Severity::Error, "map-ignored",
        format("ras_maptype %u%s%s%s with ras_maplength %u: those bytes are read here as pixels, while other readers "
               "skip them or refuse the file",
               a.mapType, name ? " (" : "", name ? name : "", name ? ")" : "", a.mapLength));
  } else if (a.mapType == ras::RMT_EQUAL_RGB && a.depth <= 8) {
    add(a, Severity::Note, "map-empty",
        "RMT_EQUAL_RGB with ras_maplength 0: read with the built-in map; ImageMagick and GraphicsMagick refuse it");
  } else if (a.mapType == ras::RMT_RAW) {
    add(a, Severity::Note, "map-raw",
        "ras_maptype 2 (RMT_RAW) with no map bytes; ImageMagick, GraphicsMagick and FFmpeg refuse it");
  }
  if (!a.mapRead) {
    // The module's built-in maps (and rasconv's gray ramp for 4-bit files).
    if (a.mapType == ras::RMT_RAW)
      a.builtInMap = a.depth == 1 ? "2 dark entries, (0, 1, 2) and (3, 4, 5)"
                     : a.depth == 8 ? "16-level gray ramp" : nullptr;
    else
      a.builtInMap = a.depth == 1 ? "white, black" : a.depth == 8 ? "256-level gray ramp" : nullptr;
    if (a.depth == 4) a.builtInMap = "none (rasconv reads it with a 16-level gray ramp)";
  }

  a.dataPresent = size > a.dataStart ? size - a.dataStart : 0;
  if (a.rowLength < 0 || a.width == 0 || a.height == 0 || embedded) return a;

  // Pixels past the map the module uses: the file's own, or the built-in map
  // of RMT_RAW without map bytes, 16 grays at 8 bits (an entry count the
  // depth's indices pass).
  MapIndexCheck check(int(a.depth), a.width, pastMapEntries(a));

  if (a.encoded) {
    a.dataExpected = uint64_t(a.height) * uint64_t(a.paddedRowLength);
    walkStream(a, d + a.dataStart, size_t(a.dataPresent), check);
    const bool complete = a.expandedSize >= a.dataExpected;
    if (!complete) {
      const uint64_t rows = a.expandedSize / uint64_t(a.paddedRowLength);
      add(a, Severity::Error, "data-cut",
          format("the run-length data is cut short: it expands to %llu of %llu bytes (%llu of %u rows complete)",
                 ull(a.expandedSize), ull(a.dataExpected), ull(rows), a.height));
    }
    if (a.codeCut)
      add(a, complete ? Severity::Note : Severity::Error, "code-cut",
          std::string("the run-length data ends inside a code (") +
              (a.codeCut == 1 ? "an escape byte with no count" : "an escape byte and count with no value") +
              (complete ? "), after the last row" : ")"));
    const uint64_t past = a.dataPresent - a.streamForImage;
    if (complete && past > 0)
      add(a, Severity::Note, "data-past-end", format("%llu bytes of run-length data past the last row", ull(past)));
    // Readers that use ras_length take that many stream bytes: it must cover the
    // image's codes and lie within the file.
    // A stream cut short is reported as such; a ras_length beyond it then says
    // only how long it was meant to be.
    const uint64_t least = complete ? a.streamForImage : a.dataPresent;
    if (length < least || (complete && length > a.dataPresent))
      add(a, Severity::Error, "length-mismatch",
          format("ras_length is %u, but the run-length data is %llu bytes: rasttopnm, ImageMagick and "
                 "GraphicsMagick take the data by ras_length",
                 length, ull(least)));
    reportPastMap(a, check);
    return a;
  }

  // Plain rows are unpadded only when the file is exactly as long as that needs
  // (the module's rule).
  if (a.paddedRowLength != a.rowLength && int64_t(size) == int64_t(a.dataStart) + int64_t(a.height) * a.rowLength) {
    a.rowsPadded = false;
    add(a, Severity::Error, "rows-unpadded",
        format("rows are not padded to an even byte count (the file holds exactly %u rows of %lld bytes): read "
               "unpadded here, while other readers pad every row",
               a.height, (long long)a.rowLength));
  }
  const int64_t rowInUse = a.rowsPadded ? a.paddedRowLength : a.rowLength;
  a.dataExpected = uint64_t(a.height) * uint64_t(rowInUse);
  if (check.active()) {
    const uint64_t rows = std::min<uint64_t>(a.height, a.dataPresent / uint64_t(rowInUse));
    for (uint64_t y = 0; y < rows; ++y) check.row(d + a.dataStart + y * uint64_t(rowInUse), uint32_t(y));
  }
  if (a.dataPresent < a.dataExpected)
    add(a, Severity::Error, "data-cut",
        format("the image data is cut short: %llu of %llu bytes (%llu of %u rows complete)", ull(a.dataPresent),
               ull(a.dataExpected), ull(a.dataPresent / uint64_t(rowInUse)), a.height));
  else if (a.dataPresent > a.dataExpected)
    add(a, Severity::Note, "data-past-end",
        format("%llu bytes past the last row", ull(a.dataPresent - a.dataExpected)));
  if (length != a.dataExpected) {
    if (a.type == ras::RT_OLD)
      add(a, Severity::Note, "length-old",
          length == 0 ? std::string("ras_length is 0, as old-type files may have it; no reader of old-type files uses it")
                      : format("ras_length is %u, not the %llu bytes of image data; no reader of old-type files uses it",
                               length, ull(a.dataExpected)));
    else
      add(a, Severity::Error, "length-mismatch",
          format("ras_length is %u, but the image data is %llu bytes: ImageMagick and GraphicsMagick take the data "
                 "by ras_length",
                 length, ull(a.dataExpected)));
  }
  reportPastMap(a, check);
  return a;
}

}  // namespace rasconv
