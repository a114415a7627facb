// The limits every host applies before it allocates an image: one pixel
// limit for the whole process, and the fit check of a file against the image
// its header announces.
#ifndef RASCONV_IMAGE_LIMITS_H
#define RASCONV_IMAGE_LIMITS_H

#include <stdint.h>

#include <string>

namespace rasconv {

// The default limit on the pixels of one image (16384 x 16384).
constexpr uint64_t kDefaultMaxPixels = uint64_t(16384) * 16384;
// 0 lifts the limit.
void setMaxPixels(uint64_t pixels);
uint64_t maxPixels();

// Refuses an image over the pixel limit, or one that a file of fileBytes
// (-1: not known yet) cannot hold because the image needs at least minBytes
// of it. what names the format ("PNG", "PNM").
bool checkImageFits(const char* what, uint64_t width, uint64_t height, uint64_t minBytes, int64_t fileBytes,
                    std::string* error);

}  // namespace rasconv

#endif  // RASCONV_IMAGE_LIMITS_H
