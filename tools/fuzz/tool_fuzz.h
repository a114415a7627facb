// Shared pieces of rasconv's fuzz targets: one case of a format's reader and
// judge (rasconv_pnm_fuzzer, rasconv_png_fuzzer).
#ifndef RASCONV_TOOL_FUZZ_H
#define RASCONV_TOOL_FUZZ_H

#include <stdint.h>
#include <string.h>

#include <string>

#include "formats.h"
#include "fuzz_support.h"

namespace toolfuzz {

// Images of more than this many pixels are refused, so that a case stays quick.
constexpr uint64_t kFuzzMaxPixels = uint64_t(1) << 20;

// An image a reader handed back: within the pixel limit, of 1, 3 or 4
// channels, every byte there to be read (a sanitizer sees one that is not).
inline void checkImage(const rasconv::Image& image) {
  FUZZ_CHECK(uint64_t(image.width) * uint64_t(image.height) <= kFuzzMaxPixels);
  FUZZ_CHECK(image.channels == 1 || image.channels == 3 || image.channels == 4);
  if (image.indexRows) {
    // Rows of indices (a PBM, a palette PNG): every row byte is there, and the
    // samples made from them are the image's.
    FUZZ_CHECK(!image.pixels && image.channels != 4);
    FUZZ_CHECK(image.indexBits == 1 || image.indexBits == 2 || image.indexBits == 4 || image.indexBits == 8);
    FUZZ_CHECK(image.palette.size() == size_t(1) << image.indexBits);
    FUZZ_CHECK(image.indexStride == (size_t(image.width) * size_t(image.indexBits) + 7) / 8);
    uint32_t rowSum = 0;
    for (int32_t r = 0; r < image.height; ++r)
      for (size_t i = 0; i < image.indexStride; ++i) rowSum += image.indexRow(r)[i];
    FUZZ_CHECK(rowSum <= image.indexStride * size_t(image.height) * 255);
    rasconv::Image samples;
    std::string error;
    FUZZ_CHECK(rasconv::expandIndices(image, &samples, &error));
    FUZZ_CHECK(samples.width == image.width && samples.height == image.height && samples.channels == image.channels);
    checkImage(samples);
    return;
  }
  uint32_t sum = 0;
  const size_t n = size_t(image.width) * size_t(image.height) * size_t(image.channels);
  for (size_t i = 0; i < n; ++i) sum += image.pixels[i];
  FUZZ_CHECK(sum <= n * 255);
}

inline int readerCase(const rasconv::Format* format, const uint8_t* data, size_t size) {
  using rasconv::Judged;
  rasconv::setMaxPixels(kFuzzMaxPixels);
  FUZZ_CHECK(format && format->read && format->judge);
  rasconv::ImageShape whole;
  std::string error;
  const Judged judged = format->judge(data, size, true, &whole, &error);
  FUZZ_CHECK(judged != Judged::NeedMore);
  FUZZ_CHECK(judged == Judged::Ok || !error.empty());

  // A stream's first bytes: judged Ok only as the whole is, Bad only where the whole is.
  const size_t cut = size / 2;
  rasconv::ImageShape part;
  std::string partError;
  const Judged prefix = format->judge(data, cut, false, &part, &partError);
  if (prefix == Judged::Ok) {
    FUZZ_CHECK(judged == Judged::Ok);
    FUZZ_CHECK(part.width == whole.width && part.height == whole.height && part.minBytes == whole.minBytes);
  } else if (prefix == Judged::Bad) {
    FUZZ_CHECK(judged == Judged::Bad);
  }

  rasconv::Buffer file;
  FUZZ_CHECK(file.resize(size));
  if (size) memcpy(file.data(), data, size);
  rasconv::Image image;
  image.alphaNeeded = (size & 1) == 0;
  error.clear();
  const bool ok = format->read(std::move(file), &image, &error);
  if (!ok) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(judged == Judged::Ok);
  FUZZ_CHECK(uint64_t(image.width) == whole.width && uint64_t(image.height) == whole.height);
  FUZZ_CHECK(size >= whole.minBytes);
  FUZZ_CHECK(whole.maxBytes == 0 || size >= whole.minBytes);
  checkImage(image);
  return 0;
}

}  // namespace toolfuzz

#endif  // RASCONV_TOOL_FUZZ_H
