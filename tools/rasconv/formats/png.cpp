// PNG through libspng: the reader (any PNG to 8-bit gray, RGB or RGBA) and
// the row writer (1-bit gray, gray, palette, RGB or RGBA).
#include <spng.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "formats.h"
#include "output.h"
#include "deflate.h"
#include "png_stream.h"

namespace rasconv {

namespace {

// Chunks other than IDAT larger than this are refused by name, and all the
// ancillary chunks kept together may take no more than kChunkCache.
constexpr size_t kChunkLimit = 16u << 20;
constexpr size_t kChunkCache = 64u << 20;
// Deflate makes at most 1032 bytes of one byte of stream (a 258-byte match in
// two bits), so a PNG's image data can be no smaller than this share of the
// filtered rows.
constexpr uint64_t kDeflateMaxRatio = 1032;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool sniffPng(const uint8_t* head, size_t size) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return size >= 8 && memcmp(head, kSignature, 8) == 0;
}

// Bits per pixel of a color type and bit depth (0 for a pair PNG does not have).
uint32_t pngPixelBits(uint8_t colorType, uint8_t bitDepth) {
  const uint32_t samples = colorType == 0 ? 1 : colorType == 2 ? 3 : colorType == 3 ? 1 : colorType == 4 ? 2 : colorType == 6 ? 4 : 0;
  return samples * bitDepth;
}

Judged judgePng(const uint8_t* head, size_t size, bool complete, ImageShape* shape, std::string* error) {
  shape->what = "PNG";
  // Signature, then IHDR: length, type, 13 bytes, CRC.
  if (size < 33) {
    if (!complete) return Judged::NeedMore;
    *error = "PNG: truncated before the end of its header";
    return Judged::Bad;
  }
  if (be32(head + 8) != 13 || memcmp(head + 12, "IHDR", 4) != 0) {
    *error = "PNG: the first chunk is not IHDR";
    return Judged::Bad;
  }
  const uint64_t width = be32(head + 16);
  const uint64_t height = be32(head + 20);
  const uint32_t bits = pngPixelBits(head[25], head[24]);
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || bits == 0) {
    *error = "PNG: bad IHDR";
    return Judged::Bad;
  }
  const uint64_t filtered = height * (1 + (width * bits + 7) / 8);
  shape->width = width;
  shape->height = height;
  // Signature, IHDR, one IDAT's frame, IEND, and the least deflate stream.
  shape->minBytes = 8 + 25 + 12 + 12 + filtered / kDeflateMaxRatio;
  // Stored deflate blocks add 5 bytes in 65535; chunks 12 in each, given
  // as one per 4 KiB; ancillary chunks take at most the cache.
  shape->maxBytes = 8 + 25 + 12 + filtered + filtered / 64 + 12 * (filtered / 4096 + 1) + kChunkCache;
  return Judged::Ok;
}

// Walks the chunks: every CRC checked (as pngtopnm and ImageMagick refuse a
// file with a bad one), every chunk but IDAT held to kChunkLimit, by name.
struct ChunksSeen {
  // An animated PNG (acTL) has frames besides the image its IDAT holds: the
  // frames it counts, less the IDAT image when an fcTL before IDAT makes it
  // the first frame.
  bool moreFrames = false;
  // A zTXt chunk, or an iTXt chunk whose text is compressed.
  bool compressedText = false;
};

// Whether an iTXt chunk's text is compressed: the flag after its keyword.
bool compressedItxt(const uint8_t* body, size_t length) {
  const uint8_t* end = static_cast<const uint8_t*>(memchr(body, 0, length));
  return end && size_t(end - body) + 1 < length && end[1] != 0;
}

