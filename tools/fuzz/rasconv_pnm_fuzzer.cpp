// rasconv's PNM and PAM reader over the whole input, and its header judge
// over the whole input and over a prefix (as a stream is judged before it is
// read). A judge that says Ok must agree with the reader: the same size, and
// a file no smaller than the least the image needs; a prefix must never be
// judged otherwise than the whole. Every pixel of a decoded image is read.
#include "tool_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return toolfuzz::readerCase(rasconv::formatByName("pbm"), data, size);
}
