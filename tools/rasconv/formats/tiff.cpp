// TIFF through libtiff: the reader (the first page, any kind libtiff's RGBA
// interface takes, to 8-bit gray, RGB or RGBA) and the row writer
// (bilevel, gray, palette of 1, 4 or 8 bits, RGB, RGBA; uncompressed or
// deflate). libtiff does the decoding, the color conversion and the layout.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "formats.h"
#include "formats/tiff.h"
#include "output.h"
#include "pixels.h"

namespace rasconv {

namespace {

// libtiff's own bound on any one allocation it makes while reading.
constexpr tmsize_t kMaxSingleAllocation = tmsize_t(1) << 30;

// libtiff reports through handlers given per file (TIFFOpenOptions); the
// first error is kept for the message.
int onError(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
  std::string* message = static_cast<std::string*>(user);
  if (message->empty()) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    *message = std::string(module ? module : "TIFF") + ": " + buf;
  }
  return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }  // unknown tags and the like

// ---------------------------------------------------------------- memory I/O

// A file libtiff reads or writes: a read-only view of memory for reading; for
// writing, a descriptor that can seek (written in place, the first write
// error kept), or else a growing block that is written out at the end.
struct MemoryFile {
  const uint8_t* data = nullptr;
  std::vector<uint8_t>* grow = nullptr;
  int fd = -1;
  int writeError = 0;  // errno of the first failed write to fd
  uint64_t base = 0;   // where in fd the file begins
  uint64_t size = 0;
  uint64_t position = 0;
};

tmsize_t memRead(thandle_t h, void* out, tmsize_t n) {
  MemoryFile& m = *static_cast<MemoryFile*>(h);
  if (m.fd >= 0) {
    const ssize_t got = pread(m.fd, out, size_t(n), off_t(m.base + m.position));
    if (got > 0) m.position += uint64_t(got);
    return got < 0 ? -1 : tmsize_t(got);
  }
  const uint8_t* base = m.grow ? m.grow->data() : m.data;
  if (m.position >= m.size) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), m.size - m.position);
  memcpy(out, base + m.position, size_t(k));
  m.position += k;
  return tmsize_t(k);
}

tmsize_t memWrite(thandle_t h, void* in, tmsize_t n) {
  MemoryFile& m = *static_cast<MemoryFile*>(h);
  if (m.fd >= 0) {
    const uint8_t* p = static_cast<const uint8_t*>(in);
    for (size_t done = 0; done < size_t(n);) {
      const ssize_t w = pwrite(m.fd, p + done, size_t(n) - done, off_t(m.base + m.position + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (!m.writeError) m.writeError = w < 0 ? errno : EIO;
        return -1;
      }
      done += size_t(w);
    }
    m.position += uint64_t(n);
    m.size = std::max(m.size, m.position);
    return n;
  }
  if (!m.grow) return -1;
  const uint64_t end = m.position + uint64_t(n);
  if (end > m.grow->size()) m.grow->resize(size_t(end));
  memcpy(m.grow->data() + m.position, in, size_t(n));
  m.position = end;
  m.size = std::max(m.size, end);
  return n;
}

toff_t memSeek(thandle_t h, toff_t offset, int whence) {
  MemoryFile& m = *static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_CUR ? m.position : whence == SEEK_END ? m.size : 0;
  m.position = base + offset;
  return m.position;
}

int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

TIFF* openMemory(MemoryFile* file, const char* mode, std::string* message) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options, &onError, message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &onWarning, nullptr);
  TIFF* t = TIFFClientOpenExt("rasconv", mode, file, &memRead, &memWrite, &memSeek, &memClose, &memSize, &memMap,
                              &memUnmap, options);
  TIFFOpenOptionsFree(options);
  return t;
}

// ---------------------------------------------------------------- reading

bool sniffTiff(const uint8_t* head, size_t size) {
  if (size < 4) return false;
  return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

}  // namespace

bool tiffImageSize(const uint8_t* data, size_t size, uint64_t* width, uint64_t* height) {
  MemoryFile mem;
  mem.data = data;
  mem.size = size;
  std::string message;
  TIFF* t = openMemory(&mem, "rm", &message);
  if (!t) return false;
  uint32_t w = 0, h = 0;
  const bool ok = TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) == 1;
  TIFFClose(t);
  *width = w;
  *height = h;
  return ok;
}

