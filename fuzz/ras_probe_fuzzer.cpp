// fltInfo over an in-memory file made of the whole input. The record it fills
// is checked field by field against the header bytes; on a refusal it must be
// untouched, and the kernel must be left clean (the file stays the host's).
#include <stdint.h>
#include <string.h>

#include "fuzz_support.h"
#include "ras_core.h"

namespace {

constexpr KvChar kName[] = u"probe.ras";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvcReset();
  kvcSetJournal(0);
  kvcAddMemoryFile(kName, data, size);
  const KvFile file = kvOpenFile(kName, KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  FUZZ_CHECK(file != KV_INVALID_FILE);

  static FltFileInfo info;
  static FltFileInfo before;
  memset(&info, 0xA5, sizeof info);
  memcpy(&before, &info, sizeof info);
  FltInfoRequest request;
  memset(&request, 0x5A, sizeof request);
  request.file = file;
  request.fileInfo = &info;
  const int32_t status = fltInfo(&request);

  if (size < static_cast<size_t>(ras::kProbeSize)) {
    FUZZ_CHECK(status == FLT_ERR_READ);
  } else if (memcmp(data, "\x59\xA6\x6A\x95", 4) != 0) {
    FUZZ_CHECK(status == FLT_ERR_FORMAT);
  } else {
    FUZZ_CHECK(status == FLT_OK);
  }
  if (status != FLT_OK) {
    FUZZ_CHECK(memcmp(&info, &before, sizeof info) == 0);
  } else {
    const uint32_t w = ras::field16(data, 4), h = ras::field16(data, 8), d = ras::field16(data, 12),
                   t = ras::field16(data, 20);
    FUZZ_CHECK(info.width == static_cast<int32_t>(w));
    FUZZ_CHECK(info.height == static_cast<int32_t>(h));
    FUZZ_CHECK(info.bitsPerPixel == static_cast<int32_t>(d));
    FUZZ_CHECK(info.format == (t == 2 ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS));
    const uint64_t size64 = 4 * ((uint64_t{d} * w + 31) / 32) * h;
    FUZZ_CHECK(info.imageSizeLow == static_cast<uint32_t>(size64));
    FUZZ_CHECK(info.imageSizeHigh == static_cast<uint32_t>(size64 >> 32));
    FUZZ_CHECK(info.bppOver8 == (d > 8 ? 1 : 0));
    const KvChar* name = t == 2 ? u"Run Length" : t == 4 ? u"Embedded TIFF" : t == 5 ? u"Embedded IFF" : u"None";
    size_t n = 0;
    while (name[n]) ++n;
    FUZZ_CHECK(memcmp(info.compression, name, (n + 1) * sizeof(KvChar)) == 0);
    // Every other byte of the record is the host's and stays as it was.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&info);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&before);
    struct Span {
      size_t offset, length;
    } written[] = {{offsetof(FltFileInfo, format), 4},
                   {offsetof(FltFileInfo, width), 12},
                   {offsetof(FltFileInfo, imageSizeLow), 8},
                   {offsetof(FltFileInfo, compression), (n + 1) * sizeof(KvChar)},
                   {offsetof(FltFileInfo, bppOver8), 4}};
    for (size_t k = 0; k < sizeof info; ++k) {
      bool inField = false;
      for (const Span& s : written) inField = inField || (k >= s.offset && k < s.offset + s.length);
      if (!inField) FUZZ_CHECK(a[k] == b[k]);
    }
  }
  // The probe never closes the host's file.
  FUZZ_CHECK(kvCloseFile(file) == 0);
  fuzz::requireEndCheck();
  return 0;
}
