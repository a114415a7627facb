// PNG and PNM reading and writing for rasconv.
#include "image.h"

#include <errno.h>
#include <fcntl.h>
#include <spng.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pixels.h"

namespace rasconv {

// ---------------------------------------------------------------- Buffer

Buffer::~Buffer() { release(); }

void Buffer::release() {
  if (mapped_) munmap(data_, capacity_);
  else free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), mapped_(other.mapped_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
  other.mapped_ = false;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

void Buffer::adoptMapping(void* address, size_t size) {
  release();
  data_ = static_cast<uint8_t*>(address);
  size_ = capacity_ = size;
  mapped_ = true;
}

bool Buffer::resize(size_t size) {
  if (mapped_) {
    // A mapping only shrinks (in what it shows).
    if (size > capacity_) return false;
    size_ = size;
    return true;
  }
  if (size > capacity_) {
    void* p = realloc(data_, size ? size : 1);
    if (!p) return false;
    data_ = static_cast<uint8_t*>(p);
    capacity_ = size;
  }
  size_ = size;
  return true;
}

bool writeAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size > (1u << 30) ? (1u << 30) : size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool readWholeFile(const std::string& path, Buffer* out, std::string* error) {
  const bool isStdin = path == "-";
  int fd = isStdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  struct stat st;
  size_t expected = 0;
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!isStdin) close(fd);
      *error = "is a directory";
      return false;
    }
    if (S_ISREG(st.st_mode)) expected = size_t(st.st_size);
  }
  // Big regular files are mapped: no copy, no fresh pages to clear.
  if (expected >= (size_t(1) << 20)) {
    void* p = mmap(nullptr, expected, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      if (!isStdin) close(fd);
      out->adoptMapping(p, expected);
      return true;
    }
  }
  size_t used = 0;
  size_t room = expected ? expected + 1 : 1 << 20;
  bool ok = out->resize(room);
  while (ok) {
    if (used == room) {
      room *= 2;
      if (!out->resize(room)) {
        ok = false;
        break;
      }
    }
    ssize_t n = read(fd, out->data() + used, room - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = strerror(errno);
      if (!isStdin) close(fd);
      return false;
    }
    if (n == 0) break;
    used += size_t(n);
  }
  if (!isStdin) close(fd);
  if (!ok) {
    *error = "out of memory";
    return false;
  }
  out->resize(used);
  return true;
}

// ---------------------------------------------------------------- PNG input

namespace {

bool decodePng(Buffer&& file, Image* image, std::string* error) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) {
    *error = "out of memory";
    return false;
  }
  struct CtxFree {
    spng_ctx* c;
    ~CtxFree() { spng_ctx_free(c); }
  } guard{ctx};
  spng_set_image_limits(ctx, 65535, 65535);
  spng_set_chunk_limits(ctx, 64u << 20, 256u << 20);
  int rc = spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr;
  if (rc == 0) rc = spng_get_ihdr(ctx, &ihdr);
  if (rc != 0) {
    *error = std::string("PNG: ") + spng_strerror(rc);
    return false;
  }
  spng_trns trns;
  const bool hasTrns = spng_get_trns(ctx, &trns) == 0;
  int fmt;
  int channels;
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !hasTrns && ihdr.bit_depth <= 8) {
    fmt = SPNG_FMT_G8;
    channels = 1;
  } else if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
             ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || hasTrns) {
    fmt = SPNG_FMT_RGBA8;
    channels = 4;
  } else {
    fmt = SPNG_FMT_RGB8;
    channels = 3;
  }
  size_t size = 0;
  rc = spng_decoded_image_size(ctx, fmt, &size);
  if (rc != 0) {
    *error = std::string("PNG: ") + spng_strerror(rc);
    return false;
  }
  if (!image->storage.resize(size)) {
    *error = "out of memory";
    return false;
  }
  rc = spng_decode_image(ctx, image->storage.data(), size, fmt, channels == 4 ? SPNG_DECODE_TRNS : 0);
  if (rc != 0) {
    *error = std::string("PNG: ") + spng_strerror(rc);
    return false;
  }
  image->width = int32_t(ihdr.width);
  image->height = int32_t(ihdr.height);
  image->channels = channels;
  image->pixels = image->storage.data();
  return true;
}