bool checkChunks(const uint8_t* data, size_t size, ChunksSeen* seen, std::string* error) {
  size_t at = 8;
  uint64_t cached = 0;
  uint64_t frames = 0;
  bool seenIdat = false, idatIsFrame = false;
  while (at + 12 <= size) {
    const uint32_t length = be32(data + at);
    char type[5];
    for (int i = 0; i < 4; ++i) {
      const uint8_t c = data[at + 4 + size_t(i)];
      type[i] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? char(c) : '?';
    }
    type[4] = 0;
    if (length > 0x7FFFFFFFu || uint64_t(length) + 12 > size - at) {
      *error = std::string("PNG: truncated in the ") + type + " chunk at byte " + std::to_string(at);
      return false;
    }
    const bool idat = memcmp(type, "IDAT", 4) == 0;
    if (!idat && length > kChunkLimit) {
      *error = std::string("PNG: the ") + type + " chunk at byte " + std::to_string(at) + " is " +
               std::to_string(length) + " bytes, over the limit of " + std::to_string(kChunkLimit) + " for one chunk";
      return false;
    }
    const bool ancillary = (data[at + 4] & 0x20) != 0;
    if (ancillary) cached += length;
    if (cached > kChunkCache) {
      *error = std::string("PNG: the ancillary chunks up to the ") + type + " chunk at byte " + std::to_string(at) +
               " take more than the limit of " + std::to_string(kChunkCache) + " bytes";
      return false;
    }
    const uint32_t stored = be32(data + at + 8 + length);
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), data + at + 4, uInt(length + 4)));
    if (crc != stored) {
      *error = std::string("PNG: CRC error in the ") + type + " chunk at byte " + std::to_string(at);
      return false;
    }
    const uint8_t* body = data + at + 8;
    if (memcmp(type, "acTL", 4) == 0 && length >= 4) frames = be32(body);
    if (memcmp(type, "zTXt", 4) == 0 || (memcmp(type, "iTXt", 4) == 0 && compressedItxt(body, length)))
      seen->compressedText = true;
    if (memcmp(type, "fcTL", 4) == 0 && !seenIdat) idatIsFrame = true;
    seenIdat = seenIdat || idat;
    at += size_t(length) + 12;
    if (memcmp(type, "IEND", 4) == 0) {
      seen->moreFrames = frames > (idatIsFrame ? 1u : 0u);
      return true;
    }
  }
  *error = "PNG: truncated (no IEND chunk)";
  return false;
}

// The file without its compressed text chunks, which play no part in the
// image: libspng would expand their text (refusing the whole file past its
// limits, at about 8 MiB), while other readers cut such text short or skip
// it. The chunks were checked whole by checkChunks.
bool dropCompressedText(Buffer* file) {
  const uint8_t* data = file->data();
  Buffer kept;
  if (!kept.resize(file->size())) return false;
  memcpy(kept.data(), data, 8);
  size_t out = 8;
  for (size_t at = 8; at + 12 <= file->size();) {
    const size_t length = be32(data + at);
    const uint8_t* type = data + at + 4;
    const bool text = memcmp(type, "zTXt", 4) == 0 || (memcmp(type, "iTXt", 4) == 0 && compressedItxt(type + 4, length));
    if (!text) {
      memcpy(kept.data() + out, data + at, length + 12);
      out += length + 12;
    }
    at += length + 12;
    if (memcmp(type, "IEND", 4) == 0) break;
  }
  kept.resize(out);
  *file = std::move(kept);
  return true;
}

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
  spng_set_chunk_limits(ctx, kChunkLimit, kChunkCache);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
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
  if (!rows.resize(size)) return 0;
  // An interlaced image below 8 bits is put together pixel by pixel, which
  // leaves the pad bits at the end of each row unwritten; they are read with
  // the row's last byte, so they start as zeros.
  memset(rows.data(), 0, size);
  if (spng_decode_image(ctx, rows.data(), size, SPNG_FMT_PNG, 0) != 0) return 0;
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
  // The caller's settings (alphaNeeded) stay; there is no alpha to drop.
  image->width = got.width;
  image->height = got.height;
  image->channels = got.channels;
  image->sourceBits = 8;
  image->alphaDropped = false;
  image->indexBits = got.indexBits;
  image->indexStride = got.indexStride;
  image->palette = std::move(got.palette);
  image->storage = std::move(got.storage);
  image->indexRows = image->storage.data();
  image->pixels = nullptr;
  return 1;
}


