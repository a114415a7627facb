// The run-length cores: ras::expandSpan (span by span, with a held code) and
// ras::encodeRunLength, against tables, the tests' reference coder and decoder,
// and random and run-heavy inputs.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ras_core.h"
#include "ras_host.h"
#include "raster_builder.h"
#include "rle_reference.h"

namespace rastest {
namespace {

constexpr uint8_t kCanary = 0xC3;

struct Expanded {
  Bytes out;
  size_t taken = 0;
  bool canaryIntact = true;  // past the capacity
  bool restIntact = true;    // from 255 bytes past the output's end on: the most a call may write past it
};

// Runs expandSpan over the spans cut at the given points, into capacity bytes
// followed by a canary.
Expanded expandSpans(const Bytes& in, const std::vector<size_t>& cuts, size_t capacity) {
  Bytes buffer(capacity + 16, kCanary);
  ras::RleExpander state;
  size_t pos = 0;
  Expanded e;
  size_t from = 0;
  std::vector<size_t> ends(cuts);
  ends.push_back(in.size());
  for (size_t end : ends) {
    const size_t used = ras::expandSpan(state, in.data() + from, end - from, buffer.data(), capacity, pos);
    e.taken += used;
    if (used < end - from) break;  // output full: no further code
    from = end;
  }
  for (size_t k = capacity; k < buffer.size(); ++k) e.canaryIntact &= buffer[k] == kCanary;
  for (size_t k = pos + 255; k < capacity; ++k) e.restIntact &= buffer[k] == kCanary;
  e.out.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(pos));
  return e;
}

struct ExpandCase {
  const char* what;
  Bytes in, out;
};

std::vector<ExpandCase> expandCases() {
  return {
      {"literal, escaped 80, literal", bytesOf({0x41, 0x80, 0x00, 0x42}), bytesOf({0x41, 0x80, 0x42})},
      {"run of 3", bytesOf({0x80, 0x02, 0x41}), repeat(0x41, 3)},
      {"run of 256 zeros", bytesOf({0x80, 0xFF, 0x00}), repeat(0x00, 256)},
      {"run of two 80", bytesOf({0x80, 0x01, 0x80}), bytesOf({0x80, 0x80})},
      {"3x2 8-bit image as one run", bytesOf({0x80, 0x07, 0x11}), repeat(0x11, 8)},
      {"3x2 8-bit image as literals", bytesOf({1, 2, 3, 0, 4, 5, 6, 0}), bytesOf({1, 2, 3, 0, 4, 5, 6, 0})},
      {"codes back to back", bytesOf({0x80, 0x00, 0x80, 0x00, 0x80, 0x01, 0x42, 0x43, 0x80, 0x02, 0x80}),
       bytesOf({0x80, 0x80, 0x42, 0x42, 0x43, 0x80, 0x80, 0x80})},
      {"empty", {}, {}},
      {"cut after 80", bytesOf({0x41, 0x80}), bytesOf({0x41})},
      {"cut after 80 05", bytesOf({0x41, 0x80, 0x05}), bytesOf({0x41})},
  };
}

TEST(RleExpand, EveryTwoSpanSplit) {
  for (const ExpandCase& c : expandCases()) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
      const Expanded e = expandSpans(c.in, {cut}, c.out.size() + 4);
      EXPECT_EQ(e.out, c.out) << "have " << hex(e.out) << "\nwant " << hex(c.out);
      EXPECT_EQ(e.taken, c.in.size()) << "every stream byte is taken while there is room";
      EXPECT_TRUE(e.canaryIntact);
    }
  }
}

TEST(RleExpand, OneByteSpans) {
  for (const ExpandCase& c : expandCases()) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> cuts;
    for (size_t k = 1; k < c.in.size(); ++k) cuts.push_back(k);
    const Expanded e = expandSpans(c.in, cuts, c.out.size() + 4);
    EXPECT_EQ(e.out, c.out) << "have " << hex(e.out) << "\nwant " << hex(c.out);
    EXPECT_TRUE(e.canaryIntact);
  }
}