// ---------------------------------------------------------------- PNM input

struct PnmScanner {
  const uint8_t* p;
  const uint8_t* end;
  void skipSpaceAndComments() {
    while (p < end) {
      if (*p == '#') {
        while (p < end && *p != '\n' && *p != '\r') ++p;
      } else if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        ++p;
      } else {
        break;
      }
    }
  }
  bool number(uint32_t* value) {
    skipSpaceAndComments();
    if (p >= end || *p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p - '0');
      if (v > 0xFFFFFFFFu) return false;
      ++p;
    }
    *value = uint32_t(v);
    return true;
  }
  std::string word() {
    skipSpaceAndComments();
    std::string w;
    while (p < end && !(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) w += char(*p++);
    return w;
  }
  void restOfLine() {
    while (p < end && *p != '\n') ++p;
    if (p < end) ++p;
  }
};

bool decodePnm(Buffer&& file, Image* image, std::string* error) {
  const uint8_t* begin = file.data();
  PnmScanner s{begin + 2, begin + file.size()};
  const char kind = char(begin[1]);
  uint32_t width = 0, height = 0, maxval = 1, depth = 1;
  std::string tuple;
  if (kind == '7') {
    bool sawEnd = false;
    while (s.p < s.end) {
      std::string key = s.word();
      if (key.empty()) break;
      if (key == "ENDHDR") {
        s.restOfLine();
        sawEnd = true;
        break;
      }
      if (key == "TUPLTYPE") {
        tuple = s.word();
        continue;
      }
      uint32_t v;
      if (!s.number(&v)) break;
      if (key == "WIDTH") width = v;
      else if (key == "HEIGHT") height = v;
      else if (key == "DEPTH") depth = v;
      else if (key == "MAXVAL") maxval = v;
    }
    if (!sawEnd) {
      *error = "PAM: bad header";
      return false;
    }
    if (depth < 1 || depth > 4) {
      *error = "PAM: depth " + std::to_string(depth) + " is not 1 to 4";
      return false;
    }
  } else {
    if (!s.number(&width) || !s.number(&height)) {
      *error = "PNM: bad header";
      return false;
    }
    if (kind != '1' && kind != '4' && !s.number(&maxval)) {
      *error = "PNM: bad header";
      return false;
    }
    depth = (kind == '3' || kind == '6') ? 3 : 1;
    if (kind >= '4') {
      // Exactly one whitespace byte ends the header of a binary file.
      if (s.p >= s.end) {
        *error = "PNM: truncated";
        return false;
      }
      ++s.p;
    }
  }
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    *error = "PNM: size " + std::to_string(width) + "x" + std::to_string(height) + " is not 1 to 65535";
    return false;
  }
  if (maxval < 1 || maxval > 65535) {
    *error = "PNM: maxval " + std::to_string(maxval) + " is not 1 to 65535";
    return false;
  }
  const bool grayAlpha = depth == 2;
  const int channels = grayAlpha ? 4 : int(depth);
  const size_t samples = size_t(width) * height * depth;
  const size_t dataOffset = size_t(s.p - begin);
  const size_t available = file.size() - dataOffset;
  image->width = int32_t(width);
  image->height = int32_t(height);
  image->channels = channels;

  if (kind == '4') {
    const size_t rowBytes = (width + 7) / 8;
    if (available < rowBytes * height) {
      *error = "PNM: truncated";
      return false;
    }
    if (!image->storage.resize(size_t(width) * height)) {
      *error = "out of memory";
      return false;
    }
    uint8_t* out = image->storage.data();
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* in = s.p + y * rowBytes;
      for (uint32_t x = 0; x < width; ++x) *out++ = (in[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;
    }
    image->pixels = image->storage.data();
    return true;
  }
  const bool binary = kind >= '4';
  const bool bitmapTuple = kind == '1' || (kind == '7' && tuple.rfind("BLACKANDWHITE", 0) == 0);
  if (binary && maxval == 255 && !grayAlpha) {
    if (available < samples) {
      *error = "PNM: truncated";
      return false;
    }
    image->storage = std::move(file);
    image->pixels = image->storage.data() + dataOffset;
    return true;
  }
  // Everything else: read samples one by one and scale them to 0..255.
  Buffer out;
  if (!out.resize(size_t(width) * height * channels)) {
    *error = "out of memory";
    return false;
  }
  uint8_t lut[256];
  for (uint32_t v = 0; v < 256; ++v) lut[v] = uint8_t(std::min<uint32_t>(255, (v * 255 + maxval / 2) / maxval));
  const bool wide = maxval > 255;
  uint8_t* o = out.data();
  if (binary) {
    const size_t need = samples * (wide ? 2 : 1);
    if (available < need) {
      *error = "PNM: truncated";
      return false;
    }
  }
  const uint8_t* p = s.p;
  for (size_t i = 0; i < samples; ++i) {
    uint32_t v;
    if (binary) {
      v = wide ? (uint32_t(p[0]) << 8 | p[1]) : p[0];
      p += wide ? 2 : 1;
    } else if (kind == '1') {
      s.skipSpaceAndComments();
      if (s.p >= s.end || (*s.p != '0' && *s.p != '1')) {
        *error = "PNM: truncated or bad sample";
        return false;
      }
      v = *s.p++ == '1' ? 0 : 1;  // 1 is black
    } else if (!s.number(&v)) {
      *error = "PNM: truncated or bad sample";
      return false;
    }
    if (v > maxval) v = maxval;
    uint8_t b = (wide || maxval < 255) ? uint8_t((uint64_t(v) * 255 + maxval / 2) / maxval) : uint8_t(v);
    if (!wide && maxval < 255) b = lut[v];
    if (bitmapTuple) b = v ? 255 : 0;
    if (grayAlpha) {
      if (i % 2 == 0) {
        o[0] = o[1] = o[2] = b;
      } else {
        o[3] = b;
        o += 4;
      }
    } else {
      *o++ = b;
    }
  }
  image->storage = std::move(out);
  image->pixels = image->storage.data();
  return true;
}

}  // namespace