bool decodePng(Buffer&& file, Image* image, std::string* error) {
  ImageShape shape;
  if (judgePng(file.data(), file.size(), true, &shape, error) != Judged::Ok) return false;
  if (!checkImageFits("PNG", shape.width, shape.height, shape.minBytes, int64_t(file.size()), error)) return false;
  ChunksSeen seen;
  if (!checkChunks(file.data(), file.size(), &seen, error)) return false;
  // The image of IDAT is converted; the caller warns about an animation's further frames.
  image->moreImages = seen.moreFrames;
  if (seen.compressedText && !dropCompressedText(&file)) {
    *error = "out of memory";
    return false;
  }
  if (decodePngIndices(file, image)) return true;
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) {
    *error = "out of memory";
    return false;
  }
  CtxFree guard{ctx};
  spng_set_image_limits(ctx, 65535, 65535);  // as wide and high as a Sun Raster file holds
  spng_set_chunk_limits(ctx, kChunkLimit, kChunkCache);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  int rc = spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr;
  if (rc == 0) rc = spng_get_ihdr(ctx, &ihdr);
  if (rc != 0) {
    *error = std::string("PNG: ") + spng_strerror(rc);
    return false;
  }
  spng_trns trns;
  const bool hasTrns = spng_get_trns(ctx, &trns) == 0;
  const bool hasAlpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                        ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || hasTrns;
  const bool gray = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  // Alpha is expanded only when the target keeps it; gray stays one byte.
  const bool keepAlpha = hasAlpha && image->alphaNeeded;
  int fmt;
  int channels;
  if (keepAlpha) {
    fmt = SPNG_FMT_RGBA8;
    channels = 4;
  } else if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8) {
    fmt = SPNG_FMT_G8;
    channels = 1;
  } else if (gray) {
    // Gray with alpha or at 16 bits: spng gives these only with more
    // channels (taken here as RGBA, of which the gray is the first byte).
    fmt = SPNG_FMT_RGBA8;
    channels = 2;
  } else {
    fmt = SPNG_FMT_RGB8;
    channels = 3;
  }
  image->width = int32_t(ihdr.width);
  image->height = int32_t(ihdr.height);
  image->sourceBits = ihdr.bit_depth == 16 ? 16 : 8;
  image->alphaDropped = hasAlpha && !keepAlpha;
  if (channels == 2 && ihdr.interlace_method == 0) {
    // Row by row, keeping the gray byte: one byte a pixel in memory.
    const size_t width = ihdr.width;
    Buffer row;
    if (!row.resize(4 * width) || !image->storage.resize(width * ihdr.height)) {
      *error = "out of memory";
      return false;
    }
    rc = spng_decode_image(ctx, nullptr, 0, fmt, SPNG_DECODE_PROGRESSIVE);
    for (uint32_t y = 0; rc == 0 && y < ihdr.height; ++y) {
      rc = spng_decode_row(ctx, row.data(), 4 * width);
      if (rc == SPNG_EOI) rc = y + 1 == ihdr.height ? 0 : rc;
      uint8_t* out = image->storage.data() + size_t(y) * width;
      for (size_t x = 0; x < width; ++x) out[x] = row.data()[4 * x];
    }
    if (rc != 0) {
      *error = std::string("PNG: ") + spng_strerror(rc);
      return false;
    }
    image->channels = 1;
    image->pixels = image->storage.data();
    return true;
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
  rc = spng_decode_image(ctx, image->storage.data(), size, fmt, keepAlpha ? SPNG_DECODE_TRNS : 0);
  if (rc != 0) {
    *error = std::string("PNG: ") + spng_strerror(rc);
    return false;
  }
  if (channels == 2) {
    // The gray of RGBA, in place (interlaced files).
    uint8_t* p = image->storage.data();
    const size_t n = size / 4;
    for (size_t i = 0; i < n; ++i) p[i] = p[4 * i];
    channels = 1;
  }
  image->channels = channels;
  image->pixels = image->storage.data();
  return true;
}

// The rows filtered and deflated by png_stream.h, in pieces on --threads
// threads; the chunks around the image data written here.
class PngWriter : public RowWriter {
 public:
  PngWriter(const RowLayout& layout, int fd)
      : layout_(layout), sink_(fd), stream_(streamConfig(layout), [this](const uint8_t* p, size_t n) {
          return put(p, n);
        }) {}

