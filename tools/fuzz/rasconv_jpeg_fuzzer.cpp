// rasconv's JPEG reader (libjpeg-turbo, with its memory and scan limits and
// the pixel limit) over the whole input, and its frame-header judge over the
// whole input and a prefix, with the checks of rasconv_pnm_fuzzer.
#include "tool_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return toolfuzz::readerCase(rasconv::formatByName("jpg"), data, size);
}