namespace {

// ---------------------------------------------------------------- fields

// The first page's fields, with libtiff's defaults.
struct TiffFields {
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
  uint16_t format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, planar = PLANARCONFIG_CONTIG;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;  // libtiff's, extraCount of them
  bool hasPhotometric = false;
};

TiffFields readFields(TIFF* t) {
  TiffFields f;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &f.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &f.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &f.format);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &f.orientation);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &f.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &f.extraCount, &f.extra);
  f.hasPhotometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &f.photometric) == 1;
  return f;
}

// ---------------------------------------------------------------- bounds

// The most one byte of a codec's data can expand to: deflate 1032 bytes (a
// 258-byte match in two bits), LZW 3641 (a code takes at least 9 bits and
// makes at most 4096 bytes, the size of its table), PackBits 64 (a run of
// 128 bytes in two). 0: the codec has no such bound.
uint64_t maxExpansion(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_LZW: return 4096 * 8 / 9 + 1;
    case COMPRESSION_PACKBITS: return 64;
    default: return 0;
  }
}

const char* codecName(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "ZIP";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_PACKBITS: return "PackBits";
    default: return "compressed";
  }
}

// Rows of strip (the last of a plane may be short); strips run plane by plane.
uint32_t stripRows(TIFF* t, uint32_t strip, uint32_t height) {
  uint32_t perStrip = height;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &perStrip);
  perStrip = std::max<uint32_t>(1, std::min(perStrip, height));
  const uint32_t perPlane = (height + perStrip - 1) / perStrip;
  const uint32_t first = (strip % perPlane) * perStrip;
  return std::min(perStrip, height - first);
}

// Every strip or tile of a codec with a bound must have the data to make what
// it holds, judged from its size in the file before anything is decoded: a
// few hundred bytes cannot claim a gigabyte of pixels.
bool checkExpansion(TIFF* t, uint16_t compression, uint32_t height, uint64_t fileSize, std::string* error) {
  const uint64_t ratio = maxExpansion(compression);
  if (!ratio) return true;
  const bool tiled = TIFFIsTiled(t);
  const uint32_t blocks = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint64_t need = tiled ? TIFFTileSize64(t) : TIFFVStripSize64(t, stripRows(t, i, height));
    const uint64_t offset = TIFFGetStrileOffset(t, i), count = TIFFGetStrileByteCount(t, i);
    const uint64_t present = offset < fileSize ? std::min(count, fileSize - offset) : 0;
    if (present * ratio < need) {
      *error = std::string("TIFF: ") + (tiled ? "tile " : "strip ") + std::to_string(i) + " has " +
               std::to_string(present) + " bytes of " + codecName(compression) + " data, which make at most " +
               std::to_string(present * ratio) + " of the " + std::to_string(need) + " bytes it holds";
      return false;
    }
  }
  return true;
}