  // Measured on the workloads of bench/png_speed.sh (bench/README.md):
  // palette and 1- to 4-bit rows code smallest unfiltered, gray and color
  // rows with the filter chosen on every 8th row. A 6-byte hash (effort
  // 2) keeps the photo and gray images within the peers' sizes, drawings of
  // indices need hash chains (3) and 1-bit rows longer ones (4).
  // --png-level N trades speed for size: 0 stores, 1 to 9 raise the effort,
  // and from 5 on the filter is chosen for every row.
  static PngStreamConfig streamConfig(const RowLayout& layout) {
    PngStreamConfig c;
    c.rowBytes = layoutRowBytes(layout);
    c.threads = std::max(1, layout.options.pngThreads);
    c.effort = 2;
    switch (layout.kind) {
      case OutKind::Bilevel:
      case OutKind::Indexed:
        c.choice = PngFilterChoice::None;
        c.effort = layout.kind == OutKind::Indexed && layout.indexBits == 8 ? 3 : 4;
        break;
      case OutKind::Gray: c.bpp = 1; break;
      case OutKind::RGB: c.bpp = 3; break;
      case OutKind::RGBA: c.bpp = 4; break;
    }
    const int level = layout.options.pngLevel;
    if (level >= 0) {
      static constexpr int kEffortOfLevel[10] = {0, 1, 1, 2, 2, 3, 3, 4, 5, 5};
      c.effort = kEffortOfLevel[level];
      if (level >= 5) c.samplePeriod = 1;
    }
    return c;
  }

  bool init() {
    if (!sink_.init(1u << 16) || !stream_.init()) {
      error_ = "out of memory";
      return false;
    }
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!put(kSignature, 8)) return false;
    uint8_t ihdr[13];
    putBe32(ihdr, uint32_t(layout_.width));
    putBe32(ihdr + 4, uint32_t(layout_.height));
    uint8_t depth = 8, type = 2;
    switch (layout_.kind) {
      case OutKind::Bilevel: depth = 1, type = 0; break;
      case OutKind::Gray: type = 0; break;
      case OutKind::Indexed: depth = uint8_t(layout_.indexBits), type = 3; break;
      case OutKind::RGB: type = 2; break;
      case OutKind::RGBA: type = 6; break;
    }
    ihdr[8] = depth;
    ihdr[9] = type;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, not interlaced
    if (!chunk("IHDR", ihdr, 13)) return false;
    if (layout_.kind == OutKind::Indexed) {
      std::vector<uint8_t> plte;
      const size_t entries = std::min<size_t>(layout_.palette.size(), size_t(1) << layout_.indexBits);
      for (size_t i = 0; i < entries; ++i) {
        plte.push_back(layout_.palette[i].r);
        plte.push_back(layout_.palette[i].g);
        plte.push_back(layout_.palette[i].b);
      }
      if (!chunk("PLTE", plte.data(), plte.size())) return false;
    }
    return true;
  }

  uint8_t* rowSpace() override { return stream_.rowSpace(); }

  bool commitRow() override {
    if (layout_.kind == OutKind::Bilevel) {
      // PNG gray: 1 is white.
      uint8_t* p = stream_.rowSpace();
      const size_t n = layoutRowBytes(layout_);
      for (size_t i = 0; i < n; ++i) p[i] = uint8_t(~p[i]);
    }
    if (!stream_.commitRow()) return fail();
    return true;
  }

  bool finish() override {
    if (!stream_.finish() || !chunk("IEND", nullptr, 0)) return fail();
    if (!sink_.flush()) {
      error_ = std::string("cannot write: ") + strerror(errno);
      return false;
    }
    return true;
  }

 private:
  static void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }

  bool fail() {
    if (error_.empty()) error_ = stream_.error().empty() ? "PNG: cannot write the image data" : stream_.error();
    return false;
  }

  bool put(const uint8_t* p, size_t n) {
    if (!sink_.put(p, n)) {
      if (error_.empty()) error_ = std::string("cannot write: ") + strerror(errno);
      return false;
    }
    return true;
  }

  bool chunk(const char* type, const uint8_t* data, size_t n) {
    uint8_t head[8];
    putBe32(head, uint32_t(n));
    memcpy(head + 4, type, 4);
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    if (n) crc = crc32(crc, data, uInt(n));
    uint8_t tail[4];
    putBe32(tail, uint32_t(crc));
    return put(head, 8) && (n == 0 || put(data, n)) && put(tail, 4);
  }

  RowLayout layout_;
  FdSink sink_;
  PngStream stream_;
};

RowWriter* createPngWriter(const Format&, const RowLayout& layout, int fd, std::string* error) {
  PngWriter* w = new PngWriter(layout, fd);
  if (!w->init()) {
    *error = w->error().empty() ? "cannot start the PNG" : w->error();
    delete w;
    return nullptr;
  }
  return w;
}

const Format kPng = {"png", "png", &sniffPng, &decodePng, &createPngWriter, 0, &judgePng};
const FormatRegistration registration(&kPng);

}  // namespace

}  // namespace rasconv
