// fltSave with a host whose every answer comes from the input: the depth and
// format asked, prepare's result and the converted bitmap it hands back
// (width, height, bytesPerLine, colorCount, any of the three out-values left
// null), the color table, the row order, the row bytes, where the row source
// stops and with what, and one kernel fault (a failed allocation, a short
// write, a failed open). The status is predicted step by step; finish must
// come once, last, with everything closed and released; the end check must
// pass; a file written with status 1 must load back to the rows written.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "ras_core.h"

namespace {

constexpr KvChar kName[] = u"save.ras";
constexpr uint64_t kMaxImage = 2u << 20;  // larger images are skipped
constexpr uint32_t kSaveBuffer = 32768;
constexpr int32_t kHugeLine = 0x7FFFFFF0;

struct Host {
  // what prepare hands back
  int32_t prepareResult;
  bool nullConverted, nullLine, nullTable;
  FltBitmap converted;
  std::vector<uint8_t> line;  // the host's line buffer
  FltColorTable table;
  bool setFlags;
  uint32_t newFlags;
  // the request, for checking what comes back
  FltSaveRequest* request;
  uint32_t flagsAtPrepare;
  // rows
  const uint8_t* rowBytes;
  size_t rowBytesLength;
  size_t writeCount;  // bytes the source writes per row
  size_t padded;
  int32_t stopCall;  // 0-based source call that fails, -1 none
  int32_t stopResult;
  int32_t sourceCalls;
  int32_t nextRow, rowStep;
  std::vector<std::vector<uint8_t>> rows;  // padded bytes of each row index, as the module must write them
  // finish
  int32_t prepareCalls, finishCalls;
  FltBitmap** convertedSlot;
  uint8_t** lineSlot;
  FltColorTable** tableSlot;
  uint32_t* flagsSlot;
};

Host* g_host;  // the callbacks' view of the host (the module passes hostArg1 too)

int32_t FLT_STDCALL prepare(FltBitmap* bitmap, FltBitmap** converted, int32_t bitsPerPixel, uint32_t* flags,
                            uint8_t** lineBuffer, int32_t one, FltOpaque hostArg1, FltOpaque hostArg2,
                            FltColorTable** colorTable) {
  Host& h = *reinterpret_cast<Host*>(hostArg1);
  FUZZ_CHECK(&h == g_host);
  FUZZ_CHECK(hostArg2 == 0xB0B0u);
  FUZZ_CHECK(bitmap == h.request->bitmap && bitsPerPixel == h.request->bitsPerPixel && one == 1);
  FUZZ_CHECK(*flags == h.flagsAtPrepare);
  FUZZ_CHECK(converted && lineBuffer && colorTable);
  ++h.prepareCalls;
  h.convertedSlot = converted;
  h.lineSlot = lineBuffer;
  h.tableSlot = colorTable;
  h.flagsSlot = flags;
  *converted = h.nullConverted ? nullptr : &h.converted;
  *lineBuffer = h.nullLine ? nullptr : h.line.data();
  *colorTable = h.nullTable ? nullptr : &h.table;
  if (h.setFlags) *flags = h.newFlags;
  return h.prepareResult;
}

int32_t FLT_STDCALL rowSource(FltBitmap* bitmap, FltBitmap* converted, uint8_t* rowBuffer, int32_t rowIndex,
                              int32_t one, uint32_t flags, FltOpaque hostArg1, FltOpaque hostArg2,
                              FltColorTable* colorTable) {
  Host& h = *reinterpret_cast<Host*>(hostArg1);
  FUZZ_CHECK(hostArg2 == 0xB0B0u);
  FUZZ_CHECK(bitmap == h.request->bitmap && converted == &h.converted && one == 1);
  FUZZ_CHECK(colorTable == (h.nullTable ? nullptr : &h.table));
  FUZZ_CHECK(flags == h.request->flags);
  FUZZ_CHECK(rowIndex == h.nextRow);
  FUZZ_CHECK(rowBuffer != nullptr);
  h.nextRow += h.rowStep;
  const int32_t call = h.sourceCalls++;
  if (call == h.stopCall) return h.stopResult;
  for (size_t k = 0; k < h.writeCount; ++k) {
    const size_t at = static_cast<size_t>(rowIndex) * 131 + k * 7;
    rowBuffer[k] = h.rowBytesLength ? h.rowBytes[at % h.rowBytesLength] : static_cast<uint8_t>(at);
  }
  FUZZ_CHECK(rowIndex >= 0 && static_cast<size_t>(rowIndex) < h.rows.size());
  std::vector<uint8_t>& row = h.rows[static_cast<size_t>(rowIndex)];
  if (rowBuffer == h.line.data()) {
    // The host's own line buffer: whatever it holds goes out.
    row.assign(rowBuffer, rowBuffer + h.padded);
  } else {
    // The module's row buffer: what the source left unwritten is zero.
    row.assign(h.padded, 0);
    const size_t n = h.writeCount < h.padded ? h.writeCount : h.padded;
    if (n) memcpy(row.data(), rowBuffer, n);
  }
  return 1;
}

int32_t FLT_STDCALL finish(FltBitmap* bitmap, FltBitmap** converted, uint32_t* flags, uint8_t** lineBuffer,
                           FltColorTable** colorTable) {
  Host& h = *g_host;
  FUZZ_CHECK(bitmap == h.request->bitmap);
  FUZZ_CHECK(converted == h.convertedSlot && lineBuffer == h.lineSlot && colorTable == h.tableSlot &&
             flags == h.flagsSlot);
  FUZZ_CHECK(*converted == (h.nullConverted ? nullptr : &h.converted));
  FUZZ_CHECK(*lineBuffer == (h.nullLine ? nullptr : h.line.data()));
  FUZZ_CHECK(*colorTable == (h.nullTable ? nullptr : &h.table));
  ++h.finishCalls;
  // Finish comes last: the file is closed and every block released by now.
  fuzz::requireEndCheck();
  return 1;
}

// ---- load back
struct Back {
  const Host* host;
  int32_t height;
  int32_t next;
  bool bottomUp;
};

int32_t FLT_STDCALL backSink(FltFileInfo*, FltBitmap*, uint8_t* row, uint32_t, int32_t rowIndex, int32_t,
                             FltOpaque userData) {
  Back& b = *reinterpret_cast<Back*>(userData);
  FUZZ_CHECK(rowIndex == b.next);
  ++b.next;
  const int32_t source = b.bottomUp ? b.height - 1 - rowIndex : rowIndex;
  const std::vector<uint8_t>& want = b.host->rows[static_cast<size_t>(source)];
  FUZZ_CHECK(want.empty() || memcmp(row, want.data(), want.size()) == 0);
  return 1;
}

void loadBack(const Host& h, int32_t depth, bool encoded, int32_t width, int32_t height, int32_t colorCount,
              bool bottomUp, uint32_t readBufferSize) {
  const size_t headerBytes = 32 + (depth <= 8 ? 3 * static_cast<size_t>(colorCount) : 0);
  const size_t fileSize = kvcGetMemoryFile(kName, nullptr, 0);
  std::vector<uint8_t> file(fileSize);
  kvcGetMemoryFile(kName, file.data(), fileSize);
  FUZZ_CHECK(fileSize >= headerBytes);
  const uint8_t* p = file.data();
  auto be32 = [p](int o) {
    return static_cast<uint32_t>(p[o]) << 24 | static_cast<uint32_t>(p[o + 1]) << 16 |
           static_cast<uint32_t>(p[o + 2]) << 8 | p[o + 3];
  };
  FUZZ_CHECK(memcmp(p, "\x59\xA6\x6A\x95", 4) == 0);
  FUZZ_CHECK(be32(4) == static_cast<uint32_t>(width) && be32(8) == static_cast<uint32_t>(height));
  FUZZ_CHECK(be32(12) == static_cast<uint32_t>(depth));
  FUZZ_CHECK(be32(20) == (encoded ? 2u : 1u));
  FUZZ_CHECK(be32(24) == (depth <= 8 ? 1u : 0u));
  FUZZ_CHECK(be32(28) == (depth <= 8 ? 3u * static_cast<uint32_t>(colorCount) : 0u));
  FUZZ_CHECK(be32(16) == fileSize - headerBytes);
  if (!encoded) FUZZ_CHECK(fileSize - headerBytes == h.padded * static_cast<size_t>(height));
  for (int32_t i = 0; depth <= 8 && i < colorCount; ++i) {
    FUZZ_CHECK(p[32 + i] == h.table.entries[i][2]);
    FUZZ_CHECK(p[32 + colorCount + i] == h.table.entries[i][1]);
    FUZZ_CHECK(p[32 + 2 * colorCount + i] == h.table.entries[i][0]);
  }

  static FltFileInfo info;
  memset(&info, 0, sizeof info);
  FUZZ_CHECK(fuzz::probeFile(kName, &info) == FLT_OK);
  FUZZ_CHECK(info.width == width && info.height == height && info.bitsPerPixel == depth);
  FUZZ_CHECK(info.format == (encoded ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS));

  static FltBitmap bitmap;
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.height = height;
  bitmap.bitsPerPixel = depth;
  Back b{&h, height, 0, bottomUp};
  FltLoadRequest load;
  memset(&load, 0, sizeof load);
  load.fileName = kName;
  load.bitmap = &bitmap;
  load.rowSink = backSink;
  load.userData = reinterpret_cast<FltOpaque>(&b);
  load.readBufferSize = readBufferSize;
  load.fileInfo = &info;
  FUZZ_CHECK(fltLoad(&load) == FLT_OK);
  FUZZ_CHECK(b.next == height);
  if (depth <= 8 && colorCount > 0) {
    static uint8_t palette[256 * 4];
    FUZZ_CHECK(kvcLastPalette(palette, 256) == colorCount);
    for (int32_t i = 0; i < colorCount; ++i) {
      FUZZ_CHECK(memcmp(palette + 4 * i, h.table.entries[i], 3) == 0 && palette[4 * i + 3] == 0);
    }
  }
  fuzz::requireEndCheck();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const int32_t kDepths[] = {1, 4, 8, 24, 32};
  static const int32_t kBadDepths[] = {0, 16, 2, 33};
  const uint8_t depthCode = in.byte();
  const int32_t depth = depthCode < 240 ? kDepths[depthCode % 5] : kBadDepths[depthCode % 4];
  const uint8_t formatCode = in.byte();
  const int32_t format = formatCode == 0xFF ? 0 : (formatCode & 1) ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
  static const int32_t kPrepare[] = {1, 1, 1, 1, 2, 0, -1, -30};
  const int32_t prepareResult = kPrepare[in.byte() % 8];
  const uint8_t nulls = in.byte();
  const uint8_t widthCode = in.byte();
  const uint32_t widthValue = in.u16();
  const uint8_t heightCode = in.byte();
  const uint32_t heightValue = in.byte();
  const uint8_t lineCode = in.byte();
  const uint32_t colorValue = in.u16();
  const uint8_t orderCode = in.byte();
  const uint8_t stopCode = in.byte();
  const uint8_t stopResultCode = in.byte();
  const uint8_t faultCode = in.byte();
  const uint8_t faultAt = in.byte();
  const uint32_t faultCount = in.u16();
  const uint32_t requestFlags = in.u32();
  const uint8_t flagsCode = in.byte();
  const uint32_t newFlags = in.u32();
  const uint8_t sourceCode = in.byte();
  const uint32_t readBufferSize = 1 + in.u16() % 5000;

  // ---- the converted bitmap
  int32_t width = static_cast<int32_t>(widthValue % 600);
  if (widthCode >= 0xFC) {
    const int32_t special[] = {-1, 65535, 65536, INT32_MIN};
    width = special[widthCode & 3];
  }
  int32_t requestHeight = static_cast<int32_t>(heightValue % 64);
  int32_t height = requestHeight;
  switch (heightCode >= 0xF8 ? heightCode & 7 : 0xFF) {
    case 0: requestHeight = -1; height = -1; break;
    case 1: height = requestHeight + 1; break;
    case 2: requestHeight = 65536; height = 65536; break;
    case 3: height = -1; break;
    case 4: requestHeight = 0; height = 0; break;
    case 5: requestHeight = 300; height = 300; break;
    default: break;
  }
  const int64_t length = ras::rowLength(width < 0 ? 0 : width, depth < 0 ? 0 : depth);
  const int64_t padded = length < 0 ? 0 : ras::paddedRowLength(length);
  int64_t bpl = padded + static_cast<int64_t>(lineCode % 8) - 2;
  if (lineCode == 0x7F) bpl = kHugeLine;
  if (lineCode == 0xFF) bpl = -1;
  const bool encoded = format == FLT_FORMAT_RAS_RLE;
  if (bpl == kHugeLine && encoded && height >= 0 && height < 3) {
    requestHeight = height = 3;
  }
  if (bpl != kHugeLine && bpl > 0 && height > 0 && static_cast<uint64_t>(bpl) * static_cast<uint64_t>(height) > kMaxImage) {
    return 0;  // too large to fuzz quickly
  }
  int32_t colorCount = static_cast<int32_t>(colorValue % 300);
  if (colorValue == 0xFFFF) colorCount = -1;

  static Host h;
  h = Host{};
  g_host = &h;
  h.prepareResult = prepareResult;
  const bool nullsOn = (nulls & 0xF0) == 0xF0;
  h.nullConverted = nullsOn && (nulls & 1);
  h.nullLine = nullsOn && (nulls & 2);
  h.nullTable = nullsOn && (nulls & 4);
  memset(&h.converted, 0x4D, sizeof h.converted);
  h.converted.width = width;
  h.converted.height = height;
  h.converted.bitsPerPixel = depth;
  h.converted.bytesPerLine = static_cast<int32_t>(bpl);
  h.converted.colorCount = colorCount;
  h.padded = static_cast<size_t>(padded);
  // The host's line buffer holds bytesPerLine bytes (a huge claim is backed
  // by what a row can use); the source fills it, or only the unpadded row.
  const size_t fullWrite = static_cast<size_t>(bpl < 0 ? 0 : bpl);
  const size_t lineBytes = fullWrite < h.padded + 16 ? fullWrite : h.padded + 16;
  h.writeCount = lineBytes;
  if ((sourceCode & 3) == 3 && length >= 0 && h.writeCount > static_cast<size_t>(length)) {
    h.writeCount = static_cast<size_t>(length);
  }
  h.line.assign(lineBytes ? lineBytes : 1, 0x77);
  // The color table: the entries the header will hold come from the input,
  // the rest is a pattern.
  memset(h.table.head, 0x99, sizeof h.table.head);
  for (int32_t i = 0; i < 256; ++i) {
    for (int c = 0; c < 4; ++c) {
      h.table.entries[i][c] = depth <= 8 && i < colorCount ? in.byte() : static_cast<uint8_t>(i * 5 + c);
    }
  }
  h.setFlags = (flagsCode & 1) != 0;
  h.newFlags = newFlags;
  h.rowBytes = in.rest();
  h.rowBytesLength = in.left();
  h.stopCall = stopCode == 0xFF ? -1 : stopCode % 80;
  static const int32_t kStop[] = {0, -1, 2, -5, INT32_MIN};
  h.stopResult = kStop[stopResultCode % 5];
  const bool bottomUp = (orderCode & 1) != 0;

  static FltBitmap bitmap;
  memset(&bitmap, 0x2E, sizeof bitmap);
  bitmap.height = requestHeight;
  bitmap.rowOrder = bottomUp ? FLT_ROW_ORDER_BOTTOM_UP : (orderCode & 2 ? 0 : FLT_ROW_ORDER_TOP_DOWN);
  static FltBitmap bitmapBefore;
  memcpy(&bitmapBefore, &bitmap, sizeof bitmap);
  h.nextRow = bottomUp ? requestHeight - 1 : 0;
  h.rowStep = bottomUp ? -1 : 1;
  if (requestHeight >= 0 && requestHeight <= 65535) h.rows.resize(static_cast<size_t>(requestHeight));

  static FltSaveRequest request;
  memset(&request, 0x11, sizeof request);
  request.fileName = kName;
  request.bitmap = &bitmap;
  request.bitsPerPixel = depth;
  request.format = format;
  request.flags = requestFlags;
  request.hostArg1 = reinterpret_cast<FltOpaque>(&h);
  request.hostArg2 = 0xB0B0u;
  request.prepare = prepare;
  request.finish = finish;
  request.rowSource = rowSource;
  h.request = &request;
  const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
  // Header and map bytes of the file a save of these fields writes.
  const uint64_t headerBytes = 32 + (depth <= 8 && colorCount > 0 ? 3 * static_cast<uint64_t>(colorCount) : 0);
  h.flagsAtPrepare = requestFlags | (depthOk && depth > 8 ? FLT_FLAG_BPP_OVER8 : 0u);

  // ---- the kernel
  kvcReset();
  kvcSetJournal(0);
  kvcSetChecked(faultCode & 0x80 ? 0 : 1);
  kvcAddMemoryFile(kName, nullptr, 0);
  const int fault = faultCode % 4;  // 0 none, 1 allocation, 2 short write, 3 open
  const int k = 1 + faultAt % 8;
  if (fault == 1) kvcFailAllocation(k);
  if (fault == 2) kvcShortWrite(k, faultCount);
  if (fault == 3) kvcFailOpen(1);

  // ---- what the module must answer, step by step
  int32_t want = 0;
  bool wantPrepare = true;
  bool opened = false;
  if (!depthOk) {
    want = FLT_ERR_DEPTH;
    wantPrepare = false;
  } else if (prepareResult < 1) {
    want = prepareResult;
  } else if (h.nullConverted || (h.nullLine && !encoded) || (depth <= 8 && h.nullTable && colorCount > 0) ||
             requestHeight < 0 || height != requestHeight || width < 0 || width > 0xFFFF || height > 0xFFFF ||
             bpl < padded || (depth <= 8 && (colorCount < 0 || colorCount > 256))) {
    want = FLT_ERR_FORMAT;
  } else if (encoded && !ras::blockFits(2, static_cast<uint64_t>(bpl) * static_cast<uint64_t>(height))) {
    want = FLT_ERR_NO_MEMORY;  // refused before the file is created
  } else if (fault == 3) {
    want = FLT_ERR_CREATE;
  } else if (fault == 1 && k == 1) {
    want = FLT_ERR_NO_MEMORY;
    opened = true;
  } else {
    opened = true;
    const int32_t rows = height;
    int32_t failedAt = -1;  // 0-based source call that stops the save
    if (h.stopCall >= 0 && h.stopCall < rows) failedAt = h.stopCall;
    int writes = 0;
    auto writeFails = [&](uint64_t asked) {
      ++writes;
      return fault == 2 && writes == k && faultCount < asked;
    };
    if (encoded) {
      if (fault == 1 && k >= 2 && k <= 4) {
        want = FLT_ERR_NO_MEMORY;
      } else if (failedAt >= 0) {
        want = h.stopResult;
      } else {
        want = FLT_OK;  // the stream length is known only after the save; checked below
      }
    } else {
      uint64_t fill = headerBytes;
      bool stopped = false;
      for (int32_t r = 0; r < rows && !stopped; ++r) {
        if (r == failedAt) {
          want = h.stopResult;
          stopped = true;
          break;
        }
        for (uint64_t done = 0; done < h.padded;) {
          const uint64_t span = h.padded - done < kSaveBuffer - fill ? h.padded - done : kSaveBuffer - fill;
          fill += span;
          done += span;
          if (fill == kSaveBuffer) {
            if (writeFails(kSaveBuffer)) {
              want = FLT_ERR_WRITE;
              stopped = true;
              break;
            }
            fill = 0;
          }
        }
      }
      if (!stopped) want = writeFails(fill) ? FLT_ERR_WRITE : FLT_OK;
    }
  }

  const int32_t status = fltSave(&request);

  FUZZ_CHECK(h.prepareCalls == (wantPrepare ? 1 : 0));
  FUZZ_CHECK(h.finishCalls == (wantPrepare ? 1 : 0));
  if (wantPrepare) FUZZ_CHECK(request.flags == (h.setFlags ? h.newFlags : h.flagsAtPrepare));
  else FUZZ_CHECK(request.flags == requestFlags);
  FUZZ_CHECK(memcmp(&bitmap, &bitmapBefore, sizeof bitmap) == 0);
  if (!opened) FUZZ_CHECK(kvcGetMemoryFile(kName, nullptr, 0) == 0);
  if (encoded && opened && want == FLT_OK && fault == 2) {
    // Header and map in one write, then the stream in a second: either cut
    // short is a write error. The stream is the rows as gathered, encoded.
    std::vector<uint8_t> gathered;
    for (int32_t j = 0; j < height; ++j) {
      const std::vector<uint8_t>& row = h.rows[static_cast<size_t>(bottomUp ? height - 1 - j : j)];
      gathered.insert(gathered.end(), row.begin(), row.end());
    }
    const size_t count = rastest::rleEncode(gathered.data(), gathered.size()).size();
    if ((k == 1 && faultCount < headerBytes) || (k == 2 && faultCount < count)) want = FLT_ERR_WRITE;
  }
  FUZZ_CHECK_EQ(status, want);
  fuzz::requireEndCheck();

  if (status == FLT_OK) {
    kvcFailAllocation(0);
    kvcShortWrite(0, 0);
    loadBack(h, depth, encoded, width, height, colorCount, bottomUp, readBufferSize);
  }
  kvcReset();
  return 0;
}
