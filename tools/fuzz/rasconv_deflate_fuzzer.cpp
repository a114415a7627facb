// The PNG writer's coder against zlib's inflate. The input says how rows are
// made from its bytes (grown by copies with changes, for matches and runs),
// how they are filtered, how the stream is cut into pieces and what preset
// history comes before it; the vector filters must agree with the plain
// loop, and the joined pieces must inflate to the filtered bytes exactly,
// within deflatePieceBound.
//
// Header (8 bytes): effort, row length (2 bytes), filter (0-4, 5 each row's
// own from the data), bytes a pixel, cut sizes seed, history length (2 bytes);
// then the bytes the rows are made of.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "deflate.h"
#include "png_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "rasconv_deflate_fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rasconv;
  if (size < 8) return 0;
  const int effort = data[0] % (kDeflateEffortMax + 1);
  const size_t rowBytes = 1 + (size_t(data[1]) << 8 | data[2]) % 4096;
  const int filterSel = data[3] % 6;
  const size_t bpp = 1 + data[4] % 8;
  uint32_t cutSeed = data[5];
  const size_t historyBytes = (size_t(data[6]) << 8 | data[7]) % 32769;
  const uint8_t* body = data + 8;
  const size_t n = size - 8;

  // The stream: the history, then up to 256 KiB grown from the body (each
  // copy of it with one byte changed), so that long matches occur.
  Bytes source;
  for (size_t round = 0; n && source.size() < historyBytes + (size_t(1) << 18) && round < 64; ++round) {
    source.insert(source.end(), body, body + n);
    source[source.size() - 1 - (round * 7919) % n] ^= uint8_t(round + 1);
  }
  if (n == 0) source.assign(historyBytes + 1, 0);
  const size_t history = std::min(historyBytes, source.size() - 1);
  const Bytes raw(source.begin() + ptrdiff_t(history), source.end());

  // Rows filtered by both loops.
  Bytes filtered, prev(rowBytes, 0), cur(rowBytes), plain(rowBytes), fast(rowBytes);
  const FilterRowFn fastRow = fastFilterRow();
  for (size_t at = 0, y = 0; at < raw.size(); at += rowBytes, ++y) {
    const size_t take = std::min(rowBytes, raw.size() - at);
    memset(cur.data(), 0, rowBytes);
    memcpy(cur.data(), raw.data() + at, take);
    const PngFilter f = PngFilter(filterSel == 5 ? cur[0] % 5 : filterSel);
    filterRowPlain(f, cur.data(), prev.data(), rowBytes, bpp, plain.data());
    fastRow(f, cur.data(), prev.data(), rowBytes, bpp, fast.data());
    require(plain == fast, "the vector filter differs from the plain loop");
    filtered.push_back(uint8_t(f));
    filtered.insert(filtered.end(), plain.begin(), plain.end());
    prev.swap(cur);
  }

  // The history and the filtered rows in one buffer; pieces cut at sizes
  // drawn from the seed, each primed with the 32 KiB before it.
  Bytes all(source.begin(), source.begin() + ptrdiff_t(history));
  all.insert(all.end(), filtered.begin(), filtered.end());
  Bytes stream;
  for (size_t at = history; at < all.size();) {
    cutSeed = cutSeed * 1103515245u + 12345u;
    const size_t sizes[4] = {1 + (cutSeed >> 16) % 64, 1 + (cutSeed >> 8) % 5000, 32768, 1 << 20};
    const size_t piece = std::min(sizes[(cutSeed >> 28) % 4], all.size() - at);
    Bytes out;
    deflatePiece(all.data() + at, piece, std::min<size_t>(at, 32768), effort, &out);
    require(out.size() <= deflatePieceBound(piece), "a piece is larger than its bound");
    stream.insert(stream.end(), out.begin(), out.end());
    at += piece;
  }
  stream.insert(stream.end(), kDeflateEnd, kDeflateEnd + 2);

  // Inflated with the history as the preset dictionary.
  z_stream z = {};
  require(inflateInit2(&z, -15) == Z_OK, "inflateInit2");
  const size_t dict = std::min<size_t>(history, 32768);
  if (dict) require(inflateSetDictionary(&z, all.data() + history - dict, uInt(dict)) == Z_OK, "inflateSetDictionary");
  Bytes back(filtered.size() + 1);
  z.next_in = stream.data();
  z.avail_in = uInt(stream.size());
  z.next_out = back.data();
  z.avail_out = uInt(back.size());
  const int rc = inflate(&z, Z_FINISH);
  require(rc == Z_STREAM_END, "the joined pieces do not inflate to the end of the stream");
  require(z.avail_in == 0, "bytes after the end of the stream");
  require(z.total_out == filtered.size() && memcmp(back.data(), filtered.data(), filtered.size()) == 0,
          "the stream inflates to other bytes");
  inflateEnd(&z);
  return 0;
}
