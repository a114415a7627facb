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
  toolfuzz::checkImage(image);
  return 0;
}
