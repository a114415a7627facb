// Colour analysis for encode: the colors of an image while they fit a
// palette, whether it has alpha, and the quantizer for when they do not fit.
#ifndef RASCONV_PALETTE_H
#define RASCONV_PALETTE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "image.h"

namespace rasconv {

inline uint32_t rgbKey(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Colors of an image, up to a limit: an open-addressed table of keys with
// their palette indices.
class ColorTable {
 public:
  static constexpr uint32_t kSlots = 1024;
  ColorTable() { clear(); }
  void clear() {
    for (auto& s : slots_) s = kEmpty;
    count_ = 0;
  }
  // Index of key, adding it when new; -1 when the table holds 256 already.
  int add(uint32_t key) {
    uint32_t i = hash(key);
    while (true) {
      if (slots_[i] == kEmpty) {
        if (count_ == 256) return -1;
        slots_[i] = key;
        index_[i] = uint8_t(count_);
        keys_[count_] = key;
        return count_++;
      }
      if (slots_[i] == key) return index_[i];
      i = (i + 1) & (kSlots - 1);
    }
  }
  int find(uint32_t key) const {
    uint32_t i = hash(key);
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return index_[i];
      i = (i + 1) & (kSlots - 1);
    }
    return -1;
  }
  int count() const { return count_; }
  uint32_t key(int i) const { return keys_[i]; }
  void setIndex(uint32_t key, int index) {
    uint32_t i = hash(key);
    while (slots_[i] != key) i = (i + 1) & (kSlots - 1);
    index_[i] = uint8_t(index);
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> 22; }
  uint32_t slots_[kSlots];
  uint8_t index_[kSlots];
  uint32_t keys_[256];
  int count_ = 0;
};

struct Analysis {
  bool hasAlpha = false;
  bool tooMany = false;  // more than 256 colors
  bool bilevel = false;  // black and white only
  int colors = 0;
  bool usedIndex[256] = {};  // images of indices: the indices the rows use
};

// Whether any pixel of a 4-channel image is not fully opaque.
bool anyTranslucent(const Image& img);

// One pass over the image: alpha, and the colors while there are at most 256.
// grayLevels (256 entries) says which levels a 1-channel image uses. An image
// of indices is looked at in its packed rows, with the same outcome.
void analyse(const Image& img, ColorTable* table, bool* grayLevels, Analysis* a);

// Quantizes the image to at most maxColors with libimagequant (opaque; the
// alpha is dropped): one index per pixel into indices, and the palette.
bool quantize(const Image& img, int maxColors, Buffer* indices, std::vector<RGBEntry>* palette, std::string* error);

}  // namespace rasconv

#endif  // RASCONV_PALETTE_H
