// rasconv's side of the module: probing, loading and saving Sun Raster files
// through fltInfo, fltLoad and fltSave with the stand-in kernel.
#ifndef RASCONV_HOST_H
#define RASCONV_HOST_H

#include <stdint.h>

#include <string>

#include "image.h"

namespace rasconv {

// The kernel's name for a descriptor of ours: /proc/self/fd/N (the same file
// whatever name it was opened by, and any bytes of a name).
std::u16string fdKernelName(int fd);

// Up to n bytes of fd from offset (pread), or from where it stands when
// offset is -1 (read), interrupted calls retried; fewer only at the end.
// size_t(-1) with the reason on an error.
size_t readUpTo(int fd, int64_t offset, uint8_t* out, size_t n, std::string* error);

// "a 1-bit", "an 8-bit": the depth with its article.
std::string bitsWithArticle(int bits);

// "FLT_ERR_FORMAT" and the like.
const char* statusName(int32_t status);

// What fltInfo reports.
struct RasInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;
  int32_t format = 0;
  std::string compression;
  uint64_t imageSize = 0;
};

// Opens the file through the kernel and asks fltInfo. On failure error holds
// the status by name and what it means.
bool probeRas(const std::u16string& name, RasInfo* info, std::string* error);

// What every host refuses of a described file before it asks for a row:
// embedded TIFF or IFF data, an empty image, an image over the pixel limit.
bool checkRasInfo(const RasInfo& info, std::string* error);

// Told of the rows as a conversion goes (for a progress line).
struct RowProgress {
  virtual ~RowProgress() = default;
  virtual void rows(int64_t done, int64_t total) = 0;
};

// The file a decode reads: the kernel's name for it, and its bytes for the
// host's own checks before the module is called (fd is read with pread).
class RasSource {
 public:
  virtual std::u16string kernelName() const = 0;
  virtual int fd() const = 0;
  virtual int64_t size() const = 0;
  // Up to n bytes from the start of the file; size_t(-1) on a read error.
  virtual size_t readHead(uint8_t* out, size_t n, std::string* error) = 0;

 protected:
  ~RasSource() = default;
};

// Makes the writer of a decode's rows once their layout is known (at the
// first row); null with a message when the layout cannot be written.
class RowWriterMaker {
 public:
  virtual RowWriter* make(const RowLayout& layout, std::string* error) = 0;

 protected:
  ~RowWriterMaker() = default;
};

struct DecodeOptions {
  bool alpha = false;    // 32-bit pad byte read as alpha
  bool partial = false;  // accept plain files whose image data is cut short
  bool countPastMap = true;  // count the pixels whose index is past the file's map (DecodeSummary)
  RowProgress* progress = nullptr;
};

// What a decode produced (for the tool's messages).
struct DecodeSummary {
  OutKind kind = OutKind::RGB;
  int32_t colorCount = 0;
  int32_t colorOrder = 1;
  int32_t rowsDelivered = 0;  // rows the module handed over (the rest, under --partial, are 0)
  // Pixels whose index is past the file's color map (they come out black), the first one's row and index.
  uint64_t pastMapPixels = 0;
  uint32_t pastMapRow = 0, pastMapIndex = 0;
};

// What the host judges of a Sun Raster header by itself, with the module's
// reading of the fields (the low 16 bits of each).
struct RasHeader {
  uint32_t width, height, depth, type, mapType, mapLength;
  int64_t rowBytes;  // padded; -1 for a depth with no row layout
  bool rle() const;
  // Where the image data starts: after an RGB map; the module reads no other
  // map, and takes the data from the end of the header.
  int64_t dataStart() const;
  uint64_t imageBytes() const { return rowBytes < 0 ? 0 : uint64_t(rowBytes) * height; }
  // The most bytes of a file the image can need: a run-length stream takes
  // at most two bytes for one (an escape byte is written as escape and 0),
  // and a little more for codes cut across rows. A host that reads a stream
  // keeps no byte past it.
  uint64_t fileBound() const {
    return uint64_t(dataStart()) + (rle() ? 2 * imageBytes() + 1024 : imageBytes());
  }
};
void parseRasHeader(const uint8_t* header, RasHeader* r);

// fltInfo then fltLoad; rows are converted and handed to the writer that
// writers makes.
bool decodeRas(RasSource& input, const DecodeOptions& options, RowWriterMaker& writers, DecodeSummary* summary,
               std::string* error);

struct EncodeOptions {
  int depth = 0;  // 0: the smallest depth that loses nothing
  bool rle = false;
  bool exact = false;  // refuse anything that would lose colors or alpha
  // An image of indices at the depth of its indices is written with its own
  // palette (every entry) and its indices as they are.
  bool ownPalette = false;
  RowProgress* progress = nullptr;
};

struct EncodeSummary {
  int depth = 0;
  int colorCount = 0;
  bool quantized = false;
  bool alphaDropped = false;
};

// fltSave of image into the kernel file name (which must be fresh or empty).
bool encodeRas(const Image& image, const EncodeOptions& options, const std::u16string& name,
               EncodeSummary* summary, std::string* error);

}  // namespace rasconv

#endif  // RASCONV_HOST_H
