// The PNG writer's coder: the vector filters against the plain loop, the
// deflate pieces inflated by zlib, and whole image data streams read back by
// zlib and libspng, the same bytes whatever the thread count.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "deflate.h"
#include "png_stream.h"

namespace rasconv {
namespace {

using Bytes = std::vector<uint8_t>;

// Inflates a raw deflate stream or a zlib stream; false when zlib refuses it
// or it does not end where the bytes do.
bool inflateAll(const Bytes& in, bool raw, Bytes* out) {
  z_stream z = {};
  if (inflateInit2(&z, raw ? -15 : 15) != Z_OK) return false;
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = uInt(in.size());
  out->clear();
  uint8_t buf[1 << 16];
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

// Bytes like filtered rows of several kinds: noise, a small alphabet, runs,
// rows repeated at a distance, and a mix.
Bytes makeData(int kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: d[i] = uint8_t(rng()); break;
      case 1: d[i] = uint8_t(rng() % 5); break;
      case 2: d[i] = i && rng() % 64 ? d[i - 1] : uint8_t(rng()); break;
      case 3: d[i] = i >= 301 && rng() % 100 ? d[i - 301] : uint8_t(rng() % 16); break;
      default: d[i] = (i / 4096) % 2 ? uint8_t(rng()) : i >= 3 && rng() % 8 ? d[i - 3] : uint8_t(rng() % 3);
    }
  }
  return d;
}

// Pieces of data cut at the given sizes, each primed with up to 32 KiB before
// it, joined and closed as deflatePiece's callers do.
Bytes joinPieces(const Bytes& data, const std::vector<size_t>& cuts, int effort) {
  Bytes stream;
  size_t at = 0;
  for (size_t k = 0; at < data.size() || k == 0; ++k) {
    const size_t size = std::min(cuts[k % cuts.size()], data.size() - at);
    const size_t history = std::min<size_t>(at, 32768);
    Bytes piece;
    deflatePiece(data.data() + at, size, history, effort, &piece);
    EXPECT_LE(piece.size(), deflatePieceBound(size));
    stream.insert(stream.end(), piece.begin(), piece.end());
    at += size;
    if (size == 0) break;
  }
  stream.insert(stream.end(), kDeflateEnd, kDeflateEnd + 2);
  return stream;
}

TEST(PngFilter, VectorLoopsMatchThePlainLoop) {
  std::mt19937 rng(7);
  for (const FilterRowVariant& v : filterRowVariants()) {
    if (!v.usable) continue;
    for (size_t bpp : {1, 2, 3, 4, 6, 8})
      for (size_t n : {0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1001}) {
        Bytes cur(n), prev(n), want(n), got(n);
        for (auto& b : cur) b = uint8_t(rng());
        for (auto& b : prev) b = uint8_t(rng());
        for (int f = kFilterNone; f <= kFilterPaeth; ++f) {
          filterRowPlain(PngFilter(f), cur.data(), prev.data(), n, bpp, want.data());
          v.fn(PngFilter(f), cur.data(), prev.data(), n, bpp, got.data());
          ASSERT_EQ(want, got) << v.name << " filter " << f << " bpp " << bpp << " n " << n;
        }
      }
  }
}

// Each filter inverted as a reader does gives the row back.
TEST(PngFilter, PlainLoopInvertsAsReadersDo) {
  std::mt19937 rng(9);
  const size_t n = 97, bpp = 3;
  Bytes cur(n), prev(n), out(n), back(n);
  for (auto& b : cur) b = uint8_t(rng());
  for (auto& b : prev) b = uint8_t(rng());
  for (int f = kFilterNone; f <= kFilterPaeth; ++f) {
    filterRowPlain(PngFilter(f), cur.data(), prev.data(), n, bpp, out.data());
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? back[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      int pred = 0;
      if (f == kFilterSub) pred = a;
      if (f == kFilterUp) pred = b;
      if (f == kFilterAverage) pred = (a + b) / 2;
      if (f == kFilterPaeth) {
        const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      back[i] = uint8_t(out[i] + pred);
    }
    EXPECT_EQ(cur, back) << "filter " << f;
  }
}

TEST(Deflate, PiecesJoinIntoOneStreamAtEveryEffort) {
  const std::vector<std::vector<size_t>> cutsOf = {{1 << 20}, {1, 3000}, {7, 1000, 3}, {32768}, {40000, 5}, {65535, 65536}};
  for (int kind = 0; kind < 5; ++kind)
    for (int effort = kDeflateEffortMin; effort <= kDeflateEffortMax; ++effort)
      for (size_t c = 0; c < cutsOf.size(); ++c) {
        const Bytes data = makeData(kind, 70000 + size_t(kind) * 1000, uint32_t(kind * 31 + effort));
        Bytes got;
        ASSERT_TRUE(inflateAll(joinPieces(data, cutsOf[c], effort), true, &got))
            << "kind " << kind << " effort " << effort << " cuts " << c;
        ASSERT_EQ(data, got) << "kind " << kind << " effort " << effort << " cuts " << c;
      }
}

TEST(Deflate, EmptyAndTinyPieces) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 258, 259}) {
    const Bytes data = makeData(2, n, uint32_t(n));
    Bytes got;
    ASSERT_TRUE(inflateAll(joinPieces(data, {n ? n : 1}, 2), true, &got)) << n;
    EXPECT_EQ(data, got) << n;
  }
}

