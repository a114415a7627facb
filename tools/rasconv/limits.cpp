// The pixel limit of limits.h.
#include "limits.h"

namespace rasconv {

// The reference lets a caller read or assign the one limit that checkImageFits consults.
uint64_t& maxImagePixels() {
  static uint64_t limit = uint64_t(16384) * 16384;
  return limit;
}

bool checkImageFits(const char* what, uint64_t width, uint64_t height, uint64_t minBytes, int64_t fileBytes,
                    std::string* error) {
  // Comes before the pixel test, so the product there is at most 65535 * 65535 = 4294836225.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    *error = std::string(what) + ": size " + std::to_string(width) + "x" + std::to_string(height) +
             " is not 1 to 65535";
    return false;
  }
  const uint64_t limit = maxImagePixels();
  // An image of exactly the limit passes.
  if (limit && width * height > limit) {
    *error = std::string(what) + ": " + std::to_string(width) + "x" + std::to_string(height) +
             " is more pixels than the limit of " + std::to_string(limit);
    return false;
  }
  // A negative size skips this test, so the cast only sees real sizes.
  if (fileBytes >= 0 && uint64_t(fileBytes) < minBytes) {
    *error = std::string(what) + ": truncated (the image needs " + std::to_string(minBytes) + " bytes)";
    return false;
  }
  return true;
}

}  // namespace rasconv