bool decodeImage(Buffer&& file, Image* image, std::string* error) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() >= 8 && memcmp(file.data(), kPng, 8) == 0) return decodePng(std::move(file), image, error);
  if (file.size() >= 3 && file.data()[0] == 'P' && file.data()[1] >= '1' && file.data()[1] <= '7')
    return decodePnm(std::move(file), image, error);
  if (file.size() >= 4 && file.data()[0] == 0x59 && file.data()[1] == 0xA6)
    *error = "this is a Sun Raster file; encode takes PNG or PNM (use decode)";
  else
    *error = "not a PNG or PNM file";
  return false;
}

bool formatFromName(const std::string& name, OutFormat* format) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = char(tolower(static_cast<unsigned char>(c)));
  if (ext == "png") *format = OutFormat::PNG;
  else if (ext == "pbm") *format = OutFormat::PBM;
  else if (ext == "pgm") *format = OutFormat::PGM;
  else if (ext == "ppm" || ext == "pnm") *format = OutFormat::PPM;
  else if (ext == "pam") *format = OutFormat::PAM;
  else return false;
  return true;
}

OutFormat pnmFormatFor(OutKind kind) {
  switch (kind) {
    case OutKind::Bilevel: return OutFormat::PBM;
    case OutKind::Gray: return OutFormat::PGM;
    case OutKind::RGBA: return OutFormat::PAM;
    default: return OutFormat::PPM;
  }
}

