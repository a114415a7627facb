// The bounds a reader applies before it allocates an image.
#ifndef RASCONV_LIMITS_H
#define RASCONV_LIMITS_H

#include <stdint.h>

#include <string>

namespace rasconv {

// The most pixels one image may have; 0 lifts the limit.
uint64_t& maxImagePixels();

// Refuses an image over the pixel limit or beyond 65535 x 65535, or one that
// a file of fileBytes (-1: not known) cannot hold because it needs minBytes.
bool checkImageFits(const char* what, uint64_t width, uint64_t height, uint64_t minBytes, int64_t fileBytes,
                    std::string* error);

}  // namespace rasconv

#endif  // RASCONV_LIMITS_H
