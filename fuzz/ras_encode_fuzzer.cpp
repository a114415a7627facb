// The encoder: ras::encodeRunLength over the input bytes. With room for the
// worst case it must succeed, give exactly the documented codes, stay within
// n + ceil(n/2), and expand back to the input and nothing more. With less room
// than the encoding needs it must refuse, write nothing past the room it was
// given, and leave a count of 0 and the room all zeros.
//
// Input: one byte choosing the small capacity, then the bytes to encode.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "ras_core.h"

namespace {

constexpr size_t kFence = 32;
constexpr uint8_t kFenceByte = 0xEE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  const size_t n = in.left();
  // An exact-size copy of the source, so a read past it shows under ASan.
  std::vector<uint8_t> source(in.rest(), in.rest() + n);
  const uint8_t* src = n ? source.data() : nullptr;

  const size_t worst = ras::encodedWorstCase(n);
  FUZZ_CHECK(worst == n + (n + 1) / 2);
  uint8_t* full = new uint8_t[worst ? worst : 1];
  size_t count = 12345;
  FUZZ_CHECK(ras::encodeRunLength(src, full, &count, n, worst) == FLT_OK);
  FUZZ_CHECK(count <= worst);
  const std::vector<uint8_t> want = rastest::rleEncode(src, n);
  FUZZ_CHECK(count == want.size());
  FUZZ_CHECK(count == 0 || memcmp(full, want.data(), count) == 0);
  // Expansion with room to spare gives back the input and nothing more.
  const std::vector<uint8_t> back = rastest::rleDecode(full, count, n + 16);
  FUZZ_CHECK(back.size() == n);
  FUZZ_CHECK(n == 0 || memcmp(back.data(), src, n) == 0);
  // The module's own expansion agrees.
  std::vector<uint8_t> core(n + 1);
  ras::RleExpander state;
  size_t produced = 0;
  ras::expandSpan(state, full, count, core.data(), core.size(), produced);
  FUZZ_CHECK(produced == n);
  FUZZ_CHECK(n == 0 || memcmp(core.data(), src, n) == 0);

  // A smaller room: just below the need, or anywhere below it.
  size_t room = 0;
  if (count > 0) room = pick < 128 ? (count - 1 - (pick % 16 < count ? pick % 16 : 0)) : (pick * count / 256);
  if (pick == 255) room = count;  // exactly enough
  std::vector<uint8_t> small(room + kFence, kFenceByte);
  size_t written = 99999;
  const int32_t status = ras::encodeRunLength(src, small.data(), &written, n, room);
  FUZZ_CHECK(status == (room >= count ? FLT_OK : FLT_ERR_NO_MEMORY));
  FUZZ_CHECK(written <= room);
  if (status == FLT_OK) {
    FUZZ_CHECK(written == count);
    FUZZ_CHECK(written == 0 || memcmp(small.data(), full, written) == 0);
  } else {
    FUZZ_CHECK(written == 0);
    for (size_t k = 0; k < room; ++k) FUZZ_CHECK(small[k] == 0);
  }
  for (size_t k = room; k < room + kFence; ++k) FUZZ_CHECK(small[k] == kFenceByte);
  delete[] full;
  return 0;
}
