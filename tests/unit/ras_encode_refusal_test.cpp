// What a refused encode leaves behind: FLT_ERR_NO_MEMORY, a count of 0, every
// byte of the room it was given zero and nothing written past it, whichever
// part of the encoder ran out of room (a run in the block walk, the run codes
// stored by masks near the end of the room, a literal stretch, the last run),
// in one go or a piece at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "raster_builder.h"
#include "ras_core.h"
#include "ras_host.h"
#include "rle_reference.h"

namespace rastest {
namespace {

constexpr uint8_t kDirty = 0xA5;
constexpr uint8_t kFence = 0xEE;
constexpr size_t kFenceBytes = 32;

// Noise with few escape bytes and no three equal bytes in a row.
Bytes noise(size_t n) {
  Bytes out;
  uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const uint8_t v = static_cast<uint8_t>(x >> 16);
    if (v == 0x80 || (out.size() >= 2 && out[out.size() - 1] == v && out[out.size() - 2] == v)) continue;
    out.push_back(v);
  }
  return out;
}

// Runs of 1 to 300 bytes, each value differing from the last.
Bytes runs(size_t n) {
  Bytes out;
  for (size_t k = 0; out.size() < n; ++k) {
    const Bytes run = repeat(static_cast<uint8_t>(0x10 + k % 200), 1 + (k * 37) % 300);
    out.insert(out.end(), run.begin(), run.end());
  }
  out.resize(n);
  return out;
}

// A destination of room bytes, dirty, with a fence after it.
Bytes dirtyRoom(size_t room) {
  Bytes out(room + kFenceBytes, kDirty);
  std::fill(out.begin() + static_cast<long>(room), out.end(), kFence);
  return out;
}

// What a refusal must leave: a count of 0, the room all zeros, the fence whole.
void expectRefused(int32_t status, size_t count, const Bytes& out, size_t room) {
  EXPECT_EQ(status, FLT_ERR_NO_MEMORY);
  EXPECT_EQ(count, 0u);
  size_t nonzero = 0;
  for (size_t k = 0; k < room; ++k) nonzero += out[k] != 0;
  EXPECT_EQ(nonzero, 0u) << "bytes of the room left nonzero";
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(room), out.end()), repeat(kFence, kFenceBytes))
      << "wrote past the room";
}

TEST(RleEncodeRefusal, LeavesACountOfZeroAndAZeroRoom) {
  struct Case {
    const char* what;
    Bytes in;
  };
  const Case cases[] = {
      {"one long run", repeat(0x41, 5000)},
      {"runs of the block walk", runs(20000)},
      {"noise taken as literal stretches", noise(9000)},
      {"noise, then runs", concat({noise(3000), runs(6000)})},
      {"runs, then noise", concat({runs(6000), noise(3000)})},
      {"runs of the escape value", concat({repeat(0x80, 700), runs(900), repeat(0x80, 3)})},
      {"short input", bytesOf({0x41, 0x42, 0x80, 0x43, 0x43})},
  };
  for (const Case& c : cases) {
    const size_t need = rleEncode(c.in).size();
    ASSERT_GT(need, 4u) << c.what;
    // An exact-size copy of the input, so that a read past it shows under ASan.
    std::unique_ptr<uint8_t[]> source(new uint8_t[c.in.size()]);
    std::copy(c.in.begin(), c.in.end(), source.get());
    for (size_t room : {size_t{0}, size_t{1}, size_t{4}, need / 3, need / 2, need - 4, need - 1}) {
      SCOPED_TRACE(std::string(c.what) + ", room " + std::to_string(room) + " of " + std::to_string(need));
      Bytes out = dirtyRoom(room);
      size_t count = 12345;
      const int32_t status = ras::encodeRunLength(source.get(), out.data(), &count, c.in.size(), room);
      expectRefused(status, count, out, room);
    }
  }
}

// The same when the bytes come a piece at a time (the rows of a save): the
// piece or the end that runs out of room leaves the room zero, nothing counted.
TEST(RleEncodeRefusal, PiecesLeaveTheSameAsTheWhole) {
  const Bytes inputs[] = {runs(20000), noise(9000), concat({noise(3000), runs(6000)}),
                          concat({repeat(0x80, 700), runs(900)})};
  for (const Bytes& in : inputs) {
    const size_t need = rleEncode(in).size();
    for (size_t room : {size_t{0}, size_t{4}, need / 2, need - 1}) {
      for (size_t width : {size_t{7}, size_t{300}, size_t{4096}}) {
        SCOPED_TRACE("room " + std::to_string(room) + " of " + std::to_string(need) + ", pieces of " +
                     std::to_string(width));
        Bytes out = dirtyRoom(room);
        ras::RleEncoder coder;
        int32_t status = FLT_OK;
        for (size_t at = 0; at < in.size() && status == FLT_OK; at += width) {
          const size_t n = std::min(width, in.size() - at);
          std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
          std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n), piece.get());
          status = ras::encodeMore(coder, piece.get(), n, out.data(), room);
        }
        size_t count = 12345;
        if (status == FLT_OK) status = ras::encodeEnd(coder, out.data(), &count, room);
        else count = coder.written;
        EXPECT_EQ(coder.written, 0u);
        expectRefused(status, count, out, room);
      }
    }
  }
}

// No room at all: a null destination is never touched.
TEST(RleEncodeRefusal, NoRoomTouchesNoDestination) {
  const Bytes in = bytesOf({0x41, 0x41, 0x41, 0x42});
  size_t count = 12345;
  EXPECT_EQ(ras::encodeRunLength(in.data(), nullptr, &count, in.size(), 0), FLT_ERR_NO_MEMORY);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace rastest
