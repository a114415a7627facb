// Images on the host side of rasconv: a file's bytes, an image read from
// PNG or PNM in memory, and the row writers that take decoded Sun Raster rows
// one at a time.
#ifndef RASCONV_IMAGE_H
#define RASCONV_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace rasconv {

// A byte buffer from malloc, never zero-filled on growth (big images are
// written in full before they are read).
class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  bool resize(size_t size);  // false when the memory cannot be had
  // Takes over a read-only file mapping of size bytes (released with munmap).
  // Pages past the end of a file that shrinks while mapped read as zeros
  // instead of killing the process, and inputShrank() says so.
  void adoptMapping(void* address, size_t size);
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
  void release();
};

// True when a mapped file shrank under its mapping since clearInputShrank.
bool inputShrank();
void clearInputShrank();

struct RGBEntry {
  uint8_t r, g, b;
};

// An input image for encoding: 8-bit samples, rows packed without padding.
// channels: 1 gray, 3 red-green-blue, 4 red-green-blue-alpha.
//
// A reader whose file already says what the pixels are (a PBM, a palette or
// low-depth gray PNG) may hand over the file's own rows of indices instead:
// indexBits (1, 2, 4 or 8) to an index, most significant bits first, each row
// indexStride bytes (the bits past the width are not part of the image), and
// the palette they index (1 << indexBits entries). pixels is then null, and
// channels says what the samples would be (1 gray, 3 color); expandIndices
// makes them.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int channels = 0;
  Buffer storage;
  const uint8_t* pixels = nullptr;  // width*height*channels bytes (may point into storage at an offset)
  int sourceBits = 8;       // bits per sample in the file (16: reduced to 8 here)
  bool moreImages = false;  // the file holds further images after this one (not read)
  // Set by the caller before reading: false lets a reader leave alpha out
  // (the target cannot hold it); the reader then sets alphaDropped when the
  // file had alpha.
  bool alphaNeeded = true;
  bool alphaDropped = false;
  // Rows a host keeps apart (in blocks of its own), one pointer each; pixels
  // is then null. Only for images written at 24 or 32 bits, whose rows are
  // read one at a time.
  const uint8_t* const* rowTable = nullptr;
  size_t stride() const { return size_t(width) * size_t(channels); }
  const uint8_t* row(int32_t r) const { return rowTable ? rowTable[r] : pixels + size_t(r) * stride(); }

  int indexBits = 0;  // 0: the image is in pixels
  size_t indexStride = 0;
  const uint8_t* indexRows = nullptr;
  std::vector<RGBEntry> palette;
  const uint8_t* indexRow(int32_t r) const { return indexRows + size_t(r) * indexStride; }
};

// Which palette indices the rows of an image of indices use (256 entries).
void usedIndices(const Image& img, bool* used);

// The 8-bit samples of an image of indices.
bool expandIndices(const Image& in, Image* out, std::string* error);

// What a decoded Sun Raster image becomes.
enum class OutKind {
  Bilevel,  // 1 bit per pixel, MSB first, 1 = black (as PBM)
  Gray,     // 8-bit gray
  Indexed,  // 1/4/8-bit indices with a palette (PNG only; PNM expands it)
  RGB,      // 8-bit red, green, blue
  RGBA      // 8-bit red, green, blue, alpha
};

// What a writer is asked for beyond the rows (formats that have no such
// choice ignore it).
struct WriteOptions {
  int quality = 90;      // JPEG quality, 1 to 100
  bool deflate = false;  // TIFF: deflate instead of no compression
  int pngLevel = -1;     // PNG: zlib level 0 to 9 (--png-level), -1 the measured default
  int pngThreads = 1;    // PNG: threads coding the image data (--threads)
};

// How the rows handed to a writer look.
struct RowLayout {
  OutKind kind = OutKind::RGB;
  int32_t width = 0;
  int32_t height = 0;
  int indexBits = 8;               // Indexed only: 1, 4 or 8
  std::vector<RGBEntry> palette;   // Indexed only: 1 << indexBits entries
  WriteOptions options;
};

// Streams rows to a file descriptor. Rows are given in the layout's own form:
// Bilevel (width+7)/8 bytes, Gray width, Indexed (width*bits+7)/8 bytes,
// RGB 3*width, RGBA 4*width. The writer converts to the output format
// (an Indexed layout is expanded for PNM, a Gray one widened for PPM, ...).
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Room for one row in the writer's form; the caller fills it and calls commitRow.
  virtual uint8_t* rowSpace() = 0;
  virtual bool commitRow() = 0;
  virtual bool finish() = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// Bytes of one row in the layout's own form.
size_t layoutRowBytes(const RowLayout& layout);

}  // namespace rasconv

#endif  // RASCONV_IMAGE_H
