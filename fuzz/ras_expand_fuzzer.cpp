// The expansion core alone: ras::expandSpan fed the stream in spans of sizes
// drawn from the input, as the loader does with its read buffer, into a buffer
// of exactly the capacity. The output must match the plain expansion, clipped
// at the capacity, whatever the split; a span is only left unfinished when the
// buffer is full.
//
// Output in windows, as the loader takes it: when the window byte's high bits
// pick a window size, the output is written a window at a time, each started
// again at 0 once the last is full, until the capacity is reached; the windows
// put together must be the same expansion.
//
// Input: capacity (2 bytes), span count k and window (1 byte: k from the low
// 4 bits, the window from the high 4), k span sizes (1 byte each, each size
// 1 + the byte), then the stream.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "ras_core.h"

namespace {
constexpr size_t kWindows[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 16, 255, 256, 257, 1000};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t capacity = in.u16();
  const uint8_t shape = in.byte();
  const size_t spanCount = 1 + shape % 16;
  size_t spans[16];
  for (size_t k = 0; k < spanCount; ++k) spans[k] = 1 + size_t{in.byte()};
  const uint8_t* stream = in.rest();
  const size_t n = in.left();
  const size_t window =
      kWindows[shape >> 4] != 0 && kWindows[shape >> 4] < capacity ? kWindows[shape >> 4] : capacity;

  // An exact-size block per window, so that a write past it shows under ASan.
  uint8_t* out = new uint8_t[window ? window : 1];
  std::vector<uint8_t> whole;
  ras::RleExpander state;
  size_t produced = 0;  // in the window in hand
  size_t room = window;
  size_t pos = 0;
  auto endWindow = [&] {
    whole.insert(whole.end(), out, out + produced);
    produced = 0;
    room = (window < capacity - whole.size() ? window : capacity - whole.size());
  };
  for (size_t k = 0; room > 0; ++k) {
    const size_t left = n - pos;
    const size_t take = spans[k % spanCount] < left ? spans[k % spanCount] : left;
    const size_t before = produced;
    const size_t used = ras::expandSpan(state, stream + pos, take, out, room, produced);
    FUZZ_CHECK(used <= take);
    FUZZ_CHECK(produced >= before && produced <= room);
    // The rest of a run is held only when the output is full.
    FUZZ_CHECK(state.held != ras::RleExpander::Held::RunRest || produced == room);
    FUZZ_CHECK(used == take || produced == room);
    pos += used;
    if (produced == room) {
      endWindow();
    } else if (pos == n) {
      break;
    }
    if (pos == n && state.held != ras::RleExpander::Held::RunRest) break;
  }
  if (produced > 0) endWindow();
  const std::vector<uint8_t> want = rastest::rleDecode(stream, n, capacity);
  FUZZ_CHECK(whole.size() == want.size());
  FUZZ_CHECK(whole.empty() || memcmp(whole.data(), want.data(), whole.size()) == 0);
  delete[] out;
  return 0;
}
