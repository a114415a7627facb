// The tests' own run-length coder and decoder, written the simplest way and
// independent of the module's cores. Header-only, so that test binaries that
// link no support sources can use it too.
#ifndef RAS_TEST_RLE_REFERENCE_H
#define RAS_TEST_RLE_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace rastest {

// Runs of 3..256 (and pairs of 0x80) as codes 80 n-1 v, a lone 0x80 as 80 00,
// other bytes as they are.
inline std::vector<uint8_t> rleEncodeSimply(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size();) {
    const uint8_t v = in[i];
    size_t j = i;
    while (j < in.size() && in[j] == v && j - i < 256) ++j;
    const size_t n = j - i;
    if (n >= 3 || (v == 0x80 && n == 2)) {
      out.insert(out.end(), {0x80, static_cast<uint8_t>(n - 1), v});
    } else {
      for (size_t k = 0; k < n; ++k) {
        out.push_back(v);
        if (v == 0x80) out.push_back(0);
      }
    }
    i = j;
  }
  return out;
}

// Literal b; 80 00 -> 80; 80 n v -> n+1 copies of v. A code cut off by the end
// is dropped.
inline std::vector<uint8_t> rleDecode(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < n) {
    if (p[i] != 0x80) {
      out.push_back(p[i++]);
    } else if (i + 1 < n && p[i + 1] == 0) {
      out.push_back(0x80);
      i += 2;
    } else if (i + 2 < n) {
      out.insert(out.end(), size_t{p[i + 1]} + 1, p[i + 2]);
      i += 3;
    } else {
      break;
    }
  }
  return out;
}

inline std::vector<uint8_t> rleDecode(const std::vector<uint8_t>& in) { return rleDecode(in.data(), in.size()); }

}  // namespace rastest

#endif  // RAS_TEST_RLE_REFERENCE_H