// Output stops at the capacity: a run is clipped, no further code is taken.
TEST(RleExpand, CapacityClipping) {
  struct Case {
    const char* what;
    Bytes in;
    size_t capacity;
    Bytes out;
    size_t taken;
  };
  const Case cases[] = {
      {"run of 256 into 10", bytesOf({0x80, 0xFF, 0x00}), 10, repeat(0, 10), 3},
      {"literals into 2", bytesOf({0x41, 0x42, 0x43}), 2, bytesOf({0x41, 0x42}), 2},
      {"run fills, next code untaken", bytesOf({0x80, 0x02, 0x41, 0x42}), 3, repeat(0x41, 3), 3},
      {"escaped 80 fills, next untaken", bytesOf({0x80, 0x00, 0x41}), 1, bytesOf({0x80}), 2},
      {"literal then run clipped", bytesOf({0x41, 0x80, 0x04, 0x42, 0x43}), 3, bytesOf({0x41, 0x42, 0x42}),
       4},
      {"capacity 0 takes nothing", bytesOf({0x41, 0x80, 0x02, 0x42}), 0, {}, 0},
      {"exact fit", bytesOf({0x41, 0x80, 0x01, 0x42}), 3, bytesOf({0x41, 0x42, 0x42}), 4},
  };
  for (const Case& c : cases) {
    // Whole, and cut at every point: the clipped output is the same.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
      const Expanded e = expandSpans(c.in, {cut}, c.capacity);
      EXPECT_EQ(e.out, c.out) << "have " << hex(e.out) << "\nwant " << hex(c.out);
      EXPECT_TRUE(e.canaryIntact) << "wrote past the capacity";
      if (cut == 0 || cut == c.in.size()) {
        EXPECT_EQ(e.taken, c.taken) << "stream bytes taken";
      }
    }
  }
}

// Output in windows: whenever the room is full the output starts again at 0
// in a fresh window, as the loader hands rows over; the windows put together
// are the whole expansion, for every window size and split of the input.
// A run cut by a window's end is finished at the start of the next.
Bytes expandInWindows(const Bytes& in, size_t span, size_t window, bool* canaryIntact) {
  Bytes buffer(window + 16, kCanary);
  Bytes whole;
  ras::RleExpander state;
  size_t pos = 0;
  size_t from = 0;
  *canaryIntact = true;
  for (;;) {
    const size_t take = std::min(span, in.size() - from);
    const size_t used = ras::expandSpan(state, in.data() + from, take, buffer.data(), window, pos);
    from += used;
    const bool full = pos == window;
    if (full || (from == in.size() && state.held != ras::RleExpander::Held::RunRest)) {
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(pos));
      for (size_t k = window; k < buffer.size(); ++k) *canaryIntact &= buffer[k] == kCanary;
      if (!full) break;
      std::fill(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(window), kCanary);
      pos = 0;
      // The rest of a cut run is written before any stream byte is taken.
      if (from == in.size() && state.held != ras::RleExpander::Held::RunRest) {
        if (state.held != ras::RleExpander::Held::Nothing) ADD_FAILURE() << "a code held past the end";
        break;
      }
    } else if (used < take) {
      ADD_FAILURE() << "bytes left untaken with room left";
      break;
    }
  }
  return whole;
}

