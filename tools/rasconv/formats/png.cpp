// PNG through libspng: the reader (any PNG to 8-bit gray, RGB or RGBA) and
// the row writer (1-bit gray, gray, palette, RGB or RGBA).
#include <spng.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "formats.h"
#include "output.h"

namespace rasconv {

namespace {

struct CtxFree {
  spng_ctx* c;
  ~CtxFree() { spng_ctx_free(c); }
};

// Palette PNGs and gray ones under 8 bits, without transparency, say what
// their pixels are: their rows are kept as indices (Image::indexRows). 1 when
// done, 0 when the file is not of that kind or does not decode so (the
// samples' path then decodes it, or says what is wrong).
int decodePngIndices(const Buffer& file, Image* image) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return 0;
  CtxFree guard{ctx};
  spng_set_image_limits(ctx, 65535, 65535);
  spng_set_chunk_limits(ctx, 64u << 20, 256u << 20);
  spng_ihdr ihdr;
  spng_trns trns;
  spng_plte plte;
  if (spng_set_png_buffer(ctx, file.data(), file.size()) != 0 || spng_get_ihdr(ctx, &ihdr) != 0 ||
      spng_get_trns(ctx, &trns) == 0)
    return 0;
  const bool indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
  if (!(indexed || (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth < 8))) return 0;
  if (indexed && spng_get_plte(ctx, &plte) != 0) return 0;
  size_t size = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) != 0) return 0;
  Buffer rows;
  if (!rows.resize(size) || spng_decode_image(ctx, rows.data(), size, SPNG_FMT_PNG, 0) != 0) return 0;
  const int bits = ihdr.bit_depth;
  const int entries = 1 << bits;
  Image got;
  got.width = int32_t(ihdr.width);
  got.height = int32_t(ihdr.height);
  got.channels = indexed ? 3 : 1;
  got.indexBits = bits;
  got.indexStride = (size_t(ihdr.width) * size_t(bits) + 7) / 8;
  if (got.indexStride * ihdr.height != size) return 0;
  for (int i = 0; i < entries; ++i) {
    if (!indexed) {
      const uint8_t level = uint8_t(i * 255 / (entries - 1));
      got.palette.push_back(RGBEntry{level, level, level});
    } else if (uint32_t(i) < plte.n_entries) {
      got.palette.push_back(RGBEntry{plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
    } else {
      got.palette.push_back(RGBEntry{0, 0, 0});
    }
  }
  got.storage = std::move(rows);
  got.indexRows = got.storage.data();
  if (indexed) {
    // An index past the palette is the samples' path to judge.
    bool used[256];
    usedIndices(got, used);
    for (int i = int(plte.n_entries); i < entries; ++i)
      if (used[i]) return 0;
  }
  *image = std::move(got);
  return 1;
}

bool decodePng(Buffer&& file, Image* image, std::string* error) {
  if (decodePngIndices(file, image)) return true;
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) {
    *error = "out of memory";
    return false;
  }
  CtxFree guard{ctx};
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
    chooseCompression();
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

  // Measured on 4096x4096 photos, 8192x8192 drawings in 16 colors and
  // 16384x16384 1-bit images (bench/README.md): rows of whole bytes go with
  // the Up filter at level 1 (palette indices with Z_RLE), which writes them
  // 5 to 9 times faster than level 6 with a filter chosen for every row, for
  // 2 to 5 % more bytes on photos and 30 % fewer on palette drawings. Rows of
  // 1 to 4 bits keep level 6 unfiltered: lower levels doubled their size.
  // --png-level N asks for level N with a filter chosen for every row
  // (unfiltered under 8 bits), the smallest files the library writes.
  void chooseCompression() {
    const bool wholeBytes = layout_.kind != OutKind::Bilevel &&
                            !(layout_.kind == OutKind::Indexed && layout_.indexBits < 8);
    if (layout_.pngLevel >= 0) {
      spng_set_option(ctx_, SPNG_IMG_COMPRESSION_LEVEL, layout_.pngLevel);
      if (wholeBytes) {
        spng_set_option(ctx_, SPNG_IMG_COMPRESSION_STRATEGY, Z_DEFAULT_STRATEGY);
        spng_set_option(ctx_, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
      }
      return;
    }
    if (!wholeBytes) return;
    spng_set_option(ctx_, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx_, SPNG_IMG_COMPRESSION_STRATEGY,
                    layout_.kind == OutKind::Indexed ? Z_RLE : Z_DEFAULT_STRATEGY);
    spng_set_option(ctx_, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  }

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

bool sniffPng(const uint8_t* head, size_t size) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return size >= 8 && memcmp(head, kPng, 8) == 0;
}

RowWriter* createPngWriter(const Format&, const RowLayout& layout, int fd, std::string* error) {
  PngWriter* w = new PngWriter(layout, fd);
  if (!w->init()) {
    *error = w->error().empty() ? "cannot start the PNG" : w->error();
    delete w;
    return nullptr;
  }
  return w;
}

const Format kPng = {"png", "png", &sniffPng, &decodePng, &createPngWriter, 0};
const FormatRegistration registration(&kPng);

}  // namespace

}  // namespace rasconv
