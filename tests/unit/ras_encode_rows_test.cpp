// Encoding a piece at a time (ras::encodeMore, ras::encodeEnd: the rows of a
// run-length save as they arrive) against the tests' reference coder, on
// random and hostile inputs cut into rows of every width: runs across rows,
// escape bytes everywhere, runs of 256, 257 and more, final pairs. The
// one-shot ras::encodeRunLength must give the same codes on the same inputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ras_core.h"
#include "ras_host.h"
#include "rle_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Random {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

Bytes oneShot(const Bytes& in) {
  Bytes out(ras::encodedWorstCase(in.size()) + 1);
  size_t count = 0;
  EXPECT_EQ(ras::encodeRunLength(in.data(), out.data(), &count, in.size(), out.size()), FLT_OK);
  out.resize(count);
  return out;
}

// The input fed in pieces of the given lengths (the rest as one last piece),
// each piece an exact-size copy so that a read past it shows under ASan. The
// destination has capacity bytes, dirty, and a canary after them.
struct Fed {
  Bytes out;               // the codes counted
  Bytes room;              // all capacity bytes of the destination
  size_t count = 0;        // encodeEnd's count, or the encoder's written count when a piece was refused
  size_t written = 0;      // the encoder's written count at the end
  int32_t status = 0;
  bool canaryIntact = true;
};
Fed feed(const Bytes& in, const std::vector<size_t>& pieces, size_t capacity) {
  Fed f;
  Bytes buffer(capacity + 16, 0xC5);
  ras::RleEncoder coder;
  size_t at = 0;
  f.status = FLT_OK;
  auto piece = [&](size_t n) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n),
              copy.get());
    at += n;
    if (f.status == FLT_OK) f.status = ras::encodeMore(coder, copy.get(), n, buffer.data(), capacity);
  };
  for (size_t n : pieces) {
    if (at + n > in.size()) break;
    piece(n);
  }
  piece(in.size() - at);
  size_t count = 7777;
  if (f.status == FLT_OK) {
    f.status = ras::encodeEnd(coder, buffer.data(), &count, capacity);
  } else {
    count = coder.written;
  }
  for (size_t k = capacity; k < buffer.size(); ++k) f.canaryIntact &= buffer[k] == 0xC5;
  f.count = count;
  f.written = coder.written;
  buffer.resize(capacity);
  f.room = buffer;
  buffer.resize(count < capacity ? count : capacity);
  f.out = buffer;
  return f;
}

std::vector<size_t> rows(size_t width, size_t total) {
  std::vector<size_t> out;
  for (size_t k = 0; width && k + width <= total; k += width) out.push_back(width);
  return out;
}

// Inputs that call for every kind of code, and their worst cases.
Bytes hostile(Random& r, size_t n) {
  Bytes b(n);
  const uint32_t kind = r.below(10);
  uint8_t a = static_cast<uint8_t>(r.next()), c = static_cast<uint8_t>(r.next());
  if (r.below(2)) a = 0x80;
  for (size_t k = 0; k < n;) {
    size_t run = 1;
    uint8_t v;
    switch (kind) {
      case 0: v = static_cast<uint8_t>(r.next()); break;                          // noise
      case 1: v = k % 2 ? static_cast<uint8_t>(0x41 + r.below(3)) : 0x80; break;  // escape every other byte
      case 2: v = r.below(4) ? a : c, run = 1 + r.below(4); break;                // short runs of two values
      case 3: v = static_cast<uint8_t>(r.below(3) + 0x7F), run = 1 + r.below(300); break;
      case 4: {  // runs of the lengths where codes split
        static const size_t kLengths[] = {1, 2, 3, 255, 256, 257, 258, 512, 513, 514, 769};
        v = r.below(3) ? static_cast<uint8_t>(r.next()) : 0x80;
        run = kLengths[r.below(11)];
        break;
      }
      case 5: v = a; run = n; break;  // one value throughout
      case 6: v = r.below(2) ? a : 0x80; break;
      case 7: v = static_cast<uint8_t>(r.below(2)), run = 1 + r.below(2); break;  // pairs and singles
      case 8: {  // 3-byte pixels of a few colours: long stretches without a code, now and then one
        static const uint8_t kPixels[3][3] = {{0x10, 0x20, 0x30}, {0x80, 0x41, 0x42}, {0x55, 0x55, 0x56}};
        const size_t pixel = k / 3 / 2000 % 3;
        v = kPixels[r.below(500) ? pixel : (pixel + 1) % 3][k % 3];
        break;
      }
      default: v = r.below(8) ? static_cast<uint8_t>(r.next()) : 0x80, run = r.below(5) ? 1 : 2 + r.below(40); break;
    }
    for (size_t m = 0; m < run && k < n; ++m) b[k++] = v;
  }
  return b;
}

