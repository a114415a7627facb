// Colour analysis and quantizing for encode (see palette.h).
#include "palette.h"

#include <dlfcn.h>
#include <libimagequant.h>
#include <stdlib.h>

#include "pixels.h"

namespace rasconv {

bool anyTranslucent(const Image& img) {
  const size_t w = size_t(img.width);
  uint8_t all = 255;
  for (int32_t r = 0; r < img.height; ++r) {
    const uint8_t* p = img.row(r);
    for (size_t i = 0; i < w; ++i) all &= p[4 * i + 3];
  }
  return all != 255;
}


void analyse(const Image& img, ColorTable* table, bool* grayLevels, Analysis* a) {
  const size_t n = size_t(img.width) * size_t(img.height);
  const uint8_t* p = img.pixels;
  if (img.indexRows) {
    // The colors of the palette entries the rows use, as the samples would give them.
    bool* used = a->usedIndex;
    usedIndices(img, used);
    const int entries = 1 << img.indexBits;
    if (img.channels == 1) for (int i = 0; i < 256; ++i) grayLevels[i] = false;
    for (int i = 0; i < entries; ++i) {
      if (!used[i]) continue;
      const RGBEntry& e = img.palette[size_t(i)];
      const uint8_t rgb[3] = {e.r, e.g, e.b};
      if (img.channels == 1) grayLevels[e.r] = true;
      else table->add(rgbKey(rgb));  // at most 256 entries: never full
    }
  }
  if (img.channels == 1) {
    if (!img.indexRows) {
      for (int i = 0; i < 256; ++i) grayLevels[i] = false;
      for (size_t i = 0; i < n; ++i) grayLevels[p[i]] = true;
    }
    int count = 0;
    for (int i = 0; i < 256; ++i) count += grayLevels[i];
    a->colors = count;
    a->bilevel = count - grayLevels[0] - grayLevels[255] == 0;
    return;
  }
  if (!img.indexRows) {
    const int c = img.channels;
    if (c == 4) a->hasAlpha = anyTranslucent(img);
    uint32_t last = 0xFFFFFFFFu;
    for (size_t i = 0; i < n;) {
      const uint32_t key = rgbKey(p + size_t(c) * i);
      if (key != last) {
        last = key;
        if (table->add(key) < 0) {
          a->tooMany = true;
          break;
        }
      }
      // Runs of one color are passed several pixels at a time.
      i += c == 3 ? 1 + repeatsOf3(p + 3 * i, n - i - 1) : 1;
    }
  }
  a->colors = table->count();
  bool bw = !a->tooMany;
  for (int i = 0; bw && i < table->count(); ++i) bw = table->key(i) == 0 || table->key(i) == 0xFFFFFFu;
  a->bilevel = bw;
}


namespace {

// libimagequant runs its loops on OpenMP threads, by default one per
// processor, which busy-wait for work; beyond two they gain little here and
// cost a great deal on a shared machine. OMP_NUM_THREADS, when set, decides.
void limitQuantizerThreads() {
  if (getenv("OMP_NUM_THREADS")) return;
  typedef void (*SetThreads)(int);
  SetThreads set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (set) set(2);
}

}  // namespace

bool quantize(const Image& img, int maxColors, Buffer* indices, std::vector<RGBEntry>* palette, std::string* error) {
  const size_t n = size_t(img.width) * size_t(img.height);
  Buffer rgba;
  if (!rgba.resize(4 * n) || !indices->resize(n)) {
    *error = "out of memory";
    return false;
  }
  // Opaque pixels: the file has no alpha at this depth.
  const uint8_t* p = img.pixels;
  uint8_t* q = rgba.data();
  const int c = img.channels;
  for (size_t i = 0; i < n; ++i, p += c, q += 4) {
    if (c == 1) {
      q[0] = q[1] = q[2] = p[0];
    } else {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
    q[3] = 255;
  }
  liq_attr* attr = liq_attr_create();
  if (!attr) {
    *error = "libimagequant: cannot start";
    return false;
  }
  liq_set_max_colors(attr, maxColors);
  // Speed 6 is within a tenth of the default's error at under half its time.
  liq_set_speed(attr, 6);
  limitQuantizerThreads();
  liq_image* li = liq_image_create_rgba(attr, rgba.data(), img.width, img.height, 0);
  liq_result* result = nullptr;
  liq_error rc = li ? liq_image_quantize(li, attr, &result) : LIQ_INVALID_POINTER;
  if (rc == LIQ_OK) {
    liq_set_dithering_level(result, 1.0f);
    rc = liq_write_remapped_image(result, li, indices->data(), n);
  }
  bool ok = rc == LIQ_OK;
  if (ok) {
    const liq_palette* pal = liq_get_palette(result);
    palette->clear();
    for (unsigned i = 0; i < pal->count; ++i) palette->push_back(RGBEntry{pal->entries[i].r, pal->entries[i].g, pal->entries[i].b});
  } else {
    *error = "libimagequant: quantization failed (error " + std::to_string(int(rc)) + ")";
  }
  if (result) liq_result_destroy(result);
  if (li) liq_image_destroy(li);
  liq_attr_destroy(attr);
  return ok;
}

}  // namespace rasconv
