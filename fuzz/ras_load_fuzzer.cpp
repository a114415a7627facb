// fltInfo then fltLoad over an in-memory file. The input's last ten bytes are
// the host's side: the read buffer size, the bitmap's height and depth, where
// the row sink stops and with what, the kernel mode, a faked file size and
// fields of the file record the host may have changed. The rest is the file.
// The stop result's byte also picks the run-length window: fltLoad's own, or
// one, two or three rows (natively; the DLL has only fltLoad's).
//
// Every delivered row is read in full and compared with what a plain reading
// of the file gives; the status, the palette and the bitmap fields are
// predicted the same way; the kernel's end check must pass after each run.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "ras_core.h"
#include "ras_load.h"

namespace {

constexpr KvChar kName[] = u"load.ras";
constexpr size_t kTrailer = 10;
constexpr uint64_t kMaxExpansion = 2u << 20;  // larger run-length loads are skipped
constexpr uint64_t kByteBudget = 640u << 10;  // the sink stops the load after this much (past two windows)
constexpr int32_t kRowBudget = 70000;
constexpr int32_t kStopResults[] = {0, -1, 2, 100, INT32_MIN};
constexpr size_t kWindows[] = {ras::kDefaultWindowRows, 1, 2, 3};

bool depthHasRows(int32_t d) { return d == 1 || d == 4 || d == 8 || d == 24 || d == 32; }

// What a plain reading of the file says the load delivers.
struct Expected {
  const uint8_t* file;
  size_t fileSize;  // real bytes
  int64_t dataStart;
  int64_t rowBytes;
  bool encoded;
  std::vector<uint8_t> expansion;  // run-length loads: the whole expansion buffer
  uint64_t capacity;
  uint8_t byteAt(uint64_t p) const { return p < fileSize ? file[p] : 0; }
};

struct SinkState {
  FltFileInfo* info;
  FltBitmap* bitmap;
  const Expected* expected;
  bool checked;
  int32_t nextRow;
  int32_t stopRow;
  int32_t stopResult;
  uint64_t delivered;
  int32_t lastResult;
  std::vector<uint8_t> want;
};

volatile uint32_t g_sum;

int32_t FLT_STDCALL sink(FltFileInfo* fileInfo, FltBitmap* bitmap, uint8_t* row, uint32_t flags, int32_t rowIndex,
                         int32_t one, FltOpaque userData) {
  SinkState& s = *reinterpret_cast<SinkState*>(userData);
  const Expected& e = *s.expected;
  FUZZ_CHECK(fileInfo == s.info && bitmap == s.bitmap && one == 1);
  FUZZ_CHECK(rowIndex == s.nextRow);
  FUZZ_CHECK(rowIndex < s.info->height);
  uint32_t wantFlags = FLT_ROW_BASE;
  if (rowIndex == 0) wantFlags |= FLT_ROW_FIRST;
  if (int64_t{rowIndex} == int64_t{bitmap->height} - 1) wantFlags |= FLT_ROW_LAST;
  FUZZ_CHECK(flags == wantFlags);
  const size_t n = static_cast<size_t>(e.rowBytes);
  uint32_t sum = 0;
  for (size_t k = 0; k < n; ++k) sum += row[k];
  g_sum = g_sum + sum;
  s.want.resize(n);
  if (e.encoded) {
    const uint64_t offset = uint64_t{static_cast<uint32_t>(rowIndex)} * n;
    FUZZ_CHECK(offset + n <= e.capacity);
    if (n) memcpy(s.want.data(), e.expansion.data() + offset, n);
  } else {
    const uint64_t at = static_cast<uint64_t>(e.dataStart) + uint64_t{static_cast<uint32_t>(rowIndex)} * n;
    for (size_t k = 0; k < n; ++k) s.want[k] = e.byteAt(at + k);
  }
  FUZZ_CHECK(n == 0 || memcmp(row, s.want.data(), n) == 0);
  if (s.checked) {
    // The row block is exactly n bytes: a checked block is fenced by 16 guard
    // bytes, or ends (starts) at a no-access page with guard bytes before (after) it.
    const int guards = kvcGuardPages();
    const uintptr_t page = 4096;
    // Under ASan and valgrind the guards are unreadable until opened.
    FUZZ_CHECK(kvcExposeGuards(row, 1) == 1);
    if (guards == KV_GUARD_PAGE_AFTER) {
      FUZZ_CHECK(reinterpret_cast<uintptr_t>(row + n) % page == 0);
      for (size_t k = 1; k <= 16 && (reinterpret_cast<uintptr_t>(row) - k + 1) % page != 0; ++k) {
        FUZZ_CHECK(*(row - k) == 0xFD);
      }
    } else if (guards == KV_GUARD_PAGE_BEFORE) {
      FUZZ_CHECK(reinterpret_cast<uintptr_t>(row) % page == 0);
      for (size_t k = 0; k < 16 && (reinterpret_cast<uintptr_t>(row) + n + k) % page != 0; ++k) {
        FUZZ_CHECK(row[n + k] == 0xFD);
      }
    } else {
      for (int k = 1; k <= 16; ++k) FUZZ_CHECK(row[-k] == 0xFD);
      for (size_t k = 0; k < 16; ++k) FUZZ_CHECK(row[n + k] == 0xFD);
    }
    // Closed again for the module's next row.
    FUZZ_CHECK(kvcExposeGuards(row, 0) == 1);
  }
  ++s.nextRow;
  s.delivered += n;
  int32_t result = 1;
  if (rowIndex == s.stopRow) {
    result = s.stopResult;
  } else if (s.delivered > kByteBudget || s.nextRow >= kRowBudget) {
    result = 0;
  }
  s.lastResult = result;
  return result;
}

// The palette entries (blue, green, red, 0) a plain reading gives; count 0 for none.
int32_t expectedPalette(const uint8_t* file, uint32_t mapType, uint32_t mapLength, int32_t depth, uint8_t* out) {
  if (mapType == 1 && mapLength != 0) {
    const uint32_t plane = mapLength / 3;
    const uint32_t n = plane < 256 ? plane : 256;
    for (uint32_t i = 0; i < n; ++i) {
      out[4 * i] = file[32 + 2 * plane + i];
      out[4 * i + 1] = file[32 + plane + i];
      out[4 * i + 2] = file[32 + i];
      out[4 * i + 3] = 0;
    }
    return static_cast<int32_t>(n);
  }
  if (mapType == 2) {
    if (depth == 1) {
      const uint8_t e[8] = {2, 1, 0, 0, 5, 4, 3, 0};
      memcpy(out, e, 8);
      return 2;
    }
    if (depth == 8) {
      for (int i = 0; i < 16; ++i) {
        memset(out + 4 * i, 17 * i, 3);
        out[4 * i + 3] = 0;
      }
      return 16;
    }
    return 0;
  }
  if (depth == 1) {
    const uint8_t e[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    memcpy(out, e, 8);
    return 2;
  }
  if (depth == 8) {
    for (int i = 0; i < 256; ++i) {
      memset(out + 4 * i, i, 3);
      out[4 * i + 3] = 0;
    }
    return 256;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t t[kTrailer] = {};
  size_t fileSize = size;
  if (size >= kTrailer) {
    fileSize = size - kTrailer;
    memcpy(t, data + fileSize, kTrailer);
  }
  const uint8_t* file = data;

  const uint32_t bufferCode = ras::be16(t);
  const uint32_t readBufferSize = bufferCode < 0x8000 ? bufferCode % 512 : bufferCode;
  const uint32_t heightMode = t[2] >> 5;
  const int32_t heightSmall = static_cast<int32_t>(((t[2] & 0x1F) << 8 | t[3]) % 300);
  const uint8_t depthCode = t[4];
  const int32_t stopRow = t[5] == 0xFF ? -1 : t[5];
  const int32_t stopResult = kStopResults[t[6] % 5];
  const size_t windowRows = kWindows[t[6] / 5 % 4];
  const uint8_t mode = t[7];
  const uint32_t value = ras::be16(t + 8);
  const bool checked = (mode & 1) == 0;

  kvcReset();
  kvcSetJournal(0);
  kvcSetChecked(checked ? 1 : 0);
  kvcAddMemoryFile(kName, file, fileSize);

  // ---- probe, as the host does before a load
  static FltFileInfo info;
  memset(&info, 0, sizeof info);
  if (fuzz::probeFile(kName, &info) != FLT_OK) {
    // Loads of files the probe refused are still asked of the module: the
    // host may hand in any record. Take one from the trailer.
    info.format = (value & 1) ? FLT_FORMAT_RAS : FLT_FORMAT_RAS_RLE;
    info.width = static_cast<int32_t>(value % 97);
    info.height = static_cast<int32_t>(t[3] % 17);
    info.bitsPerPixel = 8;
  }
  // ---- fields of the record the host changed
  if (mode & 4) {
    const int32_t formats[] = {0, FLT_FORMAT_RAS, FLT_FORMAT_RAS_RLE, 1};
    info.format = formats[value % 4];
  }
  if (mode & 8) {
    const int32_t widths[] = {-1, 65536, static_cast<int32_t>(value & 0xFF), 0, 65535, INT32_MIN};
    info.width = widths[(value >> 8) % 6];
  }
  if (mode & 16) {
    const int32_t heights[] = {-1, 0, static_cast<int32_t>(value & 0x3FF), INT32_MAX};
    info.height = heights[(value >> 10) % 4];
  }
  if (mode & 32) {
    const int32_t depths[] = {0, 2, 16, 24, 32, 1, 4, 8, 33};
    info.bitsPerPixel = depths[value % 9];
  }
  const bool fakeSize = (mode & 2) != 0;
  int64_t fakeValue = 0;
  if (fakeSize) {
    const int64_t sizes[] = {0x7FFFFFFF, 0, -1, static_cast<int64_t>(value), static_cast<int64_t>(fileSize) + 1,
                             static_cast<int64_t>(fileSize) - 1};
    fakeValue = sizes[((mode >> 6) | (value >> 14) << 2) % 6];
    kvcFakeFileSize(1, fakeValue);
  }

  // ---- the host bitmap
  static FltBitmap bitmap;
  static FltBitmap bitmapBefore;
  memset(&bitmap, 0x6B, sizeof bitmap);
  int32_t height = 0;
  switch (heightMode) {
    case 0: height = info.height; break;
    case 1: height = info.height - 1; break;
    case 2: height = info.height < INT32_MAX ? info.height + 1 : 0; break;
    case 3: height = 0; break;
    case 4: height = -1 - heightSmall; break;
    case 5: height = heightSmall; break;
    case 6: height = INT32_MAX; break;
    default: height = INT32_MIN + heightSmall; break;
  }
  bitmap.height = height;
  {
    const int32_t depths[] = {1, 4, 8, 16, 24, 32, 0, 2, 15, 33, -1, 64};
    bitmap.bitsPerPixel = depthCode < 200 ? (depthHasRows(info.bitsPerPixel) ? info.bitsPerPixel : 8)
                                          : depths[depthCode % 12];
  }
  memcpy(&bitmapBefore, &bitmap, sizeof bitmap);
  static FltFileInfo infoBefore;
  memcpy(&infoBefore, &info, sizeof info);

  // ---- what a plain reading predicts up to the row loop
  Expected e{file, fileSize, 0, 0, false, {}, 0};
  int32_t want = 0;  // 0: the rows decide
  int32_t wantPalette = 0;
  static uint8_t palette[256 * 4];
  uint32_t type = 0;
  const int32_t bd = bitmap.bitsPerPixel;
  const int64_t endOfFile = fakeSize ? fakeValue : static_cast<int64_t>(fileSize);
  if (!(depthHasRows(bd) || bd == 16)) {
    want = FLT_ERR_DEPTH;
  } else if (info.format != FLT_FORMAT_RAS && info.format != FLT_FORMAT_RAS_RLE) {
    want = FLT_ERR_FORMAT;
  } else if (endOfFile <= 0 || endOfFile == 0x7FFFFFFF || fileSize < 32) {
    want = FLT_ERR_READ;
  } else {
    type = ras::field16(file, 20);
    const uint32_t mapType = ras::field16(file, 24), mapLength = ras::field16(file, 28);
    const bool mapRead = mapType == 1 && mapLength != 0;
    if (mapRead && fileSize < 32 + size_t{mapLength}) {
      want = FLT_ERR_READ;
    } else if (!depthHasRows(info.bitsPerPixel) || info.width < 0 || info.width > 0xFFFF) {
      want = FLT_ERR_FORMAT;
    } else {
      wantPalette = expectedPalette(file, mapType, mapLength, info.bitsPerPixel, palette);
      e.encoded = type == 2;
      e.dataStart = 32 + (mapRead ? mapLength : 0);
      const int64_t length = ras::rowLength(info.width, info.bitsPerPixel);
      const int64_t padded = ras::paddedRowLength(length);
      e.rowBytes = padded;
      if (!e.encoded) {
        const int32_t product =
            static_cast<int32_t>(static_cast<uint32_t>(info.height) * static_cast<uint32_t>(length));
        if (endOfFile == e.dataStart + product) e.rowBytes = length;
      }
      if (readBufferSize == 0) {
        want = FLT_ERR_NO_MEMORY;
      } else if (e.encoded) {
        const int64_t rows = int64_t{bitmap.height} + 1;
        if (rows < 1 || !ras::blockFits(static_cast<uint64_t>(rows), static_cast<uint64_t>(padded))) {
          want = FLT_ERR_NO_MEMORY;
        } else {
          e.capacity = static_cast<uint64_t>(rows) * static_cast<uint64_t>(padded);
          if (e.capacity > kMaxExpansion) {
            kvcReset();
            return 0;  // too large to fuzz quickly
          }
          const uint64_t count = endOfFile > e.dataStart ? static_cast<uint64_t>(endOfFile - e.dataStart) : 0;
          const uint64_t real = fileSize > static_cast<uint64_t>(e.dataStart) ? fileSize - e.dataStart : 0;
          const uint64_t needed = real + 3 * e.capacity + 3;
          const size_t streamLength = static_cast<size_t>(count < needed ? count : needed);
          std::vector<uint8_t> stream(streamLength);
          for (size_t k = 0; k < streamLength; ++k) stream[k] = e.byteAt(static_cast<uint64_t>(e.dataStart) + k);
          e.expansion = rastest::rleDecode(stream.data(), streamLength, static_cast<size_t>(e.capacity));
          e.expansion.resize(static_cast<size_t>(e.capacity), 0);
        }
      }
    }
  }

  // ---- the load
  SinkState s{&info, &bitmap, &e, checked, 0, stopRow, stopResult, 0, 1, {}};
  FltLoadRequest request;
  memset(&request, 0x3C, sizeof request);
  request.fileName = kName;
  request.bitmap = &bitmap;
  request.rowSink = sink;
  request.userData = reinterpret_cast<FltOpaque>(&s);
  request.readBufferSize = readBufferSize;
  request.fileInfo = &info;
  // Every window's rows are compared with the whole expansion by the sink.
#if defined(_WIN32)
  // Through Kfrasu.dll (the wine replay) only the exports are there, and the
  // DLL keeps fltLoad's window.
  (void)windowRows;
  const int32_t status = fltLoad(&request);
#else
  const int32_t status = windowRows == ras::kDefaultWindowRows ? fltLoad(&request)
                                                               : ras::loadImage(&request, windowRows);
#endif

  if (want != 0) {
    FUZZ_CHECK(status == want);
    FUZZ_CHECK(s.nextRow == 0);
  } else {
    // Rows run to the record's height, to the sink's stop, or (run-length) to
    // the end of the expansion buffer.
    FUZZ_CHECK(status == s.lastResult);
    if (status == 1) {
      int64_t rows = info.height < 0 ? 0 : info.height;
      if (e.encoded && e.rowBytes > 0) {
        const int64_t fit = static_cast<int64_t>(e.capacity / static_cast<uint64_t>(e.rowBytes));
        if (fit < rows) rows = fit;
      }
      FUZZ_CHECK(s.nextRow == rows);
    }
  }
  FUZZ_CHECK(memcmp(&info, &infoBefore, sizeof info) == 0);
  // Palette, row order and color order are the only bitmap fields a load sets,
  // and it sets them before any block is taken.
  const bool described = want == 0 || want == FLT_ERR_NO_MEMORY;
  static FltBitmap expectBitmap;
  memcpy(&expectBitmap, &bitmapBefore, sizeof bitmap);
  if (described) {
    if (wantPalette > 0) expectBitmap.colorCount = wantPalette;
    expectBitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
    expectBitmap.colorOrder = type == 3 ? 0 : 1;
  }
  FUZZ_CHECK(memcmp(&bitmap, &expectBitmap, sizeof bitmap) == 0);
  static uint8_t got[256 * 4];
  const int32_t gotCount = kvcLastPalette(got, 256);
  FUZZ_CHECK(gotCount == (described ? wantPalette : 0));
  if (described && wantPalette > 0) FUZZ_CHECK(memcmp(got, palette, 4 * static_cast<size_t>(wantPalette)) == 0);

  fuzz::requireEndCheck();
  kvcReset();
  return 0;
}
