// PNG image data in pieces coded on worker threads (see png_stream.h).
#include "png_stream.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <new>

#include "deflate.h"

namespace rasconv {

namespace {

constexpr size_t kHistory = 32768;

inline uint8_t paethPredict(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// The filters as loops without a test of the filter or of the first pixel
// inside, for the compiler to vectorize; built once for each instruction set.
__attribute__((always_inline)) inline void filterRowBody(PngFilter filter, const uint8_t* __restrict cur,
                                                         const uint8_t* __restrict prev, size_t n, size_t bpp,
                                                         uint8_t* __restrict out) {
  const size_t head = std::min(bpp, n);
  switch (filter) {
    case kFilterNone:
      if (n) memcpy(out, cur, n);
      return;
    case kFilterSub:
      for (size_t i = 0; i < head; ++i) out[i] = cur[i];
      for (size_t i = head; i < n; ++i) out[i] = uint8_t(cur[i] - cur[i - bpp]);
      return;
    case kFilterUp:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(cur[i] - prev[i]);
      return;
    case kFilterAverage:
      for (size_t i = 0; i < head; ++i) out[i] = uint8_t(cur[i] - (prev[i] >> 1));
      for (size_t i = head; i < n; ++i) out[i] = uint8_t(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
      return;
    case kFilterPaeth:
      for (size_t i = 0; i < head; ++i) out[i] = uint8_t(cur[i] - prev[i]);
      for (size_t i = head; i < n; ++i) {
        const int16_t a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        const int16_t pa = int16_t(abs(b - c)), pb = int16_t(abs(a - c)), pc = int16_t(abs(a + b - 2 * c));
        const int16_t pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        out[i] = uint8_t(cur[i] - pred);
      }
      return;
  }
}

void filterRowSse2(PngFilter filter, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  filterRowBody(filter, cur, prev, n, bpp, out);
}

__attribute__((target("avx2"))) void filterRowAvx2(PngFilter filter, const uint8_t* cur, const uint8_t* prev,
                                                   size_t n, size_t bpp, uint8_t* out) {
  filterRowBody(filter, cur, prev, n, bpp, out);
}

bool haveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The sum of a filtered row's bytes taken as signed: smaller is likely to
// code smaller.
uint32_t rowScore(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = p[i];
    sum += v < 128 ? v : 256u - v;
  }
  return sum;
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Frames deflate bytes out[8, end) as one IDAT chunk: length and type before, CRC after.
void frameIdat(std::vector<uint8_t>* out) {
  uint8_t* p = out->data();
  putBe32(p, uint32_t(out->size() - 8));
  memcpy(p + 4, "IDAT", 4);
  const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), p + 4, uInt(out->size() - 4)));
  uint8_t tail[4];
  putBe32(tail, crc);
  out->insert(out->end(), tail, tail + 4);
}

}  // namespace

void filterRowPlain(PngFilter filter, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? cur[i - bpp] : 0;
    const int b = prev[i];
    const int c = i >= bpp ? prev[i - bpp] : 0;
    int pred = 0;
    switch (filter) {
      case kFilterNone: pred = 0; break;
      case kFilterSub: pred = a; break;
      case kFilterUp: pred = b; break;
      case kFilterAverage: pred = (a + b) / 2; break;
      case kFilterPaeth: pred = paethPredict(a, b, c); break;
    }
    out[i] = uint8_t(cur[i] - pred);
  }
}

FilterRowFn fastFilterRow() { return haveAvx2() ? &filterRowAvx2 : &filterRowSse2; }

std::vector<FilterRowVariant> filterRowVariants() {
  return {{"sse2", &filterRowSse2, true}, {"avx2", &filterRowAvx2, haveAvx2()}};
}

PngStream::PngStream(const PngStreamConfig& config, PngSink sink) : config_(config), sink_(std::move(sink)) {
  config_.threads = std::max(1, config_.threads);
  config_.pieceBytes = std::max<size_t>(config_.pieceBytes, 1);
  config_.samplePeriod = std::max(1, config_.samplePeriod);
}