const char* formatExtension(OutFormat format) {
  switch (format) {
    case OutFormat::PNG: return "png";
    case OutFormat::PBM: return "pbm";
    case OutFormat::PGM: return "pgm";
    case OutFormat::PPM: return "ppm";
    case OutFormat::PAM: return "pam";
  }
  return "png";
}

// ---------------------------------------------------------------- writers

namespace {

size_t layoutRowBytes(const RowLayout& l) {
  switch (l.kind) {
    case OutKind::Bilevel: return (size_t(l.width) + 7) / 8;
    case OutKind::Gray: return size_t(l.width);
    case OutKind::Indexed: return (size_t(l.width) * size_t(l.indexBits) + 7) / 8;
    case OutKind::RGB: return 3 * size_t(l.width);
    case OutKind::RGBA: return 4 * size_t(l.width);
  }
  return 0;
}

// Buffered output to a file descriptor.
class FdSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool init(size_t rowBytes) {
    capacity_ = std::max<size_t>(size_t(256) << 10, rowBytes * 2);
    return buffer_.resize(capacity_);
  }
  // Room for n bytes at the end of the buffer (flushing first when needed).
  uint8_t* reserve(size_t n) {
    if (used_ + n > capacity_ && !flush()) return nullptr;
    if (n > capacity_) {
      if (!buffer_.resize(n)) return nullptr;
      capacity_ = n;
    }
    return buffer_.data() + used_;
  }
  void commit(size_t n) { used_ += n; }
  bool put(const void* data, size_t n) {
    uint8_t* p = reserve(n);
    if (!p) return false;
    memcpy(p, data, n);
    used_ += n;
    return true;
  }
  bool flush() {
    if (used_ && !writeAll(fd_, buffer_.data(), used_)) return false;
    used_ = 0;
    return true;
  }

 private:
  int fd_;
  Buffer buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

class PnmWriter : public RowWriter {
 public:
  PnmWriter(OutFormat format, const RowLayout& layout, int fd) : format_(format), layout_(layout), sink_(fd) {}

  bool init() {
    const int32_t w = layout_.width;
    std::string header;
    int outChannels = 1;
    switch (format_) {
      case OutFormat::PBM:
        header = "P4\n" + std::to_string(w) + " " + std::to_string(layout_.height) + "\n";
        break;
      case OutFormat::PGM:
        header = "P5\n" + std::to_string(w) + " " + std::to_string(layout_.height) + "\n255\n";
        break;
      case OutFormat::PPM:
        header = "P6\n" + std::to_string(w) + " " + std::to_string(layout_.height) + "\n255\n";
        outChannels = 3;
        break;
      default: {
        const char* tuple = "RGB";
        int maxval = 255;
        outChannels = 3;
        if (layout_.kind == OutKind::Bilevel) {
          tuple = "BLACKANDWHITE";
          maxval = 1;
          outChannels = 1;
        } else if (layout_.kind == OutKind::Gray) {
          tuple = "GRAYSCALE";
          outChannels = 1;
        } else if (layout_.kind == OutKind::RGBA) {
          tuple = "RGB_ALPHA";
          outChannels = 4;
        }
        header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(layout_.height) + "\nDEPTH " +
                 std::to_string(outChannels) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple +
                 "\nENDHDR\n";
      }
    }
    outRowBytes_ = format_ == OutFormat::PBM ? (size_t(w) + 7) / 8 : size_t(w) * size_t(outChannels);
    // Rows that need no conversion are written straight into the output buffer.
    direct_ = (format_ == OutFormat::PBM && layout_.kind == OutKind::Bilevel) ||
              (format_ == OutFormat::PGM && layout_.kind == OutKind::Gray) ||
              (layout_.kind == OutKind::RGB && (format_ == OutFormat::PPM || format_ == OutFormat::PAM)) ||
              (layout_.kind == OutKind::RGBA && format_ == OutFormat::PAM) ||
              (layout_.kind == OutKind::Gray && format_ == OutFormat::PAM);
    if (!sink_.init(outRowBytes_) || !staging_.resize(layoutRowBytes(layout_) + 8) ||
        !indices_.resize(size_t(w) + 8))
      return false;
    if (layout_.kind == OutKind::Indexed) {
      for (size_t i = 0; i < layout_.palette.size() && i < 256; ++i) {
        lut_[3 * i] = layout_.palette[i].r;
        lut_[3 * i + 1] = layout_.palette[i].g;
        lut_[3 * i + 2] = layout_.palette[i].b;
      }
    }
    return sink_.put(header.data(), header.size());
  }

