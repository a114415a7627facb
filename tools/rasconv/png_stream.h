// A PNG's image data from its raw rows: each row filtered, the filtered
// bytes cut into fixed pieces, the pieces deflated side by side on worker
// threads (deflate.h) and written in order as IDAT chunks of one zlib
// stream. The pieces are the same whatever the thread count, so are the bytes.
#ifndef RASCONV_PNG_STREAM_H
#define RASCONV_PNG_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rasconv {

// The five filters of PNG rows.
enum PngFilter : uint8_t { kFilterNone = 0, kFilterSub = 1, kFilterUp = 2, kFilterAverage = 3, kFilterPaeth = 4 };

// Filters one row of n bytes: cur the row, prev the row above (zeros for the
// first), bpp the bytes of a pixel (1 under 8 bits). out gets n bytes.
using FilterRowFn = void (*)(PngFilter filter, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                             uint8_t* out);
// Byte by byte, as the filters are defined.
void filterRowPlain(PngFilter filter, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out);
// The vector loops this processor runs best (AVX2 or SSE2).
FilterRowFn fastFilterRow();
// Every vector loop built, with a name, for the tests.
struct FilterRowVariant {
  const char* name;
  FilterRowFn fn;
  bool usable;  // this processor runs it
};
std::vector<FilterRowVariant> filterRowVariants();

// How the rows of a PNG are filtered.
enum class PngFilterChoice {
  None,     // no filter (palette and 1- to 4-bit rows)
  Sampled,  // the filter of smallest sum of bytes (taken as signed) on every
            // samplePeriod-th row, kept for the rows up to the next
  Fixed     // one filter for every row (PngStreamConfig::filter)
};

struct PngStreamConfig {
  size_t rowBytes = 0;  // bytes of a raw row
  size_t bpp = 1;       // bytes of a pixel for the filters (1 under 8 bits)
  PngFilterChoice choice = PngFilterChoice::Sampled;
  PngFilter filter = kFilterNone;  // for Fixed
  int samplePeriod = 8;            // for Sampled
  int effort = 1;                  // the deflate coder's
  int threads = 1;
  size_t pieceBytes = kDefaultPieceBytes;  // filtered bytes of a piece
  static constexpr size_t kDefaultPieceBytes = size_t(1) << 20;
};

// Writes bytes of the PNG file; false when it cannot (the stream stops).
using PngSink = std::function<bool(const uint8_t*, size_t)>;

class PngStream {
 public:
  PngStream(const PngStreamConfig& config, PngSink sink);
  ~PngStream();
  PngStream(const PngStream&) = delete;
  PngStream& operator=(const PngStream&) = delete;

  bool init();
  // Room for the next raw row (config.rowBytes bytes).
  uint8_t* rowSpace() { return cur_.data(); }
  bool commitRow();
  // Codes what is left, writes the last IDAT chunks; false on any failure.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  // A piece codes the filtered bytes [begin, end) of the image data, primed
  // with up to 32 KiB before them. It holds the raw rows those bytes come
  // from, with the row above the first (zeros for the image's first row),
  // from a row where the filter choice starts afresh, and is filtered on the
  // worker that codes it: the same bytes whichever thread filters them.
  struct Piece {
    std::vector<uint8_t> raw;  // the row above firstRow, then rows firstRow on
    uint64_t firstRow = 0;
    uint64_t begin = 0, end = 0;
    std::vector<uint8_t> in;  // the history, then the piece's filtered bytes
    size_t history = 0;
    std::vector<uint8_t> filtered, trial;  // one filtered row (its filter byte first)
    std::vector<uint8_t> out;  // the IDAT chunk(s)
    uint32_t adler = 1;
    size_t size() const { return in.size() - history; }
    bool first = false;
    bool done = false;
    bool failed = false;
  };

  bool submit();
  bool writeOldest();
  void filterPiece(Piece* piece);
  void code(Piece* piece);
  void work();
  PngFilter chooseFilter(const uint8_t* cur, const uint8_t* prev, Piece* piece);
  uint64_t firstRowFor(uint64_t begin) const;
  bool startPiece(Piece* piece, uint64_t begin, const Piece* from);

  PngStreamConfig config_;
  PngSink sink_;
  FilterRowFn filterRow_ = nullptr;
  std::vector<uint8_t> cur_;
  uint64_t row_ = 0;
  std::unique_ptr<Piece> filling_;
  bool anyPiece_ = false;
  uint32_t adler_ = 1;
  std::string error_;

  // Pieces handed to the workers, oldest first, and the free ones.
  std::deque<std::unique_ptr<Piece>> pending_;
  std::vector<std::unique_ptr<Piece>> spare_;
  std::mutex mutex_;
  std::condition_variable ready_, finished_;
  std::deque<Piece*> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace rasconv

#endif  // RASCONV_PNG_STREAM_H
