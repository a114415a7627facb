// The Python extension's decoding side (tools/python/pillow_rows.cpp) on a
// file of any bytes: described from its header and map as Image.open does,
// then loaded as load() does into a row table shaped as the description
// says (each row a block of its own, exactly as long as a Pillow row, so
// that a sanitizer sees a byte written past one), and once more into packed
// rows. Both loads must agree with each other and with the description; the
// kernel must be left with every file closed and every block released.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "image_limits.h"
#include "kv_control.h"
#include "memory_file.h"
#include "pillow_rows.h"

// The pixel limit above which an image is not probed; the extension's is
// twice Pillow's MAX_IMAGE_PIXELS. Smaller here, so that the kernel's checked
// blocks stay quick to fill.
constexpr uint64_t kProbeLimit = uint64_t(1) << 22;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvcReset();
  kvcSetJournal(0);
  rasconv::setMaxPixels(0);  // the extension's setting: Pillow's limit applies before a load
  const bool alpha = (size & 1) != 0;
  const bool partial = size % 3 == 0;
  {
    rasconv::MemoryFile file;
    std::string error;
    FUZZ_CHECK(file.open("kfrasu-fuzz", &error) && file.append(data, size, &error));
    kfrasu::Described d;
    // Images over the limit are not probed (Python: twice Pillow's MAX_IMAGE_PIXELS).
    if (kfrasu::describeFile(file, alpha, kProbeLimit, &d, &error)) {
      const rasconv::RowLayout& l = d.layout;
      FUZZ_CHECK(d.probed == (uint64_t(d.info.width) * uint64_t(d.info.height) <= kProbeLimit));
      if (d.probed) {
        FUZZ_CHECK_EQ(l.width, d.info.width);
        FUZZ_CHECK_EQ(l.height, d.info.height);
        FUZZ_CHECK(l.width > 0 && l.height > 0);
      }
      if (d.probed && l.kind == rasconv::OutKind::Indexed)
        FUZZ_CHECK(l.palette.size() == size_t(1) << l.indexBits);
      // Large images cost time, not coverage.
      if (d.probed && uint64_t(l.width) * uint64_t(l.height) <= (uint64_t(1) << 18)) {
        const size_t rowBytes = size_t(l.width) * kfrasu::pillowPixelBytes(l.kind);
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
        std::vector<uint8_t*> rows;
        for (int32_t r = 0; r < l.height; ++r) {
          blocks.emplace_back(new uint8_t[rowBytes]);
          rows.push_back(blocks.back().get());
        }
        const int kind = kfrasu::kindNumber(l.kind);
        rasconv::DecodeSummary direct, packedSummary;
        std::string ignored, packed, packedError;
        const bool ok = kfrasu::decodeFile(file, alpha, partial, rows.data(), l.width, l.height, kind, nullptr,
                                           &direct, &error);
        const bool packedOk = kfrasu::decodeFile(file, alpha, partial, nullptr, l.width, l.height, kind, &packed,
                                                 &packedSummary, &packedError);
        FUZZ_CHECK_EQ(ok, packedOk);
        FUZZ_CHECK(ok || !error.empty());
        if (ok) {
          FUZZ_CHECK_EQ(direct.rowsDelivered, packedSummary.rowsDelivered);
          FUZZ_CHECK_EQ(packed.size(), rasconv::layoutRowBytes(l) * size_t(l.height));
          if (!partial) FUZZ_CHECK_EQ(direct.rowsDelivered, l.height);
          // The rows in Pillow's form are the packed rows, pixel for pixel
          // (worked out here byte by byte, the plain way).
          const size_t packedRow = rasconv::layoutRowBytes(l);
          for (int32_t r = 0; r < l.height; ++r) {
            const uint8_t* in = reinterpret_cast<const uint8_t*>(packed.data()) + packedRow * size_t(r);
            for (int32_t x = 0; x < l.width; ++x) {
              const uint8_t* got = rows[size_t(r)] + kfrasu::pillowPixelBytes(l.kind) * size_t(x);
              switch (l.kind) {
                case rasconv::OutKind::Bilevel:
                  FUZZ_CHECK_EQ(got[0], (in[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
                  break;
                case rasconv::OutKind::Indexed: {
                  const int bits = l.indexBits, perByte = 8 / bits;
                  FUZZ_CHECK_EQ(got[0], (in[x / perByte] >> (8 - bits * (x % perByte + 1))) & ((1 << bits) - 1));
                  break;
                }
                case rasconv::OutKind::Gray: FUZZ_CHECK_EQ(got[0], in[x]); break;
                case rasconv::OutKind::RGB:
                  for (int c = 0; c < 3; ++c) FUZZ_CHECK_EQ(got[c], in[3 * x + c]);
                  FUZZ_CHECK_EQ(got[3], 255);
                  break;
                case rasconv::OutKind::RGBA:
                  for (int c = 0; c < 4; ++c) FUZZ_CHECK_EQ(got[c], in[4 * x + c]);
                  break;
              }
            }
          }
        }
        // A description that no longer holds is refused, never written past.
        const bool wrong = kfrasu::decodeFile(file, alpha, partial, rows.data(), l.width, l.height,
                                              kind == 0 ? 1 : 0, nullptr, &direct, &ignored);
        FUZZ_CHECK(!wrong);
      }
    } else {
      FUZZ_CHECK(!error.empty());
    }
  }
  char report[4096];
  if (!kvcEndCheck(report, sizeof report)) {
    fprintf(stderr, "%s\n", report);
    FUZZ_CHECK(!"the kernel was left unclean");
  }
  return 0;
}