  uint8_t* rowSpace() override {
    if (!direct_) return staging_.data();
    uint8_t* p = sink_.reserve(outRowBytes_);
    if (!p) error_ = strerror(errno);
    return p;
  }

  bool commitRow() override {
    if (direct_) {
      sink_.commit(outRowBytes_);
      return true;
    }
    uint8_t* out = sink_.reserve(outRowBytes_);
    if (!out) {
      error_ = strerror(errno);
      return false;
    }
    const uint8_t* in = staging_.data();
    const int32_t w = layout_.width;
    switch (layout_.kind) {
      case OutKind::Bilevel:
        // PGM or PAM gray: 1 = black; PAM BLACKANDWHITE: 1 = white; PPM: three samples.
        for (int32_t x = 0; x < w; ++x) {
          const bool black = (in[x >> 3] >> (7 - (x & 7))) & 1;
          if (format_ == OutFormat::PAM) {
            out[x] = black ? 0 : 1;
          } else if (format_ == OutFormat::PPM) {
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = black ? 0 : 255;
          } else {
            out[x] = black ? 0 : 255;
          }
        }
        break;
      case OutKind::Gray:  // to PPM
        for (int32_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
        break;
      case OutKind::Indexed: {  // to PPM or PAM
        uint8_t* idx = indices_.data();
        unpackIndices(in, layout_.indexBits, w, idx);
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t* c = lut_ + 3 * idx[x];
          out[3 * x] = c[0];
          out[3 * x + 1] = c[1];
          out[3 * x + 2] = c[2];
        }
        break;
      }
      default:
        break;
    }
    sink_.commit(outRowBytes_);
    return true;
  }

  bool finish() override {
    if (!sink_.flush()) {
      error_ = strerror(errno);
      return false;
    }
    return true;
  }

 private:
  OutFormat format_;
  RowLayout layout_;
  FdSink sink_;
  size_t outRowBytes_ = 0;
  bool direct_ = false;
  Buffer staging_;
  Buffer indices_;
  uint8_t lut_[768] = {};
};

class PngWriter : public RowWriter {
 public:
  PngWriter(const RowLayout& layout, int fd) : layout_(layout), sink_(fd) {}
  ~PngWriter() override {
    if (ctx_) spng_ctx_free(ctx_);
  }

  bool init() {
    const size_t rowBytes = layoutRowBytes(layout_);
    if (!sink_.init(rowBytes) || !staging_.resize(rowBytes + 8)) {
      error_ = "out of memory";
      return false;
    }
    ctx_ = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!ctx_) {
      error_ = "out of memory";
      return false;
    }
    spng_set_png_stream(ctx_, &PngWriter::writeFn, this);
    spng_ihdr ihdr = {};
    ihdr.width = uint32_t(layout_.width);
    ihdr.height = uint32_t(layout_.height);
    ihdr.bit_depth = 8;
    switch (layout_.kind) {
      case OutKind::Bilevel:
        ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
        ihdr.bit_depth = 1;
        break;
      case OutKind::Gray: ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE; break;
      case OutKind::Indexed:
        ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
        ihdr.bit_depth = uint8_t(layout_.indexBits);
        break;
      case OutKind::RGB: ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR; break;
      case OutKind::RGBA: ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA; break;
    }
    int rc = spng_set_ihdr(ctx_, &ihdr);
    if (rc == 0 && layout_.kind == OutKind::Indexed) {
      spng_plte plte = {};
      plte.n_entries = uint32_t(std::min<size_t>(layout_.palette.size(), 256));
      for (uint32_t i = 0; i < plte.n_entries; ++i) {
        plte.entries[i].red = layout_.palette[i].r;
        plte.entries[i].green = layout_.palette[i].g;
        plte.entries[i].blue = layout_.palette[i].b;
      }
      rc = spng_set_plte(ctx_, &plte);
    }
    if (rc == 0) rc = spng_encode_image(ctx_, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (rc != 0) {
      error_ = std::string("PNG: ") + spng_strerror(rc);
      return false;
    }
    rowBytes_ = rowBytes;
    return true;
  }

