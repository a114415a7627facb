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
// 3-byte pixels p0 p1 p2 -> p0 p1 p2 255 (red, green, blue to the 4-byte pixels of hosts that keep them so).
void widen3(const uint8_t* in, uint8_t* out, size_t pixels);
// How many of the (at most max) 3-byte pixels after p equal the one at p;
// reads no byte past the last of them.
size_t repeatsOf3(const uint8_t* p, size_t max);

// A row of 1-, 4- or 8-bit indices (most significant bits first) to one byte each.
void unpackIndices(const uint8_t* in, int bits, int32_t width, uint8_t* out);

// Rows of 1-, 2-, 4- or 8-bit indices (most significant bits first) turned
// into samples of 1, 3 or 4 bytes a pixel through a table: each input byte
// looks up the samples of all the pixels it holds at once (8 at 1 bit, 2 at 4).
class SampleTable {
 public:
  // entries[i * sampleBytes ...] are the samples of index i (1 << bits entries).
  void build(int bits, int sampleBytes, const uint8_t* entries);
  // width pixels of in to width * sampleBytes bytes of out (nothing past them).
  void expand(const uint8_t* in, int32_t width, uint8_t* out) const;
  int bits() const { return bits_; }

 private:
  int bits_ = 8;
  int sampleBytes_ = 1;
  int chunk_ = 1;  // bytes of out made from one byte of in
  uint8_t table_[256 * 32];
};

}  // namespace rasconv

#endif  // RASCONV_PIXELS_H