// Long runs, rows repeated exactly and noise: matches and stored blocks pay.
TEST(Deflate, SizesFollowTheData) {
  Bytes runs(200000, 7), noise = makeData(0, 200000, 5), rows = makeData(3, 200000, 6);
  auto size = [](const Bytes& d, int effort) { return joinPieces(d, {1 << 20}, effort).size(); };
  EXPECT_LT(size(runs, 1), 2000u);
  EXPECT_LE(size(noise, 2), noise.size() + noise.size() / 1000 + 64);  // stored, not coded larger
  EXPECT_LT(size(rows, 4), size(rows, 1));
  EXPECT_EQ(size(noise, 0), noise.size() + 5 * (noise.size() / 65535 + 1) + 5 + 2);
}

struct Shape {
  const char* name;
  uint8_t colorType;  // PNG's
  uint8_t depth;
  size_t bpp;  // bytes of a pixel for the filters
  size_t width, height;
  PngFilterChoice choice;
  PngFilter filter;
};

size_t rowBytesOf(const Shape& s) {
  const size_t samples = s.colorType == 2 ? 3 : s.colorType == 6 ? 4 : 1;
  return (s.width * samples * s.depth + 7) / 8;
}

// A PNG file around the stream's IDAT chunks, made with threads.
Bytes writePng(const Shape& s, const std::vector<Bytes>& rows, int threads, size_t pieceBytes, int effort,
               Bytes* filtered) {
  Bytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&file](const char* type, const Bytes& data) {
    const uint32_t n = uint32_t(data.size());
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    file.insert(file.end(), len, len + 4);
    const size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    const uint32_t crc = uint32_t(crc32(0, file.data() + start, uInt(file.size() - start)));
    const uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    file.insert(file.end(), c, c + 4);
  };
  const uint32_t w = uint32_t(s.width), h = uint32_t(s.height);
  chunk("IHDR", {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24), uint8_t(h >> 16),
                 uint8_t(h >> 8), uint8_t(h), s.depth, s.colorType, 0, 0, 0});
  if (s.colorType == 3) {
    Bytes plte;
    for (int i = 0; i < (1 << s.depth); ++i) plte.insert(plte.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    chunk("PLTE", plte);
  }
  PngStreamConfig c;
  c.rowBytes = rowBytesOf(s);
  c.bpp = s.bpp;
  c.choice = s.choice;
  c.filter = s.filter;
  c.threads = threads;
  c.pieceBytes = pieceBytes;
  c.effort = effort;
  Bytes idat;
  PngStream stream(c, [&idat](const uint8_t* p, size_t n) {
    idat.insert(idat.end(), p, p + n);
    return true;
  });
  EXPECT_TRUE(stream.init());
  for (const Bytes& r : rows) {
    memcpy(stream.rowSpace(), r.data(), r.size());
    EXPECT_TRUE(stream.commitRow());
  }
  EXPECT_TRUE(stream.finish());
  file.insert(file.end(), idat.begin(), idat.end());
  chunk("IEND", {});
  // The zlib stream joined from the IDAT chunks, inflated by zlib.
  Bytes z;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t n = uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    if (memcmp(&file[at + 4], "IDAT", 4) == 0) z.insert(z.end(), &file[at + 8], &file[at + 8] + n);
    at += 12 + n;
  }
  EXPECT_TRUE(inflateAll(z, false, filtered)) << s.name;
  return file;
}