PngStream::~PngStream() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool PngStream::init() {
  try {
    cur_.resize(config_.rowBytes);
    filling_.reset(new Piece);
    filling_->first = true;
    if (!startPiece(filling_.get(), 0, nullptr)) return false;
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    return false;
  }
  filterRow_ = fastFilterRow();
  return true;
}

// The row a piece beginning at filtered byte begin filters from: the first
// row of its history, back to the row where a sampled choice was made.
uint64_t PngStream::firstRowFor(uint64_t begin) const {
  const uint64_t rowLength = uint64_t(config_.rowBytes) + 1;
  uint64_t row = (begin - std::min<uint64_t>(kHistory, begin)) / rowLength;
  if (config_.choice == PngFilterChoice::Sampled) row -= row % uint64_t(config_.samplePeriod);
  return row;
}

// Makes piece the one that begins at filtered byte begin, with the raw rows
// it needs that from (the piece before) holds: all the rows up to row_.
bool PngStream::startPiece(Piece* piece, uint64_t begin, const Piece* from) {
  const size_t n = config_.rowBytes;
  try {
    piece->begin = begin;
    piece->end = begin + config_.pieceBytes;
    piece->firstRow = firstRowFor(begin);
    piece->raw.reserve((config_.pieceBytes + kHistory) + (size_t(config_.samplePeriod) + 3) * n);
    if (!from) {
      piece->raw.assign(n, 0);
    } else {
      // From the row above firstRow on; from's raw begins one row above its firstRow.
      const size_t skip = size_t(piece->firstRow - from->firstRow) * n;
      piece->raw.assign(from->raw.begin() + ptrdiff_t(skip), from->raw.end());
    }
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    return false;
  }
  piece->done = piece->failed = false;
  return true;
}

// Tries each filter on the row; the best one is left in piece->filtered.
PngFilter PngStream::chooseFilter(const uint8_t* cur, const uint8_t* prev, Piece* piece) {
  const size_t n = config_.rowBytes;
  uint32_t best = UINT32_MAX;
  PngFilter chosen = kFilterNone;
  for (int f = kFilterNone; f <= kFilterPaeth; ++f) {
    filterRow_(PngFilter(f), cur, prev, n, config_.bpp, piece->trial.data() + 1);
    const uint32_t score = rowScore(piece->trial.data() + 1, n);
    if (score < best) {
      best = score;
      chosen = PngFilter(f);
      std::swap(piece->trial, piece->filtered);
    }
  }
  return chosen;
}

// Filters the piece's rows into in: its history, then its bytes.
void PngStream::filterPiece(Piece* piece) {
  const size_t n = config_.rowBytes;
  const uint64_t rowLength = uint64_t(n) + 1;
  const uint64_t from = piece->begin - std::min<uint64_t>(kHistory, piece->begin);
  piece->filtered.resize(n + 1);
  piece->trial.resize(n + 1);
  piece->in.resize(size_t(piece->end - from));
  piece->history = size_t(piece->begin - from);
  PngFilter sampled = kFilterNone;
  for (uint64_t row = piece->firstRow; row * rowLength < piece->end; ++row) {
    const uint8_t* prev = piece->raw.data() + size_t(row - piece->firstRow) * n;
    const uint8_t* cur = prev + n;
    PngFilter filter = kFilterNone;
    if (config_.choice == PngFilterChoice::Fixed) filter = config_.filter;
    if (config_.choice == PngFilterChoice::Sampled && row % uint64_t(config_.samplePeriod) == 0) {
      sampled = chooseFilter(cur, prev, piece);
      piece->filtered[0] = sampled;
    } else {
      if (config_.choice == PngFilterChoice::Sampled) filter = sampled;
      piece->filtered[0] = filter;
      filterRow_(filter, cur, prev, n, config_.bpp, piece->filtered.data() + 1);
    }
    // The part of the row inside [from, end).
    const uint64_t start = row * rowLength;
    const uint64_t lo = std::max(start, from), hi = std::min(start + rowLength, piece->end);
    if (lo < hi) memcpy(piece->in.data() + (lo - from), piece->filtered.data() + (lo - start), size_t(hi - lo));
  }
}

