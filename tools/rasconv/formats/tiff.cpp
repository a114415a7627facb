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
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  // An uncompressed image needs its samples in the file; any other is bounded by the pixel limit only.
  const uint64_t minBytes =
      compression == COMPRESSION_NONE ? (uint64_t(width) * samples * bits + 7) / 8 * height : 0;
  if (!checkImageFits("TIFF", width, height, minBytes, int64_t(file.size()), error)) return false;
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    *error = "TIFF: the image is " + std::to_string(width) + "x" + std::to_string(height) +
             "; a Sun Raster image is 1 to 65535 pixels each way";
    return false;
  }
  const size_t pixels = size_t(width) * height;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool alpha = extraCount > 0;
  const int channels = alpha ? 4 : gray ? 1 : 3;
  Buffer out;
  if (!out.resize(pixels * 4)) {
    *error = "out of memory";
    return false;
  }
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  // 8-bit RGB with unassociated alpha comes row by row as it is stored: the
  // RGBA interface would hand it back premultiplied, which loses colors.
  const bool straight = bits == 8 && photometric == PHOTOMETRIC_RGB && samples == 4 && extraCount == 1 &&
                        extra[0] == EXTRASAMPLE_UNASSALPHA && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(t) &&
                        size_t(TIFFScanlineSize(t)) == size_t(width) * 4;
  if (straight) {
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(t, out.data() + size_t(y) * width * 4, y, 0) < 0) {
        *error = "TIFF: " + (message.empty() ? std::string("the image cannot be read") : message);
        return false;
      }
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
  if (!straight) {
    // The RGBA interface packs each pixel in a native 32-bit word (red in the
    // low byte); it is unpacked in place, front to back, each word read before
    // its bytes are overwritten.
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
        p[4 * i] = r;
        p[4 * i + 1] = g;
        p[4 * i + 2] = b;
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