// A sample image: a drawing with some noise, so that every filter has work.
std::vector<Bytes> makeRows(const Shape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t n = rowBytesOf(s);
  std::vector<Bytes> rows(s.height, Bytes(n));
  for (size_t y = 0; y < s.height; ++y)
    for (size_t x = 0; x < n; ++x)
      rows[y][x] = rng() % 4 == 0 ? uint8_t(rng()) : uint8_t((x / 7 + y / 5) * 13 + (y ? rows[y - 1][x] / 8 : 0));
  // Bits past the width of rows under 8 bits are zero, as the writer is given them.
  const size_t bits = s.width * (s.colorType == 2 ? 3 : s.colorType == 6 ? 4 : 1) * s.depth;
  if (bits % 8)
    for (Bytes& r : rows) r[n - 1] &= uint8_t(0xFF << (8 - bits % 8));
  return rows;
}

TEST(PngStreamShapes, ReadBackAndSameBytesForAnyThreads) {
  const Shape shapes[] = {
      {"1-bit 1x1", 0, 1, 1, 1, 1, PngFilterChoice::None, kFilterNone},
      {"1-bit odd", 0, 1, 1, 77, 31, PngFilterChoice::None, kFilterNone},
      {"4-bit palette odd", 3, 4, 1, 33, 20, PngFilterChoice::None, kFilterNone},
      {"8-bit palette", 3, 8, 1, 64, 40, PngFilterChoice::None, kFilterNone},
      {"gray 1 row", 0, 8, 1, 301, 1, PngFilterChoice::Sampled, kFilterNone},
      {"gray 1 column", 0, 8, 1, 1, 300, PngFilterChoice::Sampled, kFilterNone},
      {"gray sampled", 0, 8, 1, 129, 70, PngFilterChoice::Sampled, kFilterNone},
      {"RGB 1 column", 2, 8, 3, 1, 90, PngFilterChoice::Sampled, kFilterNone},
      {"RGB sampled odd", 2, 8, 3, 97, 61, PngFilterChoice::Sampled, kFilterNone},
      {"RGB sub", 2, 8, 3, 50, 30, PngFilterChoice::Fixed, kFilterSub},
      {"RGB up", 2, 8, 3, 50, 30, PngFilterChoice::Fixed, kFilterUp},
      {"RGB average", 2, 8, 3, 50, 30, PngFilterChoice::Fixed, kFilterAverage},
      {"RGB paeth", 2, 8, 3, 50, 30, PngFilterChoice::Fixed, kFilterPaeth},
      {"RGBA paeth", 6, 8, 4, 45, 33, PngFilterChoice::Fixed, kFilterPaeth},
      {"RGBA sampled", 6, 8, 4, 45, 33, PngFilterChoice::Sampled, kFilterNone},
  };
  // Pieces of 1000 bytes: most shapes span several, some end just past a boundary.
  for (const Shape& s : shapes) {
    const std::vector<Bytes> rows = makeRows(s, uint32_t(s.width * 131 + s.height));
    for (size_t pieceBytes : {size_t(1000), (rowBytesOf(s) + 1) * s.height - 1, size_t(1) << 20}) {
      Bytes first, filtered;
      for (int threads : {1, 2, 3, 8, 16}) {
        const Bytes png = writePng(s, rows, threads, pieceBytes, 2, &filtered);
        if (threads == 1) {
          first = png;
          // The filtered rows are the rows filtered as their filter bytes say.
          ASSERT_EQ(filtered.size(), (rowBytesOf(s) + 1) * s.height) << s.name;
          const size_t n = rowBytesOf(s);
          Bytes prev(n, 0), want(n);
          for (size_t y = 0; y < s.height; ++y) {
            const uint8_t f = filtered[y * (n + 1)];
            ASSERT_LE(f, 4) << s.name;
            if (s.choice != PngFilterChoice::Sampled) {
              EXPECT_EQ(f, s.filter) << s.name;
            }
            filterRowPlain(PngFilter(f), rows[y].data(), prev.data(), n, s.bpp, want.data());
            ASSERT_EQ(0, memcmp(want.data(), &filtered[y * (n + 1) + 1], n)) << s.name << " row " << y;
            prev = rows[y];
          }
          // libspng reads the file back to the rows.
          spng_ctx* ctx = spng_ctx_new(0);
          ASSERT_EQ(0, spng_set_png_buffer(ctx, png.data(), png.size()));
          size_t size = 0;
          ASSERT_EQ(0, spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size)) << s.name;
          Bytes image(size);
          ASSERT_EQ(0, spng_decode_image(ctx, image.data(), size, SPNG_FMT_PNG, 0)) << s.name;
          spng_ctx_free(ctx);
          Bytes all;
          for (const Bytes& r : rows) all.insert(all.end(), r.begin(), r.end());
          EXPECT_EQ(all, image) << s.name;
        } else {
          EXPECT_EQ(first, png) << s.name << " with " << threads << " threads, pieces of " << pieceBytes;
        }
      }
    }
  }
}