TEST(RleEncodeRows, PiecesGiveTheReferenceCodes) {
  Random r{0x9E3779B97F4A7C15ull};
  for (int t = 0; t < 3000; ++t) {
    const size_t n = t < 40 ? static_cast<size_t>(t) : r.below(t % 50 == 0 ? 40000 : t % 10 == 0 ? 5000 : 700);
    const Bytes in = hostile(r, n);
    const Bytes want = rastest::rleEncode(in);
    ASSERT_EQ(rastest::rleDecode(want), in) << "the reference codes do not expand to the input";
    ASSERT_EQ(oneShot(in), want) << "input " << t << " of " << n << " bytes, coded whole";
    // Rows of odd and even widths, of 1 and 2 bytes, and random cuts with empty pieces.
    std::vector<std::vector<size_t>> cuts = {rows(1, n), rows(2, n), rows(3, n), rows(1 + r.below(9), n),
                                             rows(1 + r.below(300), n), {n}};
    std::vector<size_t> random;
    for (size_t at = 0; at < n;) {
      const size_t piece = r.below(4) == 0 ? 0 : 1 + r.below(64);
      random.push_back(piece);
      at += piece;
    }
    cuts.push_back(random);
    for (const auto& cut : cuts) {
      SCOPED_TRACE("input " + std::to_string(t) + " of " + std::to_string(n) + " bytes, first piece " +
                   std::to_string(cut.empty() ? 0 : cut[0]));
      const Fed f = feed(in, cut, ras::encodedWorstCase(n));
      ASSERT_EQ(f.status, FLT_OK);
      ASSERT_TRUE(f.canaryIntact);
      ASSERT_EQ(f.out, want);
    }
  }
}

// With less room than the codes need, pieces are refused as the one-shot
// encoder refuses a whole: no memory, a count of 0, the whole room zero, nothing past it.
TEST(RleEncodeRows, TooLittleRoomIsRefusedWithACountOfZeroAndTheRoomZero) {
  Random r{12345};
  for (int t = 0; t < 400; ++t) {
    const Bytes in = hostile(r, 1 + r.below(900));
    const Bytes want = rastest::rleEncode(in);
    for (size_t room : {want.size(), want.size() - 1, want.size() / 2, size_t{1}, size_t{0}}) {
      SCOPED_TRACE("input " + std::to_string(t) + ", room " + std::to_string(room) + " of " +
                   std::to_string(want.size()));
      const Fed f = feed(in, rows(1 + r.below(40), in.size()), room);
      EXPECT_TRUE(f.canaryIntact);
      if (room >= want.size()) {
        EXPECT_EQ(f.status, FLT_OK);
        EXPECT_EQ(f.out, want);
      } else {
        EXPECT_EQ(f.status, FLT_ERR_NO_MEMORY);
        EXPECT_EQ(f.count, 0u);
        EXPECT_EQ(f.written, 0u);
        EXPECT_EQ(f.room, Bytes(room, 0)) << "the room is not left zero";
      }
    }
  }
}

TEST(RleEncodeRows, RunsAcrossRowsAreCodedWhole) {
  struct Case {
    const char* what;
    Bytes in;
    size_t width;
    Bytes out;
  };
  const Bytes r257(257, 0x41), r514(514, 0x80);
  const Case cases[] = {
      {"2 rows of 4 x 11", Bytes(8, 0x11), 4, {0x80, 0x07, 0x11}},
      {"257 bytes in rows of 3", r257, 3, {0x80, 0xFF, 0x41, 0x41}},
      {"514 escape bytes in rows of 7", r514, 7, {0x80, 0xFF, 0x80, 0x80, 0xFF, 0x80, 0x80, 0x01, 0x80}},
      {"a final pair split by the row end", {0x42, 0x41, 0x41}, 2, {0x42, 0x80, 0x01, 0x41}},
      {"a pair split by the row end, not final", {0x41, 0x41, 0x42}, 1, {0x41, 0x41, 0x42}},
      {"escape, then a row of one other byte", {0x80, 0x41}, 1, {0x80, 0x00, 0x41}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fed f = feed(c.in, rows(c.width, c.in.size()), ras::encodedWorstCase(c.in.size()));
    EXPECT_EQ(f.status, FLT_OK);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(oneShot(c.in), c.out) << "coded whole";
  }
}

}  // namespace