// A codec without such a bound shows what it makes before the image is
// allocated: the first strip or tile must decode (up to 1 MiB of it, in
// whole groups of 16 rows).
bool firstBlockDecodes(TIFF* t, uint16_t compression, const std::string& message, std::string* error) {
  if (compression == COMPRESSION_NONE || maxExpansion(compression)) return true;
  const bool tiled = TIFFIsTiled(t);
  const uint64_t whole = tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
  const uint64_t row = tiled ? TIFFTileRowSize64(t) : TIFFScanlineSize64(t);
  if (whole == 0 || row == 0) return true;  // libtiff says what is wrong when it reads the image
  // Rows of a megabyte or more are taken one at a time; one over libtiff's
  // bound on an allocation is no image libtiff would read.
  const uint64_t group = row < (uint64_t(1) << 16) ? 16 * row : row;
  if (group > uint64_t(kMaxSingleAllocation)) {
    *error = "TIFF: rows of " + std::to_string(row) + " bytes, over the limit of " +
             std::to_string(kMaxSingleAllocation) + " bytes on one allocation";
    return false;
  }
  uint64_t size = whole;
  if (size > (1u << 20)) size = std::min(whole, std::max<uint64_t>(group, (uint64_t(1) << 20) / group * group));
  Buffer probe;
  if (!probe.resize(size_t(size))) {
    *error = "out of memory";
    return false;
  }
  const tmsize_t got = tiled ? TIFFReadEncodedTile(t, 0, probe.data(), tmsize_t(size))
                             : TIFFReadEncodedStrip(t, 0, probe.data(), tmsize_t(size));
  if (got < 0 || !message.empty()) {
    *error = "TIFF: " + (message.empty() ? std::string("the first ") + (tiled ? "tile" : "strip") + " cannot be decoded"
                                         : message);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- samples

// Gray or RGB with alpha at 8 or 16 bits is read from its samples as stored:
// libtiff's RGBA interface hands back premultiplied colors (it premultiplies
// unassociated alpha, passes associated alpha on as it is) and leaves out
// the alpha of 16-bit gray. Associated alpha is undone here, c * max / a
// rounded (0 where a is 0), at the samples' own precision.
struct SampleLayout {
  uint32_t width = 0, height = 0;
  int colors = 0;        // 1 gray, 3 RGB
  int samples = 0;       // per pixel, colors + alpha + any further extra samples
  int bits = 0;          // 8 or 16
  bool separate = false; // planes stored apart
  bool associated = false;
  bool flipX = false, flipY = false;  // the orientation: rows stored right to left, bottom to top

  // Where stored pixel (x, y) goes in the top-left image, and the step to the next pixel of its row.
  size_t at(uint32_t x, uint32_t y) const {
    return size_t(flipY ? height - 1 - y : y) * width + (flipX ? width - 1 - x : x);
  }
  ptrdiff_t step() const { return flipX ? -1 : 1; }
};

bool sampleLayout(TIFF* t, const TiffFields& f, SampleLayout* l) {
  const int colors = f.photometric == PHOTOMETRIC_MINISBLACK ? 1 : f.photometric == PHOTOMETRIC_RGB ? 3 : 0;
  // The four orientations that keep rows as rows; the RGBA interface takes the others.
  if (!f.hasPhotometric || !colors || (f.bits != 8 && f.bits != 16) || f.format != SAMPLEFORMAT_UINT ||
      f.orientation < ORIENTATION_TOPLEFT || f.orientation > ORIENTATION_BOTLEFT || f.extraCount < 1 || !f.extra ||
      f.samples != colors + f.extraCount)
    return false;
  // A scanline or tile past libtiff's bound on an allocation is left to the
  // RGBA interface, which refuses it under that bound.
  if ((TIFFIsTiled(t) ? TIFFTileSize64(t) : TIFFScanlineSize64(t)) > uint64_t(kMaxSingleAllocation)) return false;
  l->width = f.width;
  l->height = f.height;
  l->colors = colors;
  l->samples = f.samples;
  l->bits = f.bits;
  l->separate = f.planar == PLANARCONFIG_SEPARATE;
  // An unspecified extra sample is taken as straight alpha, as other readers take it.
  l->associated = f.extra[0] == EXTRASAMPLE_ASSOCALPHA;
  l->flipX = f.orientation == ORIENTATION_TOPRIGHT || f.orientation == ORIENTATION_BOTRIGHT;
  l->flipY = f.orientation == ORIENTATION_BOTRIGHT || f.orientation == ORIENTATION_BOTLEFT;
  return true;
}

inline uint32_t sampleAt(const uint8_t* p, int bits, size_t i) {
  if (bits == 8) return p[i];
  uint16_t v;
  memcpy(&v, p + 2 * i, 2);  // libtiff hands samples in the machine's order
  return v;
}

// A color sample of the stored precision to 8 bits, with its alpha undone
// when it is associated.
inline uint8_t straightColor(uint32_t c, uint32_t a, uint32_t max, bool associated) {
  if (!associated) return uint8_t((c * 255 + max / 2) / max);
  if (a == 0) return 0;
  return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
}

// Calls take(y, x, n, samples) for each run of n stored pixels of row y from
// column x, as libtiff decodes them: scanlines of strips, the rows of each
// tile; one plane (plane 0 of contiguous samples, every sample).
template <typename Take>
bool forEachRun(TIFF* t, const SampleLayout& l, uint16_t plane, Take take) {
  if (TIFFIsTiled(t)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    const uint64_t rowBytes = TIFFTileRowSize64(t);
    Buffer tile;
    if (tw == 0 || th == 0 || !tile.resize(size_t(TIFFTileSize64(t)))) return false;
    for (uint32_t y = 0; y < l.height; y += th)
      for (uint32_t x = 0; x < l.width; x += tw) {
        if (TIFFReadTile(t, tile.data(), x, y, 0, plane) < 0) return false;
        const uint32_t rows = std::min(th, l.height - y), n = std::min(tw, l.width - x);
        for (uint32_t r = 0; r < rows; ++r) take(y + r, x, n, tile.data() + r * rowBytes);
      }
    return true;
  }
  Buffer line;
  if (!line.resize(size_t(TIFFScanlineSize64(t)))) return false;
  for (uint32_t y = 0; y < l.height; ++y) {
    if (TIFFReadScanline(t, line.data(), y, plane) < 0) return false;
    take(y, 0, l.width, line.data());
  }
  return true;
}

// Fills out (width x height RGBA) from the samples. Separate planes come one
// after another, alpha first (kept at its own precision for the colors that
// follow).
bool readSamples(TIFF* t, const SampleLayout& l, uint8_t* out) {
  const uint32_t max = l.bits == 8 ? 255 : 65535;
  const int bits = l.bits;
  if (!l.separate) {
    return forEachRun(t, l, 0, [&](uint32_t y, uint32_t x, uint32_t n, const uint8_t* p) {
      uint8_t* o = out + l.at(x, y) * 4;
      for (uint32_t i = 0; i < n; ++i, o += 4 * l.step()) {
        const size_t s = size_t(i) * size_t(l.samples);
        const uint32_t a = sampleAt(p, bits, s + size_t(l.colors));
        for (int c = 0; c < 3; ++c)
          o[c] = straightColor(sampleAt(p, bits, s + size_t(l.colors == 1 ? 0 : c)), a, max, l.associated);
        o[3] = uint8_t((a * 255 + max / 2) / max);
      }
    });
  }
  Buffer alphaPlane;
  if (!alphaPlane.resize(size_t(l.width) * l.height * 2)) return false;
  uint16_t* alpha = reinterpret_cast<uint16_t*>(alphaPlane.data());
  if (!forEachRun(t, l, uint16_t(l.colors), [&](uint32_t y, uint32_t x, uint32_t n, const uint8_t* p) {
        uint16_t* a = alpha + l.at(x, y);
        uint8_t* o = out + l.at(x, y) * 4 + 3;
        for (uint32_t i = 0; i < n; ++i, o += 4 * l.step(), a += l.step()) {
          *a = uint16_t(sampleAt(p, bits, i));
          *o = uint8_t((*a * 255u + max / 2) / max);
        }
      }))
    return false;
  for (int c = 0; c < l.colors; ++c) {
    const bool ok = forEachRun(t, l, uint16_t(c), [&](uint32_t y, uint32_t x, uint32_t n, const uint8_t* p) {
      const uint16_t* a = alpha + l.at(x, y);
      uint8_t* o = out + l.at(x, y) * 4;
      for (uint32_t i = 0; i < n; ++i, o += 4 * l.step(), a += l.step()) {
        const uint8_t v = straightColor(sampleAt(p, bits, i), *a, max, l.associated);
        if (l.colors == 1) o[0] = o[1] = o[2] = v;
        else o[c] = v;
      }
    });
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------- the image

bool decodeTiff(Buffer&& file, Image* image, std::string* error) {
  MemoryFile mem;
  mem.data = file.data();
  mem.size = file.size();
  std::string message;
  TIFF* t = openMemory(&mem, "rm", &message);
  if (!t) {
    *error = "TIFF: " + (message.empty() ? std::string("not a readable TIFF file") : message);
    return false;
  }
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{t};
  const TiffFields fields = readFields(t);
  const uint32_t width = fields.width, height = fields.height;
  const uint16_t samples = fields.samples, bits = fields.bits, photometric = fields.photometric;
  const uint16_t compression = fields.compression, extraCount = fields.extraCount;
  const uint16_t* extra = fields.extra;
  // An uncompressed image needs its samples in the file; any other is bounded by the pixel limit only.
  const uint64_t minBytes =
      compression == COMPRESSION_NONE ? (uint64_t(width) * samples * bits + 7) / 8 * height : 0;
  if (!checkImageFits("TIFF", width, height, minBytes, int64_t(file.size()), error)) return false;
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    *error = "TIFF: the image is " + std::to_string(width) + "x" + std::to_string(height) +
             "; a Sun Raster image is 1 to 65535 pixels each way";
    return false;
  }
  if (!checkExpansion(t, compression, height, file.size(), error) || !firstBlockDecodes(t, compression, message, error))
    return false;
  const size_t pixels = size_t(width) * height;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool alpha = extraCount > 0;
  const int channels = alpha ? 4 : gray ? 1 : 3;
  Buffer out;
  if (!out.resize(pixels * 4)) {
    *error = "out of memory";
    return false;
  }
  SampleLayout layout;
  const bool fromSamples = sampleLayout(t, fields, &layout);
  if (fromSamples) {
    if (!readSamples(t, layout, out.data())) {
      *error = "TIFF: " + (message.empty() ? std::string("the image cannot be read") : message);
      return false;
    }
  } else {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(t, why)) {
      *error = std::string("TIFF: ") + why;
      return false;
    }
    if (!TIFFReadRGBAImageOriented(t, width, height, reinterpret_cast<uint32_t*>(out.data()), ORIENTATION_TOPLEFT,
                                   1)) {
      *error = "TIFF: " + (message.empty() ? std::string("the image cannot be read") : message);
      return false;
    }
  }
  // Damage libtiff could step over is still damage: refused, as for JPEG.
  if (!message.empty()) {
    *error = "TIFF: " + message;
    return false;
  }
  if (!fromSamples) {
    // The RGBA interface packs each pixel in a native 32-bit word (red in the
    // low byte); it is unpacked in place, front to back, each word read before
    // its bytes are overwritten. Its colors with alpha (other than those read
    // from samples above) come premultiplied for RGB, and for associated
    // alpha of any kind: undone as for samples.
    const bool premultiplied =
        alpha && extra && (extra[0] == EXTRASAMPLE_ASSOCALPHA ||
                           (photometric == PHOTOMETRIC_RGB && extra[0] == EXTRASAMPLE_UNASSALPHA));
    uint8_t* p = out.data();
    const uint32_t* words = reinterpret_cast<const uint32_t*>(out.data());
    for (size_t i = 0; i < pixels; ++i) {
      const uint32_t v = words[i];
      const uint8_t r = uint8_t(TIFFGetR(v)), g = uint8_t(TIFFGetG(v)), b = uint8_t(TIFFGetB(v)), a = uint8_t(TIFFGetA(v));
      if (channels == 1) {
        p[i] = r;
      } else if (channels == 3) {
        p[3 * i] = r;
        p[3 * i + 1] = g;
        p[3 * i + 2] = b;
      } else {
        p[4 * i] = premultiplied ? straightColor(r, a, 255, true) : r;
        p[4 * i + 1] = premultiplied ? straightColor(g, a, 255, true) : g;
        p[4 * i + 2] = premultiplied ? straightColor(b, a, 255, true) : b;
        p[4 * i + 3] = a;
      }
    }
  }
  // The first page is converted; the caller warns about the others.
  image->moreImages = TIFFNumberOfDirectories(t) > 1;
  image->sourceBits = bits > 8 ? 16 : 8;
  out.resize(pixels * size_t(channels));
  image->storage = std::move(out);
  image->width = int32_t(width);
  image->height = int32_t(height);
  image->channels = channels;
  image->pixels = image->storage.data();
  return true;
}

// ---------------------------------------------------------------- writing

class TiffWriter : public RowWriter {
 public:
  TiffWriter(const RowLayout& layout, int fd) : layout_(layout), fd_(fd) {}
  ~TiffWriter() override {
    if (t_) TIFFClose(t_);
  }

  bool init() {
    const RowLayout& l = layout_;
    rowBytes_ = layoutRowBytes(l);
    if (!staging_.resize(rowBytes_ + 8)) {
      error_ = "out of memory";
      return false;
    }
    // libtiff seeks back to write the directory: a descriptor that cannot
    // seek gets the file built in memory and written out at the end.
    const off_t start = lseek(fd_, 0, SEEK_CUR);
    if (start >= 0) {
      mem_.fd = fd_;
      mem_.base = uint64_t(start);
    } else {
      mem_.grow = &memory_;
    }
    t_ = openMemory(&mem_, "w", &message_);
    if (!t_) return failed("cannot start the TIFF");
    uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    switch (l.kind) {
      case OutKind::Bilevel:
        bits = 1;
        photometric = PHOTOMETRIC_MINISWHITE;  // 1 is black, as the rows come
        break;
      case OutKind::Gray: break;
      case OutKind::Indexed:
        bits = uint16_t(l.indexBits);
        photometric = PHOTOMETRIC_PALETTE;
        break;
      case OutKind::RGB:
        samples = 3;
        photometric = PHOTOMETRIC_RGB;
        break;
      case OutKind::RGBA:
        samples = 4;
        photometric = PHOTOMETRIC_RGB;
        break;
    }
    TIFFSetField(t_, TIFFTAG_IMAGEWIDTH, uint32_t(l.width));
    TIFFSetField(t_, TIFFTAG_IMAGELENGTH, uint32_t(l.height));
    TIFFSetField(t_, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t_, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t_, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t_, TIFFTAG_COMPRESSION, l.options.deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    if (l.options.deflate && bits == 8) TIFFSetField(t_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (l.kind == OutKind::RGBA) {
      const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(t_, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (l.kind == OutKind::Indexed) {
      // 16-bit map entries, the whole range of the index depth.
      const size_t n = size_t(1) << bits;
      map_.assign(3 * n, 0);
      for (size_t i = 0; i < n && i < l.palette.size(); ++i) {
        map_[i] = uint16_t(l.palette[i].r * 257);
        map_[n + i] = uint16_t(l.palette[i].g * 257);
        map_[2 * n + i] = uint16_t(l.palette[i].b * 257);
      }
      TIFFSetField(t_, TIFFTAG_COLORMAP, map_.data(), map_.data() + n, map_.data() + 2 * n);
    }
    TIFFSetField(t_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t_, 0));
    return message_.empty() || failed("cannot start the TIFF");
  }

  uint8_t* rowSpace() override { return staging_.data(); }

  bool commitRow() override {
    if (TIFFWriteScanline(t_, staging_.data(), row_++, 0) < 0) return failed("cannot write a row");
    return true;
  }

  bool finish() override {
    TIFF* t = t_;
    t_ = nullptr;
    const bool flushed = TIFFFlush(t) == 1;
    TIFFClose(t);
    if (!flushed || !message_.empty()) return failed("cannot write the TIFF");
    if (mem_.grow && !writeAll(fd_, memory_.data(), memory_.size())) {
      error_ = std::string("cannot write: ") + strerror(errno);
      return false;
    }
    return true;
  }

 private:
  bool failed(const char* what) {
    if (mem_.writeError) error_ = std::string("cannot write: ") + strerror(mem_.writeError);
    else error_ = "TIFF: " + (message_.empty() ? std::string(what) : message_);
    return false;
  }

  RowLayout layout_;
  int fd_;
  TIFF* t_ = nullptr;
  MemoryFile mem_;
  std::vector<uint8_t> memory_;
  std::string message_;
  std::vector<uint16_t> map_;
  Buffer staging_;
  size_t rowBytes_ = 0;
  uint32_t row_ = 0;
};

RowWriter* createTiffWriter(const Format&, const RowLayout& layout, int fd, std::string* error) {
  TiffWriter* w = new TiffWriter(layout, fd);
  if (!w->init()) {
    *error = w->error().empty() ? "cannot start the TIFF" : w->error();
    delete w;
    return nullptr;
  }
  return w;
}

const Format kTiff = {"tif", "tif tiff", &sniffTiff, &decodeTiff, &createTiffWriter, 0, nullptr};
const FormatRegistration registration(&kTiff);

}  // namespace

}  // namespace rasconv
