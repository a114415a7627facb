// Loads into a Pillow image's rows (see pillow_rows.h).
#include "pillow_rows.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "pixels.h"

namespace kfrasu {

using namespace rasconv;

namespace {

// Takes the layout of the first row and stops the load there.
class LayoutProbe : public RowWriterMaker {
 public:
  RowWriter* make(const RowLayout& layout, std::string* error) override {
    layout_ = layout;
    made_ = true;
    *error = "described";
    return nullptr;
  }
  bool made_ = false;
  RowLayout layout_;
};

// Rows into a Pillow image's own memory: one byte a pixel for modes 1, L and
// P, four for RGB (red, green, blue, 255) and RGBA.
class PillowRows : public RowWriter {
 public:
  PillowRows(const RowLayout& layout, uint8_t** rows) : layout_(layout), rows_(rows) {
    if (layout.kind == OutKind::Bilevel) {
      // 1 is black in the file's rows, 0 black in mode 1.
      const uint8_t levels[2] = {255, 0};
      table_.build(1, 1, levels);
    } else if (layout.kind == OutKind::Indexed && layout.indexBits < 8) {
      uint8_t same[16];
      for (int i = 0; i < 16; ++i) same[i] = uint8_t(i);
      table_.build(layout.indexBits, 1, same);
    }
    scratch_.resize(layoutRowBytes(layout) + 16);
  }
  uint8_t* rowSpace() override {
    if (row_ >= layout_.height) {
      error_ = "more rows than the image holds";
      return nullptr;
    }
    // Rows already in Pillow's form go straight to it.
    if (direct()) return rows_[row_];
    return scratch_.data();
  }
  bool commitRow() override {
    uint8_t* out = rows_[row_];
    const int32_t w = layout_.width;
    switch (layout_.kind) {
      case OutKind::Bilevel: table_.expand(scratch_.data(), w, out); break;
      case OutKind::Indexed:
        if (layout_.indexBits < 8) table_.expand(scratch_.data(), w, out);
        break;
      case OutKind::RGB: widen3(scratch_.data(), out, size_t(w)); break;
      default: break;
    }
    ++row_;
    return true;
  }
  bool finish() override { return true; }

 private:
  bool direct() const {
    return layout_.kind == OutKind::Gray || layout_.kind == OutKind::RGBA ||
           (layout_.kind == OutKind::Indexed && layout_.indexBits == 8);
  }
  RowLayout layout_;
  uint8_t** rows_;
  int32_t row_ = 0;
  SampleTable table_;
  std::vector<uint8_t> scratch_;
};

// Makes the pages of a fresh image ready before the rows are written: one
// call per run of contiguous rows instead of a fault per page, in huge pages
// where the system gives them on request (measured: a 4096x4096 RGB image
// takes 25 ms faulted page by page, 10 ms so). Only a speed-up: where the
// system refuses, the rows fault their pages in as they are written.
void prepareImageMemory(uint8_t** rows, int32_t height, size_t rowBytes) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (int32_t r = 0; r < height;) {
    int32_t end = r + 1;
    while (end < height && rows[end] == rows[end - 1] + rowBytes) ++end;
    const uintptr_t first = (uintptr_t(rows[r]) + page - 1) & ~(page - 1);
    const uintptr_t last = (uintptr_t(rows[end - 1]) + rowBytes) & ~(page - 1);
    // Runs smaller than a huge page are left to fault as they are written.
    if (last > first && last - first >= (size_t(2) << 20)) {
      madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
      madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
    r = end;
  }
}

// Rows in their own form (image.h's layouts) into one block, for a Pillow
// without access to its image memory.
class PackedRows : public RowWriter {
 public:
  PackedRows(const RowLayout& layout, std::string* out) : out_(out), bytes_(layoutRowBytes(layout)) {
    out_->resize(bytes_ * size_t(layout.height));
    height_ = layout.height;
  }
  uint8_t* rowSpace() override {
    if (row_ >= height_) {
      error_ = "more rows than the image holds";
      return nullptr;
    }
    return reinterpret_cast<uint8_t*>(&(*out_)[0]) + bytes_ * size_t(row_);
  }
  bool commitRow() override {
    ++row_;
    return true;
  }
  bool finish() override { return true; }

 private:
  std::string* out_;
  size_t bytes_;
  int32_t height_ = 0;
  int32_t row_ = 0;
};

class DecodeTarget : public RowWriterMaker {
 public:
  DecodeTarget(uint8_t** rows, int32_t width, int32_t height, int kind, std::string* packed)
      : rows_(rows), width_(width), height_(height), kind_(kind), packed_(packed) {}
  RowWriter* make(const RowLayout& layout, std::string* error) override {
    // The image was made for what describe said; the same bytes describe the same image.
    if (layout.width != width_ || layout.height != height_ || kindNumber(layout.kind) != kind_) {
      *error = "the file changed since it was opened";
      return nullptr;
    }
    if (!layout.width || !layout.height) {
      *error = "the image is empty";
      return nullptr;
    }
    if (rows_) {
      const bool wide = layout.kind == OutKind::RGB || layout.kind == OutKind::RGBA;
      prepareImageMemory(rows_, layout.height, size_t(layout.width) * (wide ? 4 : 1));
      return new PillowRows(layout, rows_);
    }
    return new PackedRows(layout, packed_);
  }

 private:
  uint8_t** rows_;
  int32_t width_, height_;
  int kind_;
  std::string* packed_;
};

}  // namespace

bool describeFile(RasSource& file, bool alpha, uint64_t maxPixels, Described* out, std::string* error) {
  if (!probeRas(file.kernelName(), &out->info, error)) return false;
  out->probed = false;
  if (maxPixels && uint64_t(out->info.width) * uint64_t(out->info.height) > maxPixels) return true;
  DecodeOptions options;
  options.alpha = alpha;
  options.partial = true;
  options.countPastMap = false;
  LayoutProbe probe;
  DecodeSummary summary;
  std::string refused;
  if (!decodeRas(file, options, probe, &summary, &refused) && !probe.made_) {
    *error = refused;
    return false;
  }
  out->layout = probe.layout_;
  out->probed = true;
  return true;
}

bool decodeFile(RasSource& file, bool alpha, bool partial, uint8_t** rows, int32_t width, int32_t height, int kind,
                std::string* packed, DecodeSummary* summary, std::string* error) {
  DecodeOptions options;
  options.alpha = alpha;
  options.partial = partial;
  // Pillow has no word for them (they read as black); kfrasu.check reports them.
  options.countPastMap = false;
  DecodeTarget target(rows, width, height, kind, packed);
  return decodeRas(file, options, target, summary, error);
}

}  // namespace kfrasu
