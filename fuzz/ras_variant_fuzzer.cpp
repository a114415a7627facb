// Differential target: every loop that has a vector form (ras_scan.h, the
// very code the module inlines) against a plain loop that states what it
// must do, on the same input; then the whole encoder and expansion against
// the plain coders of fuzz_support.h. Each build compiles one form of each
// loop (docs/variants.md); run in the x86-64 build, the -m32 build and the
// sanitizer builds, this covers every form any build ships.
//
// Buffers are exact-size heap copies with fences after them, so a read past
// an input shows under ASan and a write past an output shows in the fence.
//
// Input: one byte pick (starts, offsets, rooms and values are drawn from it),
// then the bytes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "ras_core.h"
#include "ras_scan.h"

namespace {

constexpr size_t kFence = 32;
constexpr uint8_t kFenceByte = 0xEE;

// A buffer of n bytes followed by a fence.
struct Fenced {
  explicit Fenced(size_t n, uint8_t fill = 0xA5) : bytes(n, fill), size(n) {
    bytes.insert(bytes.end(), kFence, kFenceByte);
  }
  uint8_t* data() { return bytes.data(); }
  bool fenceWhole() const {
    for (size_t k = size; k < bytes.size(); ++k)
      if (bytes[k] != kFenceByte) return false;
    return true;
  }
  std::vector<uint8_t> bytes;
  size_t size;
};

// What a code start is: an escape byte, three equal bytes, or a final pair.
bool plainCodeStarts(const uint8_t* s, size_t i, size_t n) {
  if (s[i] == ras::kEscape) return true;
  if (i + 2 < n) return s[i + 1] == s[i] && s[i + 2] == s[i];
  return i + 2 == n && s[i + 1] == s[i];
}

void checkCopies(const uint8_t* s, size_t n, uint8_t pick) {
  {
    Fenced out(n);
    ras::copyBytes(out.data(), s, n);
    FUZZ_CHECK(n == 0 || memcmp(out.data(), s, n) == 0);
    FUZZ_CHECK(out.fenceWhole());
  }
  {
    const size_t m = n < 16 ? n : pick % 16;
    Fenced out(m);
    ras::copySmall(out.data(), s, m);
    FUZZ_CHECK(m == 0 || memcmp(out.data(), s, m) == 0);
    FUZZ_CHECK(out.fenceWhole());
  }
  {
    Fenced out(n, static_cast<uint8_t>(~pick));
    ras::fillBytes(out.data(), pick, n);
    for (size_t k = 0; k < n; ++k) FUZZ_CHECK(out.bytes[k] == pick);
    FUZZ_CHECK(out.fenceWhole());
  }
}

void checkScans(const uint8_t* s, size_t n, uint8_t pick) {
  if (n == 0) return;
  // allEqual and runStarts at up to 64 block positions, one of them at pick.
  const size_t step = 1 + pick % 7;
  for (size_t p = 0, tried = 0; p + 64 <= n && tried < 64; p += step, ++tried) {
    for (uint8_t v : {s[p], pick}) {
      bool equal = true;
      for (size_t k = 0; k < 64; ++k) equal &= s[p + k] == v;
      FUZZ_CHECK(ras::allEqual(s + p, _mm_set1_epi8(static_cast<char>(v))) == equal);
    }
    if (p >= 1) {
      uint64_t want = 0;
      for (size_t k = 0; k < 64; ++k) want |= static_cast<uint64_t>(s[p + k] != s[p + k - 1]) << k;
      const uint64_t have = ras::runStarts(s, p);
      FUZZ_CHECK(have == want);
      if (want != 0) {
        size_t lowest = 0;
        while (!(want >> lowest & 1)) ++lowest;
        FUZZ_CHECK_EQ(ras::lowestBit(have), lowest);
      }
    }
  }
  for (size_t shift = 0; shift < 64; shift += 1 + pick % 13) FUZZ_CHECK_EQ(ras::lowestBit(uint64_t{1} << shift), shift);

  // Every position's code start; the 16 starts of the vector test from
  // every position where 18 bytes can be read, and the bytes it hands back.
  for (size_t i = 0; i < n; ++i) FUZZ_CHECK(ras::codeStarts(s, i, n) == plainCodeStarts(s, i, n));
  for (size_t i = 0; i + 18 <= n; ++i) {
    uint32_t want = 0;
    for (size_t k = 0; k < 16; ++k) want |= static_cast<uint32_t>(plainCodeStarts(s, i + k, n)) << k;
    __m128i bytes;
    FUZZ_CHECK_EQ(ras::codeStartBits(s, i, bytes), want);
    uint8_t copied[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(copied), bytes);
    FUZZ_CHECK(memcmp(copied, s + i, 16) == 0);
  }
  const size_t starts[] = {0, pick % n, n / 2, n - 1, n};
  for (size_t i : starts) {
    for (uint8_t v : {i < n ? s[i] : pick, pick}) {
      size_t end = i;
      while (end < n && s[end] == v) ++end;
      FUZZ_CHECK_EQ(ras::firstDifferent(s, i, n, v), end);
    }
  }
}

void checkCodec(const uint8_t* s, size_t n, uint8_t pick) {
  const std::vector<uint8_t> want = rastest::rleEncode(s, n);
  const size_t worst = ras::encodedWorstCase(n);
  Fenced full(worst);
  size_t count = 12345;
  FUZZ_CHECK(ras::encodeRunLength(s, full.data(), &count, n, worst) == FLT_OK);
  FUZZ_CHECK_EQ(count, want.size());
  FUZZ_CHECK(count == 0 || memcmp(full.data(), want.data(), count) == 0);
  FUZZ_CHECK(full.fenceWhole());

  // Too little room: refused, a count of 0, the room all zeros, nothing past it.
  if (!want.empty()) {
    const size_t room = pick < 128 ? want.size() - 1 - pick % want.size() : pick * (want.size() - 1) / 255;
    Fenced small(room);
    size_t written = 12345;
    FUZZ_CHECK(ras::encodeRunLength(s, small.data(), &written, n, room) == FLT_ERR_NO_MEMORY);
    FUZZ_CHECK_EQ(written, 0);
    for (size_t k = 0; k < room; ++k) FUZZ_CHECK(small.bytes[k] == 0);
    FUZZ_CHECK(small.fenceWhole());
  }

  // The input read as a stream: the expansion in one span, into a room that
  // is the plain expansion's size or clipped below it.
  const std::vector<uint8_t> plain = rastest::rleDecode(s, n, ~size_t{0} >> 1);
  const size_t capacity = pick & 1 ? plain.size() : plain.size() * pick / 256;
  Fenced out(capacity);
  ras::RleExpander state;
  size_t produced = 0;
  ras::expandSpan(state, s, n, out.data(), capacity, produced);
  FUZZ_CHECK_EQ(produced, capacity);
  FUZZ_CHECK(produced == 0 || memcmp(out.data(), plain.data(), produced) == 0);
  FUZZ_CHECK(out.fenceWhole());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  const size_t n = in.left();
  // An exact-size copy, so a read past the bytes shows under ASan.
  uint8_t* bytes = new uint8_t[n ? n : 1];
  if (n) memcpy(bytes, in.rest(), n);
  checkCopies(bytes, n, pick);
  checkScans(bytes, n, pick);
  checkCodec(bytes, n, pick);
  delete[] bytes;
  return 0;
}
