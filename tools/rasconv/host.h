// rasconv's side of the module: probing, loading and saving Sun Raster files
// through fltInfo, fltLoad and fltSave with the stand-in kernel.
#ifndef RASCONV_HOST_H
#define RASCONV_HOST_H

#include <stdint.h>

#include <string>

#include "image.h"

namespace rasconv {

struct Format;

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

// Told of the rows as a conversion goes (for a progress line).
struct RowProgress {
  virtual ~RowProgress() = default;
  virtual void rows(int64_t done, int64_t total) = 0;
};

struct DecodeOptions {
  bool alpha = false;    // 32-bit pad byte read as alpha
  bool partial = false;  // accept plain files whose image data is cut short
  const Format* format = nullptr;  // the output format (formats.h)
  bool pnmByKind = false;  // PBM, PGM, PPM or PAM, whichever holds the image (format ignored)
  RowProgress* progress = nullptr;
  WriteOptions write;      // JPEG quality, TIFF compression, PNG level
};

// What a decode produced (for the tool's messages).
struct DecodeSummary {
  OutKind kind = OutKind::RGB;
  int32_t colorCount = 0;
  int32_t colorOrder = 1;
  int32_t rowsDelivered = 0;  // rows the module handed over (the rest, under --partial, are 0)
};

class Input;
// Makes a stream readable by the kernel's name for it: spooled into memory,
// no further than the image its header announces can need, and only its
// header when headerOnly (info). A stream that does not start as a Sun
// Raster file is spooled no further than its first bytes, for the module to
// refuse. Files are left as they are.
bool prepareRasInput(Input& input, bool headerOnly, std::string* error);

// fltInfo then fltLoad; rows are converted and streamed to fd.
bool decodeRas(Input& input, const DecodeOptions& options, int fd, DecodeSummary* summary, std::string* error);

struct EncodeOptions {
  int depth = 0;  // 0: the smallest depth that loses nothing
  bool rle = false;
  bool exact = false;  // refuse anything that would lose colors or alpha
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
