// The pixel limit and the fit check (see image_limits.h).
#include "image_limits.h"

namespace rasconv {

namespace {
// One value for the whole process, read by every check; it starts at 268435456 pixels.
uint64_t g_maxPixels = kDefaultMaxPixels;
}

void setMaxPixels(uint64_t pixels) { g_maxPixels = pixels; }
uint64_t maxPixels() { return g_maxPixels; }

// Writes error only when it returns false; the pixel limit is tested first, so an image that fails
// both tests is reported as too large.
bool checkImageFits(const char* what, uint64_t width, uint64_t height, uint64_t minBytes, int64_t fileBytes,
                    std::string* error) {
  // Two 32-bit factors cannot overflow the 64-bit product.
  const uint64_t pixels = width * height;  // both fit 32 bits in every format
  // The limit itself is allowed: by default 16384x16384 passes and 16384x16385 is refused.
  if (g_maxPixels != 0 && pixels > g_maxPixels) {
    *error = std::string(what) + ": the image is " + std::to_string(width) + "x" + std::to_string(height) + " (" +
             std::to_string(pixels) + " pixels), over the limit of " + std::to_string(g_maxPixels) +
             " pixels (--max-pixels N raises it, --max-pixels 0 lifts it)";
    return false;
  }
  // A negative size skips this test. minBytes is a lower bound, so passing does not prove the file
  // complete.
  if (fileBytes >= 0 && uint64_t(fileBytes) < minBytes) {
    *error = std::string(what) + ": truncated: an image of " + std::to_string(width) + "x" + std::to_string(height) +
             " needs at least " + std::to_string(minBytes) + " bytes, the file holds " + std::to_string(fileBytes);
    return false;
  }
  return true;
}

}  // namespace rasconv
