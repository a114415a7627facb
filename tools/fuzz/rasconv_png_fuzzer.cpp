// rasconv's PNG reader (chunk walk, CRCs, limits, then libspng) over the
// whole input, and its header judge over the whole input and a prefix, with
// the checks of rasconv_pnm_fuzzer. Inputs of odd size have their chunk CRCs
// made right first, so that mutations reach libspng and are not all stopped
// at the CRC check.
#include <zlib.h>

#include <vector>

#include "tool_fuzz.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void fixCrcs(std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint64_t length = be32(&png[at]);
    if (length + 12 > png.size() - at) break;
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), &png[at + 4], uInt(length + 4)));
    uint8_t* p = &png[at + 8 + size_t(length)];
    p[0] = uint8_t(crc >> 24);
    p[1] = uint8_t(crc >> 16);
    p[2] = uint8_t(crc >> 8);
    p[3] = uint8_t(crc);
    at += size_t(length) + 12;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const rasconv::Format* png = rasconv::formatByName("png");
  if ((size & 1) == 0) return toolfuzz::readerCase(png, data, size);
  std::vector<uint8_t> fixed(data, data + size);
  fixCrcs(fixed);
  return toolfuzz::readerCase(png, fixed.data(), fixed.size());
}
