// The tests' own run-length code, independent of the module's cores, for the
// unit and fault tests, the fuzzers and the wine host: the reference coder,
// which writes the module's codes byte for byte, so that a stream the module
// writes can be compared with it whole; the decoder; and a plainer stream
// maker for files to load. Header-only and plain C++ (it builds with mingw
// too), so that test programs that link no support sources can use it.
#ifndef RAS_TEST_RLE_REFERENCE_H
#define RAS_TEST_RLE_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace rastest {

// The reference coder, run by run. A run of value v and length L (a maximal
// stretch of equal bytes; the final run is the one that ends the input):
//   L = 1                                v, or 80 00 for v = 0x80
//   L = 2, v != 0x80, not the final run  v v
//   L = 2 otherwise, L = 3..256          80 L-1 v
//   L >= 257                             80 FF v for each 256 while more than 256
//                                        are left, then the rest m (1..256) as
//                                        v (80 00) for m = 1, 80 m-1 v else
// A rest of 2 is always a run code, wherever the run stands.
inline std::vector<uint8_t> rleEncode(const uint8_t* in, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n;) {
    const uint8_t v = in[i];
    size_t end = i + 1;
    while (end < n && in[end] == v) ++end;
    size_t rest = end - i;
    const bool final = end == n;
    i = end;
    if (rest == 2 && v != 0x80 && !final) {
      out.push_back(v);
      out.push_back(v);
      continue;
    }
    for (; rest >= 257; rest -= 256) out.insert(out.end(), {0x80, 0xFF, v});
    if (rest == 1) {
      out.push_back(v);
      if (v == 0x80) out.push_back(0x00);
    } else {
      out.insert(out.end(), {0x80, static_cast<uint8_t>(rest - 1), v});
    }
  }
  return out;
}

inline std::vector<uint8_t> rleEncode(const std::vector<uint8_t>& in) { return rleEncode(in.data(), in.size()); }

// A stream to load, made the plainest way: runs of 3..256 (and pairs of 0x80)
// as 80 n-1 v, a lone 0x80 as 80 00, other bytes as they are. It differs from
// the module's codes (a final pair stays two bytes), which a loader must take
// all the same.
inline std::vector<uint8_t> makeRleStream(const std::vector<uint8_t>& in) {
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

// The code expanded: literal b; 80 00 is 80; 80 n v is n+1 copies of v. A
// code cut off by the end of the stream is dropped; the output stops at
// capacity bytes, a run clipped there.
inline std::vector<uint8_t> rleDecode(const uint8_t* p, size_t n, size_t capacity = ~size_t{0}) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < n && out.size() < capacity) {
    if (p[i] != 0x80) {
      out.push_back(p[i++]);
    } else if (i + 1 < n && p[i + 1] == 0) {
      out.push_back(0x80);
      i += 2;
    } else if (i + 2 < n) {
      const size_t count = size_t{p[i + 1]} + 1, room = capacity - out.size();
      out.insert(out.end(), count < room ? count : room, p[i + 2]);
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
