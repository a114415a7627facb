// What the TIFF format offers beyond its Format record.
#ifndef RASCONV_FORMATS_TIFF_H
#define RASCONV_FORMATS_TIFF_H

#include <stddef.h>
#include <stdint.h>

namespace rasconv {

// The first page's size from a whole TIFF file in memory (its directory may
// lie anywhere in the file, so a head is not enough); false when libtiff
// cannot read the directory.
bool tiffImageSize(const uint8_t* data, size_t size, uint64_t* width, uint64_t* height);

}  // namespace rasconv

#endif  // RASCONV_FORMATS_TIFF_H
