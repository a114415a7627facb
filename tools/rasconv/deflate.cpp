// The deflate coder of deflate.h: greedy (or one step lazy) matching over a
// hash of four bytes, and a Huffman code fitted to each block's own symbols;
// a block whose code would not pay is stored.
#include "deflate.h"

#include <string.h>

#include <algorithm>

namespace rasconv {

namespace {

constexpr int kWindow = 32768;
constexpr int kWindowMask = kWindow - 1;
constexpr int kMinMatch = 4;
constexpr int kMaxMatch = 258;
// Symbols of one block: the code is fitted again for each block of this many.
constexpr size_t kBlockTokens = 16384;
constexpr int kLitLenCodes = 286;
constexpr int kDistCodes = 30;
constexpr int kCodeLenCodes = 19;
constexpr size_t kStoredMax = 65535;
// The start of a piece on which the matcher's yield is judged.
constexpr int kProbeBytes = 16384;

// The base and extra bits of each length and distance symbol.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order the code length code's lengths are sent in.
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Symbol of each match length, and of each distance (below 257 by distance - 1,
// above by (distance - 1) >> 7: those symbols all span multiples of 128).
struct SymbolTables {
  uint8_t length[kMaxMatch + 1];
  uint8_t nearDist[256];
  uint8_t farDist[256];
  SymbolTables() {
    for (int c = 0; c < 29; ++c)
      for (int n = 0; n < (1 << kLengthExtra[c]) && kLengthBase[c] + n <= kMaxMatch; ++n)
        length[kLengthBase[c] + n] = uint8_t(c);
    length[kMaxMatch] = 28;
    for (int c = 0; c < 30; ++c)
      for (int n = 0; n < (1 << kDistExtra[c]); ++n) {
        const int d = kDistBase[c] + n - 1;
        if (d < 256)
          nearDist[d] = uint8_t(c);
        else
          farDist[d >> 7] = uint8_t(c);
      }
  }
};
const SymbolTables kSymbols;

inline int distSymbol(int dist) { return dist <= 256 ? kSymbols.nearDist[dist - 1] : kSymbols.farDist[(dist - 1) >> 7]; }

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}


// Bytes a and b have in common, up to limit.
inline int matchLength(const uint8_t* a, const uint8_t* b, int limit) {
  int n = 0;
  while (n + 8 <= limit) {
    const uint64_t x = load64(a + n) ^ load64(b + n);
    if (x) return n + (__builtin_ctzll(x) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Bits sent least significant first, as deflate packs them.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out), pos_(out->size()) {}
  // Room for n more bytes.
  void ensure(size_t n) {
    if (out_->size() - pos_ < n + 8) out_->resize(std::max(out_->size() * 2, pos_ + n + 8));
  }
  // n at most 32.
  void put(uint32_t value, int n) {
    bits_ |= uint64_t(value) << count_;
    count_ += n;
    if (count_ >= 32) {
      const uint32_t low = uint32_t(bits_);
      memcpy(out_->data() + pos_, &low, 4);
      pos_ += 4;
      bits_ >>= 32;
      count_ -= 32;
    }
  }
  void align() {
    while (count_ > 0) {
      (*out_)[pos_++] = uint8_t(bits_);
      bits_ >>= 8;
      count_ -= 8;
    }
    bits_ = 0;
    count_ = 0;
  }
  void bytes(const uint8_t* p, size_t n) {
    if (n) memcpy(out_->data() + pos_, p, n);
    pos_ += n;
  }
  void done() { out_->resize(pos_); }

 private:
  std::vector<uint8_t>* out_;
  size_t pos_;
  uint64_t bits_ = 0;
  int count_ = 0;
};

// Code lengths of a prefix code for freq[0, n), none longer than limit,
// optimal when the plain Huffman code fits the limit; otherwise the counts
// are halved until it does. A lone symbol gets a partner, so that every code
// sent is complete.
void buildLengths(const uint32_t* counts, int n, int limit, uint8_t* lengths) {
  uint32_t freq[kLitLenCodes];
  memcpy(freq, counts, sizeof(uint32_t) * size_t(n));
  memset(lengths, 0, size_t(n));
  struct Leaf {
    uint32_t freq;
    uint16_t symbol;
  };
  Leaf leaves[kLitLenCodes];
  uint64_t weight[2 * kLitLenCodes];
  int parent[2 * kLitLenCodes];
  int depth[2 * kLitLenCodes];
  for (;;) {
    int m = 0;
    for (int s = 0; s < n; ++s)
      if (freq[s]) leaves[m++] = Leaf{freq[s], uint16_t(s)};
    if (m == 0) return;
    if (m == 1) {
      lengths[leaves[0].symbol] = 1;
      lengths[leaves[0].symbol == 0 ? 1 : 0] = 1;
      return;
    }
    std::sort(leaves, leaves + m, [](const Leaf& a, const Leaf& b) {
      return a.freq != b.freq ? a.freq < b.freq : a.symbol < b.symbol;
    });
    for (int k = 0; k < m; ++k) weight[k] = leaves[k].freq;
    int leaf = 0, inner = m;
    for (int next = m; next < 2 * m - 1; ++next) {
      int pick[2];
      for (int& p : pick) p = leaf < m && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++;
      weight[next] = weight[pick[0]] + weight[pick[1]];
      parent[pick[0]] = parent[pick[1]] = next;
    }
    depth[2 * m - 2] = 0;
    int deepest = 0;
    for (int k = 2 * m - 3; k >= 0; --k) {
      depth[k] = depth[parent[k]] + 1;
      if (k < m) deepest = std::max(deepest, depth[k]);
    }
    if (deepest <= limit) {
      for (int k = 0; k < m; ++k) lengths[leaves[k].symbol] = uint8_t(depth[k]);
      return;
    }
    for (int s = 0; s < n; ++s) freq[s] = (freq[s] + 1) >> 1;
  }
}

// Canonical codes of the lengths, bit-reversed for sending.
void makeCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  int count[16] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  int next[16];
  int code = 0;
  for (int b = 1; b < 16; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (!len) continue;
    int c = next[len]++;
    int r = 0;
    for (int b = 0; b < len; ++b, c >>= 1) r = (r << 1) | (c & 1);
    codes[s] = uint16_t(r);
  }
}

struct Params {
  int depth;       // candidates followed in the hash chain
  int nice;        // a match this long is taken at once
  bool lazy;       // a match is put off when the next byte starts a longer one
  int insertUpTo;  // the positions inside a match are hashed when it is no longer
  int skipShift;   // after 2^skipShift positions in a row without a match, every other is looked at, ...
  bool probe;      // matches shorter than 4.5 bytes on average over a piece's first kProbeBytes: the rest is literals
  bool hash6;      // the hash covers 6 bytes in a larger table, in place of 4
};
// Effort 2 hashes 6 bytes and keeps one candidate: in photos, a chain of
// 4-byte hashes is mostly 4- and 5-byte matches that barely pay; with them
// out of the way, the last position of a 6-byte hash finds matches at least
// as good as a chain of four did, without the chain.
constexpr Params kParams[kDeflateEffortMax + 1] = {{0, 0, false, 0, 0, false, false},
                                                   {1, kMaxMatch, false, 8, 5, true, false},
                                                   {1, kMaxMatch, false, kMaxMatch, 7, true, true},
                                                   {8, 64, true, kMaxMatch, 30, true, false},
                                                   {32, kMaxMatch, true, kMaxMatch, 30, true, false},
                                                   {128, kMaxMatch, true, kMaxMatch, 30, true, false}};

// kHashBits of hash table index over kHashBytes (4 or 6) bytes.
template <int kHashBits, int kHashBytes>
class PieceCoder {
 public:
  PieceCoder(const uint8_t* data, size_t size, size_t history, int effort, std::vector<uint8_t>* out)
      : win_(data - history), total_(int(history + size)), start_(int(history)), params_(kParams[effort]),
        bits_(out), head_(size_t(1) << kHashBits, -1),
        hashEnd_(total_ - (kHashBytes == 6 ? 8 : kMinMatch) + 1) {
    if (params_.depth > 1) prev_.assign(kWindow, -1);
    tokens_.resize(kBlockTokens);
  }