bool PngStream::commitRow() {
  if (!error_.empty()) return false;
  const size_t n = config_.rowBytes;
  try {
    filling_->raw.insert(filling_->raw.end(), cur_.begin(), cur_.end());
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    return false;
  }
  ++row_;
  // Every piece whose bytes the rows now reach is handed on.
  while (row_ * (uint64_t(n) + 1) >= filling_->end)
    if (!submit()) return false;
  return true;
}

// Hands the filled piece on and starts the next, which takes the raw rows
// its bytes and its history come from.
bool PngStream::submit() {
  std::unique_ptr<Piece> next;
  try {
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    } else {
      next.reset(new Piece);
    }
  } catch (const std::bad_alloc&) {
    error_ = "out of memory";
    return false;
  }
  next->first = false;
  if (!startPiece(next.get(), filling_->end, filling_.get())) return false;
  anyPiece_ = true;
  if (config_.threads == 1) {
    code(filling_.get());
    filling_->done = true;
    pending_.push_back(std::move(filling_));
    filling_ = std::move(next);
    return writeOldest();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(filling_.get());
  }
  pending_.push_back(std::move(filling_));
  filling_ = std::move(next);
  if (int(workers_.size()) < config_.threads) {
    try {
      workers_.emplace_back(&PngStream::work, this);
    } catch (const std::exception&) {
      if (workers_.empty()) {
        error_ = "cannot start a thread";
        return false;
      }
    }
  }
  ready_.notify_one();
  while (pending_.size() >= size_t(2 * config_.threads))
    if (!writeOldest()) return false;
  return true;
}

bool PngStream::writeOldest() {
  Piece* piece = pending_.front().get();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [piece] { return piece->done; });
  }
  if (piece->failed) {
    error_ = "out of memory";
    return false;
  }
  if (!sink_(piece->out.data(), piece->out.size())) {
    error_ = "cannot write the image data";
    return false;
  }
  adler_ = uint32_t(adler32_combine(adler_, piece->adler, z_off_t(piece->size())));
  spare_.push_back(std::move(pending_.front()));
  pending_.pop_front();
  return true;
}

void PngStream::code(Piece* piece) {
  try {
    filterPiece(piece);
    std::vector<uint8_t>& out = piece->out;
    out.clear();
    out.resize(8);
    if (piece->first) {
      // The zlib header: deflate with a 32 KiB window, no dictionary.
      out.push_back(0x78);
      out.push_back(0x01);
    }
    out.reserve(deflatePieceBound(piece->size()) + 16);
    const uint8_t* data = piece->in.data() + piece->history;
    deflatePiece(data, piece->size(), piece->history, config_.effort, &out);
    frameIdat(&out);
    piece->adler = uint32_t(adler32(1, data, uInt(piece->size())));
  } catch (const std::bad_alloc&) {
    piece->failed = true;
  }
}

void PngStream::work() {
  for (;;) {
    Piece* piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      piece = queue_.front();
      queue_.pop_front();
    }
    code(piece);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      piece->done = true;
    }
    finished_.notify_all();
  }
}

bool PngStream::finish() {
  if (!error_.empty()) return false;
  // The last piece ends with the last row.
  filling_->end = row_ * (uint64_t(config_.rowBytes) + 1);
  if (filling_->end > filling_->begin || !anyPiece_) {
    // The last piece: coded here when no worker would run beside it.
    if (config_.threads == 1 || pending_.empty()) {
      code(filling_.get());
      filling_->done = true;
      pending_.push_back(std::move(filling_));
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(filling_.get());
      }
      pending_.push_back(std::move(filling_));
      ready_.notify_one();
    }
  }
  while (!pending_.empty())
    if (!writeOldest()) return false;
  // The final empty block and the Adler-32 of all the filtered bytes.
  std::vector<uint8_t> last(8);
  last.insert(last.end(), kDeflateEnd, kDeflateEnd + 2);
  uint8_t adler[4];
  putBe32(adler, adler_);
  last.insert(last.end(), adler, adler + 4);
  frameIdat(&last);
  if (!sink_(last.data(), last.size())) {
    error_ = "cannot write the image data";
    return false;
  }
  return true;
}

}  // namespace rasconv
