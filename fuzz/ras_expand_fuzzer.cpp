// The expansion core alone: ras::expandSpan fed the stream in spans of sizes
// drawn from the input, as the loader does with its read buffer, into a buffer
// of exactly the capacity. The output must match the plain expansion, clipped
// at the capacity, whatever the split; a span is only left unfinished when the
// buffer is full.
//
// Input: capacity (2 bytes), span count k (1 byte), k span sizes (1 byte each,
// each size 1 + the byte), then the stream.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "ras_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t capacity = in.u16();
  const size_t spanCount = 1 + in.byte() % 16;
  size_t spans[16];
  for (size_t k = 0; k < spanCount; ++k) spans[k] = 1 + size_t{in.byte()};
  const uint8_t* stream = in.rest();
  const size_t n = in.left();

  uint8_t* out = new uint8_t[capacity ? capacity : 1];
  ras::RleExpander state;
  size_t produced = 0;
  size_t pos = 0;
  for (size_t k = 0; pos < n && produced < capacity; ++k) {
    const size_t left = n - pos;
    const size_t take = spans[k % spanCount] < left ? spans[k % spanCount] : left;
    const size_t before = produced;
    const size_t used = ras::expandSpan(state, stream + pos, take, out, capacity, produced);
    FUZZ_CHECK(used <= take);
    FUZZ_CHECK(produced >= before && produced <= capacity);
    // The rest of a run is held only when the output is full.
    FUZZ_CHECK(state.held != ras::RleExpander::Held::RunRest || produced == capacity);
    if (used < take) {
      FUZZ_CHECK(produced == capacity);
      break;
    }
    pos += used;
  }
  const std::vector<uint8_t> want = fuzz::referenceExpand(stream, n, capacity);
  FUZZ_CHECK(produced == want.size());
  FUZZ_CHECK(produced == 0 || memcmp(out, want.data(), produced) == 0);
  delete[] out;
  return 0;
}