  void run() {
    if (params_.depth == 0) {
      storeRaw(win_ + start_, size_t(total_ - start_));
      endPiece();
      return;
    }
    for (int p = std::max(0, start_ - kWindow); p < start_ && p < hashEnd_; ++p) insert(p);
    startBlock(start_);
    int i = start_;
    int dist = 0;
    int misses = 0;
    int matched = 0;  // bytes of the probe covered by matches, and how many
    int nmatches = 0;
    const int probeEnd = std::min(total_, start_ + kProbeBytes);
    int len = i < hashEnd_ ? find(i, &dist) : 0;
    while (i < total_) {
      if (i >= probeEnd && probeEnd < total_ && matched >= 0) {
        if (params_.probe && 2 * int64_t(matched) < 9 * int64_t(nmatches)) {
          // Matches of 4 bytes on average (noise) cost the bits of the
          // literals they replace: the rest of the piece goes out as
          // literals, without the time of looking for them.
          while (i < total_) literal(win_[i++]);
          break;
        }
        matched = -1;
      }
      if (len == 0) {
        // After a long stretch without matches (noise) positions are
        // skipped, more the longer it lasts: their bytes go out as literals.
        const int step = 1 + (misses >> params_.skipShift);
        for (int k = 0; k < step && i < total_; ++k) literal(win_[i++]);
        ++misses;
        len = i < hashEnd_ ? find(i, &dist) : 0;
        continue;
      }
      misses = 0;
      if (matched >= 0) matched += len, ++nmatches;
      if (params_.lazy && len < params_.nice && i + 1 < hashEnd_) {
        int dist2 = 0;
        const int len2 = find(i + 1, &dist2);
        if (len2 > len) {
          literal(win_[i]);
          ++i;
          len = len2;
          dist = dist2;
          continue;
        }
        match(len, dist);
        insertRange(i + 2, i + len, len);
      } else {
        match(len, dist);
        insertRange(i + 1, i + len, len);
      }
      i += len;
      len = i < hashEnd_ ? find(i, &dist) : 0;
    }
    endBlock(total_);
    endPiece();
  }

