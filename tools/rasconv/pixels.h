// Row conversions of the hot loops: whole rows at a time, with SSSE3 byte
// shuffles where the processor has them (checked once at run time).
#ifndef RASCONV_PIXELS_H
#define RASCONV_PIXELS_H

#include <stddef.h>
#include <stdint.h>

namespace rasconv {

// 3-byte pixels with the first and third bytes exchanged (red-green-blue <-> blue-green-red).
void swap3(const uint8_t* in, uint8_t* out, size_t pixels);
// 4-byte pixels p0 p1 p2 p3 -> p3 p2 p1 (pad, blue, green, red -> red, green, blue).
void drop4Reversed(const uint8_t* in, uint8_t* out, size_t pixels);
// 4-byte pixels p0 p1 p2 p3 -> p1 p2 p3 (pad, red, green, blue -> red, green, blue).
void drop4First(const uint8_t* in, uint8_t* out, size_t pixels);
// 4-byte pixels p0 p1 p2 p3 -> p2 p1 p0 (red, green, blue, alpha -> blue, green, red).
void drop4Last(const uint8_t* in, uint8_t* out, size_t pixels);
// 4-byte pixels reversed: p0 p1 p2 p3 -> p3 p2 p1 p0.
void reverse4(const uint8_t* in, uint8_t* out, size_t pixels);
// 4-byte pixels rotated: p0 p1 p2 p3 -> p1 p2 p3 p0.
void rotate4(const uint8_t* in, uint8_t* out, size_t pixels);
// 3-byte pixels r g b -> 255 b g r.
void expand3Reversed(const uint8_t* in, uint8_t* out, size_t pixels);
// A row of 1-, 4- or 8-bit indices (most significant bits first) to one byte each.
void unpackIndices(const uint8_t* in, int bits, int32_t width, uint8_t* out);

}  // namespace rasconv

#endif  // RASCONV_PIXELS_H