TEST(RleExpand, WindowsGiveTheWholeExpansion) {
  std::mt19937 rng(31);
  std::vector<Bytes> streams;
  for (const ExpandCase& c : expandCases()) streams.push_back(c.in);
  for (int n = 0; n < 200; ++n) {
    Bytes s;
    const size_t length = rng() % 1200;
    while (s.size() < length) {
      switch (rng() % 4) {
        case 0:
          s.insert(s.end(), {0x80, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
          break;
        case 1:
          s.insert(s.end(), {0x80, 0x00});
          break;
        case 2:
          s.insert(s.end(), {0x80, 0xFF, 0x80});
          break;
        default:
          s.push_back(static_cast<uint8_t>(rng() % 0x80));
          break;
      }
    }
    s.resize(length);  // may cut the last code
    streams.push_back(s);
  }
  for (const Bytes& in : streams) {
    const Bytes want = rleDecode(in);
    for (size_t window : {size_t{1}, size_t{2}, size_t{3}, size_t{16}, size_t{255}, size_t{256}, size_t{257},
                          size_t{1000}, size_t{4096}}) {
      for (size_t span : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, in.size() + 1}) {
        bool canary = true;
        const Bytes have = expandInWindows(in, span, window, &canary);
        ASSERT_EQ(have, want) << "window " << window << ", spans of " << span << ", stream " << hex(in);
        ASSERT_TRUE(canary) << "wrote past a window of " << window;
      }
    }
  }
}

// ------------------------------------------------------------------ encoder

Bytes encode(const Bytes& in, size_t capacity, int32_t* status, bool* canaryIntact) {
  // An exact-size copy of the input, so that a read past it shows under ASan.
  std::unique_ptr<uint8_t[]> source(new uint8_t[in.empty() ? 1 : in.size()]);
  std::copy(in.begin(), in.end(), source.get());
  Bytes buffer(capacity + 16, kCanary);
  size_t count = 12345;
  *status =
      ras::encodeRunLength(in.empty() ? nullptr : source.get(), buffer.data(), &count, in.size(), capacity);
  *canaryIntact = true;
  for (size_t k = capacity; k < buffer.size(); ++k) *canaryIntact &= buffer[k] == kCanary;
  if (count > capacity) count = capacity;
  buffer.resize(count);
  return buffer;
}

Bytes encode(const Bytes& in) {
  int32_t status;
  bool canary;
  const Bytes out = encode(in, ras::encodedWorstCase(in.size()), &status, &canary);
  EXPECT_EQ(status, FLT_OK);
  EXPECT_TRUE(canary);
  return out;
}

TEST(RleEncode, Table) {
  struct Case {
    Bytes in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {bytesOf({0x41}), bytesOf({0x41})},
      {bytesOf({0x80}), bytesOf({0x80, 0x00})},
      {bytesOf({0x41, 0x41}), bytesOf({0x80, 0x01, 0x41})},
      {bytesOf({0x41, 0x41, 0x42}), bytesOf({0x41, 0x41, 0x42})},
      {bytesOf({0x41, 0x41, 0x42, 0x42}), bytesOf({0x41, 0x41, 0x80, 0x01, 0x42})},
      {bytesOf({0x41, 0x41, 0x41, 0x42}), bytesOf({0x80, 0x02, 0x41, 0x42})},
      {bytesOf({0x80, 0x80, 0x41}), bytesOf({0x80, 0x01, 0x80, 0x41})},
      {bytesOf({0x80, 0x80}), bytesOf({0x80, 0x01, 0x80})},
      {bytesOf({0x80, 0x80, 0x80}), bytesOf({0x80, 0x02, 0x80})},
      {bytesOf({0x80, 0x41}), bytesOf({0x80, 0x00, 0x41})},
      {bytesOf({0x41, 0x80}), bytesOf({0x41, 0x80, 0x00})},
      {bytesOf({0x80, 0x41, 0x41}), bytesOf({0x80, 0x00, 0x80, 0x01, 0x41})},
      {bytesOf({0x80, 0x41, 0x80, 0x41}), bytesOf({0x80, 0x00, 0x41, 0x80, 0x00, 0x41})},
      {repeat(0x41, 256), bytesOf({0x80, 0xFF, 0x41})},
      {repeat(0x41, 257), bytesOf({0x80, 0xFF, 0x41, 0x41})},
      {repeat(0x80, 257), bytesOf({0x80, 0xFF, 0x80, 0x80, 0x00})},
      {repeat(0x41, 258), bytesOf({0x80, 0xFF, 0x41, 0x80, 0x01, 0x41})},
      {concat({repeat(0x41, 300), bytesOf({0x42})}), bytesOf({0x80, 0xFF, 0x41, 0x80, 0x2B, 0x41, 0x42})},
      {repeat(0x41, 512), bytesOf({0x80, 0xFF, 0x41, 0x80, 0xFF, 0x41})},
      {repeat(0x41, 513), bytesOf({0x80, 0xFF, 0x41, 0x80, 0xFF, 0x41, 0x41})},
      {repeat(0x11, 8), bytesOf({0x80, 0x07, 0x11})},  // two rows of 4 bytes of 11
      {concat({repeat(0x41, 258), bytesOf({0x42})}), bytesOf({0x80, 0xFF, 0x41, 0x80, 0x01, 0x41, 0x42})},
      {bytesOf({0x41, 0x42, 0x42, 0x43}), bytesOf({0x41, 0x42, 0x42, 0x43})},
      {bytesOf({0x00, 0x00, 0x00}), bytesOf({0x80, 0x02, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + hex(c.in, 8));
    const Bytes have = encode(c.in);
    EXPECT_EQ(have, c.out) << "have " << hex(have) << "\nwant " << hex(c.out);
    EXPECT_EQ(rleEncode(c.in), c.out) << "the reference coder disagrees with the table";
  }
}

// Inputs for the property tests: random bytes of few or many values, runs of
// the lengths around the code limits, runs of 0x80, and runs that start at
// every offset of a 64-byte block (the encoder scans 64, 16 or 8 bytes at a
// time), and noise broken by runs (the encoder changes its scan there).
std::vector<Bytes> propertyInputs() {
  std::mt19937 rng(20240611);
  std::vector<Bytes> inputs;
  const size_t runLengths[] = {1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 254, 255, 256, 257, 258, 511, 512, 513};
  auto value = [&](int kind) -> uint8_t {
    switch (kind) {
      case 0:
        return static_cast<uint8_t>(rng());
      case 1:
        return static_cast<uint8_t>(0x7F + rng() % 3);  // 7F, 80, 81
      default:
        return static_cast<uint8_t>(rng() % 2 ? 0x80 : 0x41);
    }
  };
  for (int n = 0; n < 3000; ++n) {
    Bytes in;
    const size_t length = rng() % 601;
    const int kind = n % 3;
    if (n % 4 == 0) {
      while (in.size() < length) in.push_back(value(kind));
    } else {
      while (in.size() < length) {
        const size_t run =
            rng() % 3 == 0 ? runLengths[rng() % (sizeof runLengths / sizeof runLengths[0])] : 1 + rng() % 4;
        in.insert(in.end(), run, value(kind));
      }
      in.resize(length);
    }
    inputs.push_back(std::move(in));
  }
  // A run of each critical length after every offset 0..70 of varied bytes.
  for (size_t offset = 0; offset <= 70; ++offset) {
    for (size_t run : runLengths) {
      for (uint8_t v : {uint8_t{0x41}, uint8_t{0x80}}) {
        Bytes in;
        for (size_t k = 0; k < offset; ++k) in.push_back(static_cast<uint8_t>(0x10 + k));
        in.insert(in.end(), run, v);
        inputs.push_back(in);
        in.push_back(0x42);
        in.push_back(0x43);
        inputs.push_back(in);
      }
    }
  }
  // Noise and runs in turn, at random offsets.
  for (int n = 0; n < 40; ++n) {
    Bytes in;
    const size_t length = 500 + rng() % 4000;
    while (in.size() < length) {
      for (size_t k = rng() % 200; k > 0; --k) in.push_back(value(n % 3));
      in.insert(in.end(), 1 + rng() % 700, value(n % 3));
    }
    in.resize(length);
    inputs.push_back(std::move(in));
  }
  // Some long ones.
  for (int n = 0; n < 6; ++n) {
    Bytes in;
    while (in.size() < 100000) {
      const size_t run = n % 2 ? 1 + rng() % 600 : 1 + rng() % 3;
      in.insert(in.end(), run, value(n % 3));
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

TEST(RleEncode, RoundTripSizeAndReference) {
  for (const Bytes& in : propertyInputs()) {
    const Bytes out = encode(in);
    const Bytes back = rleDecode(out);
    ASSERT_EQ(back, in) << "expand(encode(x)) != x for x = " << hex(in) << "\nencoded " << hex(out);
    ASSERT_LE(out.size(), in.size() + (in.size() + 1) / 2) << "input " << hex(in);
    const Bytes reference = rleEncode(in);
    ASSERT_EQ(out, reference) << "input " << hex(in) << "\nhave " << hex(out) << "\nwant " << hex(reference);
    // The module's own expansion, in spans of 7, gives the input back too.
    std::vector<size_t> cuts;
    for (size_t k = 7; k < out.size(); k += 7) cuts.push_back(k);
    const Expanded e = expandSpans(out, cuts, in.size() + 600);
    ASSERT_EQ(e.out, in) << "expandSpan disagrees for input " << hex(in);
    ASSERT_TRUE(e.restIntact) << "wrote 255 or more bytes past the output for input " << hex(in);
  }
}

// Too small a destination: FLT_ERR_NO_MEMORY, nothing past the capacity.
TEST(RleEncode, NeverWritesPastTheCapacity) {
  std::mt19937 rng(7);
  for (const Bytes& in : propertyInputs()) {
    const size_t need = rleEncode(in).size();
    if (need == 0 || in.size() > 2000) continue;
    for (size_t capacity : {need - 1, need / 2, size_t{rng() % need}, size_t{0}}) {
      int32_t status;
      bool canary;
      const Bytes out = encode(in, capacity, &status, &canary);
      ASSERT_EQ(status, FLT_ERR_NO_MEMORY) << "capacity " << capacity << " of " << need << " for " << hex(in);
      ASSERT_TRUE(canary) << "wrote past capacity " << capacity << " for " << hex(in);
    }
    int32_t status;
    bool canary;
    const Bytes out = encode(in, need, &status, &canary);
    ASSERT_EQ(status, FLT_OK) << "exact capacity " << need << " refused for " << hex(in);
    ASSERT_TRUE(canary);
  }
}

}  // namespace
}  // namespace rastest
