// rasconv's TIFF reader (libtiff, with its allocation limit and the pixel
// limit) over the whole input: a refusal says why; an image that is read
// has the size libtiff's directory gives, stays within the pixel limit and
// has every byte set (a sanitizer sees one that is not).
#include <string.h>

#include <string>

#include "formats.h"
#include "formats/tiff.h"
#include "fuzz_support.h"
#include "tool_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rasconv::setMaxPixels(toolfuzz::kFuzzMaxPixels);
  const rasconv::Format* tiff = rasconv::formatByName("tif");
  FUZZ_CHECK(tiff && tiff->read && tiff->sniff);
  if (!tiff->sniff(data, size)) return 0;
  uint64_t width = 0, height = 0;
  const bool sized = rasconv::tiffImageSize(data, size, &width, &height);
  rasconv::Buffer file;
  FUZZ_CHECK(file.resize(size));
  if (size) memcpy(file.data(), data, size);
  rasconv::Image image;
  std::string error;
  if (!tiff->read(std::move(file), &image, &error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(sized && uint64_t(image.width) == width && uint64_t(image.height) == height);
  FUZZ_CHECK(uint64_t(image.width) * uint64_t(image.height) <= toolfuzz::kFuzzMaxPixels);
  FUZZ_CHECK(image.channels == 1 || image.channels == 3 || image.channels == 4);
  uint32_t sum = 0;
  const size_t n = size_t(image.width) * size_t(image.height) * size_t(image.channels);
  for (size_t i = 0; i < n; ++i) sum += image.pixels[i];
  FUZZ_CHECK(sum <= n * 255);
  return 0;
}