 private:
  // An empty stored block: the piece ends on a byte boundary.
  void endPiece() {
    bits_.ensure(8);
    bits_.put(0, 3);
    bits_.align();
    const uint8_t empty[4] = {0, 0, 0xFF, 0xFF};
    bits_.bytes(empty, 4);
    bits_.done();
  }

  // Stored blocks of raw bytes.
  void storeRaw(const uint8_t* p, size_t raw) {
    bits_.ensure(raw + 5 * (raw / kStoredMax + 1));
    do {
      const size_t piece = std::min(raw, kStoredMax);
      bits_.put(0, 3);
      bits_.align();
      const uint8_t head[4] = {uint8_t(piece), uint8_t(piece >> 8), uint8_t(~piece), uint8_t(~piece >> 8)};
      bits_.bytes(head, 4);
      bits_.bytes(p, piece);
      p += piece;
      raw -= piece;
    } while (raw);
  }

  // The hash of the bytes at p (p < hashEnd_).
  static uint32_t hash(const uint8_t* p) {
    if (kHashBytes == 6) {
      // Read as 8 bytes (hashEnd_ leaves room), the top 2 shifted out.
      return uint32_t(((load64(p) << 16) * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
    }
    return (load32(p) * 2654435761u) >> (32 - kHashBits);
  }

  void insert(int p) {
    const uint32_t h = hash(win_ + p);
    if (!prev_.empty()) prev_[size_t(p & kWindowMask)] = head_[h];
    head_[h] = p;
  }

  void insertRange(int from, int to, int len) {
    if (len > params_.insertUpTo) return;
    to = std::min(to, hashEnd_);
    for (int p = from; p < to; ++p) insert(p);
  }

  // Hashes position i and gives its longest match found (0 for none).
  int find(int i, int* dist) {
    const uint32_t v = load32(win_ + i);
    const uint32_t h = hash(win_ + i);
    int cand = head_[h];
    const bool chained = !prev_.empty();
    if (chained) prev_[size_t(i & kWindowMask)] = cand;
    head_[h] = i;
    const int limit = std::min(kMaxMatch, total_ - i);
    int best = kMinMatch - 1;
    int left = params_.depth;
    while (cand >= 0 && i - cand < kWindow) {
      if (load32(win_ + cand) == v && win_[cand + best] == win_[i + best]) {
        const int n = matchLength(win_ + cand, win_ + i, limit);
        if (n > best) {
          best = n;
          *dist = i - cand;
          if (n >= params_.nice || n >= limit) break;
        }
      }
      if (!chained || --left == 0) break;
      const int next = prev_[size_t(cand & kWindowMask)];
      if (next >= cand) break;
      cand = next;
    }
    return best >= kMinMatch ? best : 0;
  }

  void startBlock(int at) {
    blockStart_ = at;
    ntokens_ = 0;
    memset(litFreq_, 0, sizeof litFreq_);
    memset(distFreq_, 0, sizeof distFreq_);
  }

  void literal(uint8_t byte) {
    tokens_[ntokens_++] = byte;
    ++litFreq_[byte];
    blockEnd_ += 1;
    if (ntokens_ == kBlockTokens) flushAt();
  }

  void match(int len, int dist) {
    tokens_[ntokens_++] = uint32_t(dist) << 9 | uint32_t(len);
    ++litFreq_[257 + kSymbols.length[len]];
    ++distFreq_[distSymbol(dist)];
    blockEnd_ += len;
    if (ntokens_ == kBlockTokens) flushAt();
  }

  void flushAt() {
    const int end = blockStart_ + blockEnd_;
    endBlock(end);
    startBlock(end);
    blockEnd_ = 0;
  }

  // Sends the block of symbols gathered since blockStart_, ending at end.
  void endBlock(int end) {
    const size_t raw = size_t(end - blockStart_);
    if (ntokens_ == 0) return;
    litFreq_[256] = 1;
    uint8_t litLen[kLitLenCodes], distLen[kDistCodes];
    buildLengths(litFreq_, kLitLenCodes, 15, litLen);
    buildLengths(distFreq_, kDistCodes, 15, distLen);
    int hlit = kLitLenCodes;
    while (hlit > 257 && !litLen[hlit - 1]) --hlit;
    int hdist = kDistCodes;
    while (hdist > 1 && !distLen[hdist - 1]) --hdist;
    // The lengths of both codes as one sequence, with runs coded by 16, 17 and 18.
    uint8_t all[kLitLenCodes + kDistCodes];
    memcpy(all, litLen, size_t(hlit));
    memcpy(all + hlit, distLen, size_t(hdist));
    const int n = hlit + hdist;
    uint8_t sym[kLitLenCodes + kDistCodes];
    uint8_t extra[kLitLenCodes + kDistCodes];
    int ns = 0;
    uint32_t clFreq[kCodeLenCodes] = {};
    for (int i = 0; i < n;) {
      const uint8_t v = all[i];
      int run = 1;
      while (i + run < n && all[i + run] == v) ++run;
      i += run;
      if (v == 0) {
        while (run >= 11) {
          const int r = std::min(run, 138);
          sym[ns] = 18, extra[ns++] = uint8_t(r - 11);
          run -= r;
        }
        if (run >= 3) {
          sym[ns] = 17, extra[ns++] = uint8_t(run - 3);
          run = 0;
        }
      } else {
        sym[ns] = v, extra[ns++] = 0;
        --run;
        while (run >= 3) {
          const int r = std::min(run, 6);
          sym[ns] = 16, extra[ns++] = uint8_t(r - 3);
          run -= r;
        }
      }
      while (run-- > 0) sym[ns] = v, extra[ns++] = 0;
    }
    for (int k = 0; k < ns; ++k) ++clFreq[sym[k]];
    uint8_t clLen[kCodeLenCodes];
    buildLengths(clFreq, kCodeLenCodes, 7, clLen);
    int hclen = kCodeLenCodes;
    while (hclen > 4 && !clLen[kCodeLenOrder[hclen - 1]]) --hclen;

    uint64_t dynBits = 3 + 14 + 3 * uint64_t(hclen);
    for (int s = 0; s < kCodeLenCodes; ++s) dynBits += uint64_t(clFreq[s]) * clLen[s];
    dynBits += 2 * uint64_t(clFreq[16]) + 3 * uint64_t(clFreq[17]) + 7 * uint64_t(clFreq[18]);
    for (int s = 0; s < kLitLenCodes; ++s)
      dynBits += uint64_t(litFreq_[s]) * (litLen[s] + (s > 256 ? kLengthExtra[s - 257] : 0));
    for (int s = 0; s < kDistCodes; ++s) dynBits += uint64_t(distFreq_[s]) * (distLen[s] + kDistExtra[s]);
    const uint64_t storedBits = (raw / kStoredMax + 1) * 40 + 8 * uint64_t(raw);
    if (storedBits <= dynBits) {
      storeRaw(win_ + blockStart_, raw);
      return;
    }

    uint16_t litCode[kLitLenCodes], distCode[kDistCodes], clCode[kCodeLenCodes];
    makeCodes(litLen, kLitLenCodes, litCode);
    makeCodes(distLen, kDistCodes, distCode);
    makeCodes(clLen, kCodeLenCodes, clCode);
    bits_.ensure(size_t(dynBits / 8) + 16);
    bits_.put(2 << 1, 3);
    bits_.put(uint32_t(hlit - 257), 5);
    bits_.put(uint32_t(hdist - 1), 5);
    bits_.put(uint32_t(hclen - 4), 4);
    for (int k = 0; k < hclen; ++k) bits_.put(clLen[kCodeLenOrder[k]], 3);
    static constexpr int kClExtra[3] = {2, 3, 7};
    for (int k = 0; k < ns; ++k) {
      bits_.put(clCode[sym[k]], clLen[sym[k]]);
      if (sym[k] >= 16) bits_.put(extra[k], kClExtra[sym[k] - 16]);
    }
    for (size_t k = 0; k < ntokens_; ++k) {
      const uint32_t t = tokens_[k];
      if (t < 256) {
        // Two literals in one put when they come together (30 bits at most).
        uint32_t code = litCode[t];
        int n = litLen[t];
        if (k + 1 < ntokens_ && tokens_[k + 1] < 256) {
          code |= uint32_t(litCode[tokens_[k + 1]]) << n;
          n += litLen[tokens_[k + 1]];
          ++k;
        }
        bits_.put(code, n);
        continue;
      }
      const int len = int(t & 511), dist = int(t >> 9);
      const int ls = kSymbols.length[len];
      bits_.put(uint32_t(litCode[257 + ls]) | uint32_t(len - kLengthBase[ls]) << litLen[257 + ls],
                litLen[257 + ls] + kLengthExtra[ls]);
      const int ds = distSymbol(dist);
      bits_.put(uint32_t(distCode[ds]) | uint32_t(dist - kDistBase[ds]) << distLen[ds], distLen[ds] + kDistExtra[ds]);
    }
    bits_.put(litCode[256], litLen[256]);
  }

  const uint8_t* win_;
  int total_;
  int start_;
  Params params_;
  BitWriter bits_;
  std::vector<int32_t> head_;
  int hashEnd_;  // positions from here on are neither hashed nor matched
  std::vector<int32_t> prev_;
  std::vector<uint32_t> tokens_;
  size_t ntokens_ = 0;
  uint32_t litFreq_[kLitLenCodes];
  uint32_t distFreq_[kDistCodes];
  int blockStart_ = 0;
  int blockEnd_ = 0;  // raw bytes of the block so far
};

}  // namespace

void deflatePiece(const uint8_t* data, size_t size, size_t history, int effort, std::vector<uint8_t>* out) {
  effort = std::min(std::max(effort, kDeflateEffortMin), kDeflateEffortMax);
  history = std::min<size_t>(history, kWindow);
  if (kParams[effort].hash6) {
    PieceCoder<17, 6>(data, size, history, effort, out).run();
  } else {
    PieceCoder<15, 4>(data, size, history, effort, out).run();
  }
}

// Every block is stored when coding does not pay: 5 bytes for each block of
// symbols (at least a byte each) and for each 65535 bytes stored.
size_t deflatePieceBound(size_t size) { return size + 5 * (size / kBlockTokens + size / kStoredMax + 3) + 16; }

}  // namespace rasconv