  uint8_t* rowSpace() override { return staging_.data(); }

  bool commitRow() override {
    if (layout_.kind == OutKind::Bilevel) {
      // PNG gray: 1 is white.
      uint8_t* p = staging_.data();
      for (size_t i = 0; i < rowBytes_; ++i) p[i] = uint8_t(~p[i]);
    }
    const int rc = spng_encode_row(ctx_, staging_.data(), rowBytes_);
    if (rc != 0 && rc != SPNG_EOI) {
      if (error_.empty()) error_ = std::string("PNG: ") + spng_strerror(rc);
      return false;
    }
    return true;
  }

  bool finish() override {
    if (!sink_.flush()) {
      error_ = strerror(errno);
      return false;
    }
    return error_.empty();
  }

 private:
  static int writeFn(spng_ctx*, void* user, void* data, size_t length) {
    PngWriter* self = static_cast<PngWriter*>(user);
    if (!self->sink_.put(data, length)) {
      self->error_ = strerror(errno);
      return SPNG_IO_ERROR;
    }
    return 0;
  }

  RowLayout layout_;
  FdSink sink_;
  Buffer staging_;
  size_t rowBytes_ = 0;
  spng_ctx* ctx_ = nullptr;
};

}  // namespace

RowWriter* createWriter(OutFormat format, const RowLayout& layout, int fd, std::string* error) {
  const OutKind k = layout.kind;
  const char* refusal = nullptr;
  if (format == OutFormat::PBM && k != OutKind::Bilevel)
    refusal = "the image is not black and white; PBM would lose colors (use .pgm, .ppm or .png)";
  else if (format == OutFormat::PGM && k != OutKind::Gray && k != OutKind::Bilevel)
    refusal = "the image has colors; PGM would lose them (use .ppm or .png)";
  else if (format == OutFormat::PPM && k == OutKind::RGBA)
    refusal = "the image has alpha; PPM would lose it (use .pam or .png)";
  if (refusal) {
    *error = refusal;
    return nullptr;
  }
  if (format == OutFormat::PNG) {
    PngWriter* w = new PngWriter(layout, fd);
    if (!w->init()) {
      *error = w->error().empty() ? "cannot start the PNG" : w->error();
      delete w;
      return nullptr;
    }
    return w;
  }
  PnmWriter* w = new PnmWriter(format, layout, fd);
  if (!w->init()) {
    *error = strerror(errno);
    delete w;
    return nullptr;
  }
  return w;
}

bool writeImageFile(const std::string& path, OutFormat format, const RowLayout& layout,
                    const std::vector<const uint8_t*>& rows, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  RowWriter* w = createWriter(format, layout, fd, error);
  bool ok = w != nullptr;
  const size_t rowBytes = layoutRowBytes(layout);
  for (size_t r = 0; ok && r < rows.size(); ++r) {
    uint8_t* space = w->rowSpace();
    ok = space != nullptr;
    if (ok) {
      memcpy(space, rows[r], rowBytes);
      ok = w->commitRow();
    }
  }
  if (ok) ok = w->finish();
  if (!ok && w) *error = w->error();
  delete w;
  if (close(fd) != 0 && ok) {
    *error = strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace rasconv