// Each piece is primed with the 32 KiB before it: rows that repeat within
// that reach code as matches across piece ends, so many small pieces come out
// hardly larger than one (without the priming every piece of this noise would
// be stored).
TEST(PngStream, PiecesReachIntoTheHistoryBeforeThem) {
  const Shape s = {"gray repeating", 0, 8, 1, 1000, 200, PngFilterChoice::None, kFilterNone};
  std::mt19937 rng(11);
  std::vector<Bytes> rows(s.height, Bytes(s.width));
  for (size_t y = 0; y < s.height; ++y)
    for (size_t x = 0; x < s.width; ++x) rows[y][x] = y < 20 ? uint8_t(rng()) : rows[y - 20][x];
  Bytes filtered;
  const size_t whole = writePng(s, rows, 1, size_t(1) << 20, 2, &filtered).size();
  const size_t pieces = (s.width + 1) * s.height / 4096 + 1;
  for (int threads : {1, 4}) {
    const size_t cut = writePng(s, rows, threads, 4096, 2, &filtered).size();
    EXPECT_LE(cut, whole + 64 * pieces) << threads << " threads: " << pieces << " pieces of 4096 bytes make " << cut
                                         << " bytes, one piece " << whole;
  }
}

TEST(PngStream, AWriteThatFailsStopsTheStream) {
  PngStreamConfig c;
  c.rowBytes = 3000;
  c.bpp = 3;
  c.pieceBytes = 4096;
  for (int threads : {1, 4}) {
    c.threads = threads;
    int calls = 0;
    PngStream stream(c, [&calls](const uint8_t*, size_t) { return ++calls < 2; });
    ASSERT_TRUE(stream.init());
    bool ok = true;
    for (int y = 0; y < 100 && ok; ++y) {
      memset(stream.rowSpace(), y, 3000);
      ok = stream.commitRow();
    }
    if (ok) ok = stream.finish();
    EXPECT_FALSE(ok) << threads;
    EXPECT_EQ(calls, 2) << threads;
  }
}

}  // namespace
}  // namespace rasconv
