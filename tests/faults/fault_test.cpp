// Every kernel fault at every point an operation reaches. Each load and save
// kind is first run clean and its kernel calls counted from the journal; then
// for each k the k-th allocation fails, the k-th read comes back short, the
// k-th write comes back short, the k-th seek fails, one at a time. The status
// must be what the module gives for that fault, the host must receive nothing
// it should not, and the kernel's end check must pass: every file closed,
// every block released once, every guard whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fault_host.h"
#include "kv_control.h"
#include "load_host.h"
#include "ras_host.h"
#include "rle_reference.h"

namespace {

using faulthost::Calls;
using faulthost::LoadCase;
using faulthost::RasFile;

constexpr KvChar kName[] = u"fault.ras";

// ====================================================================== loads

// Every load kind of the table: the sweep's small files and read buffers of a
// few bytes, the misaligned stacks' and the threads' wider ones.
const auto& kLoads = faulthost::kLoadCases;

struct LoadResult {
  int32_t status;
  faulthost::Sink sink;
};

// The row length the loader uses: plain files exactly as long as unpadded rows
// need are read unpadded, all others padded.
size_t rowInUse(const LoadCase& c, const RasFile& f) {
  const size_t length = faulthost::rowLength(c.width, c.depth);
  if (!c.encoded && f.bytes.size() == f.dataStart + length * static_cast<size_t>(c.height)) return length;
  return faulthost::paddedRowLength(c.width, c.depth);
}

LoadResult runLoad(const LoadCase& c, const RasFile& f) {
  kvcAddMemoryFile(kName, f.bytes.data(), f.bytes.size());
  static FltFileInfo info;
  memset(&info, 0, sizeof info);
  FltBitmap bitmap{};
  faulthost::putLoadRecords(info, bitmap, c.encoded ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS, c.width, c.height, c.depth);
  LoadResult r;
  r.sink.rowBytes = rowInUse(c, f);
  FltLoadRequest request{};
  request.fileName = kName;
  request.bitmap = &bitmap;
  request.rowSink = faulthost::keepRow;
  request.userData = reinterpret_cast<FltOpaque>(&r.sink);
  request.readBufferSize = c.readBufferSize;
  request.fileInfo = &info;
  r.status = fltLoad(&request);
  return r;
}

// The kernel calls a clean load of f makes.
Calls cleanLoadCalls(const LoadCase& c, const RasFile& f) {
  kvcReset();
  runLoad(c, f);
  return faulthost::countCalls();
}

// The reads before the read buffer's first fill: the field read, then the map
// read in pieces of 768 bytes.
int headerReadCount(const LoadCase& c) { return 1 + static_cast<int>((3 * c.mapEntries + 767) / 768); }

// The rows a load delivers when the bytes reaching the read buffer are stream
// (the file from the data start, then zeros).
std::vector<std::vector<uint8_t>> rowsFromStream(const LoadCase& c, const RasFile& f,
                                                 const std::vector<uint8_t>& stream) {
  const size_t n = rowInUse(c, f);
  std::vector<uint8_t> image;
  if (c.encoded) {
    // The coded length of the file decoded, clipped at (or filled with zeros
    // up to) one row more than the bitmap has.
    image = rastest::rleDecode(stream.data(), f.bytes.size() - f.dataStart);
    image.resize(n * static_cast<size_t>(c.height + 1), 0);
  } else {
    image.assign(stream.begin(), stream.end());
    image.resize(std::max(image.size(), n * static_cast<size_t>(c.height)), 0);
  }
  std::vector<std::vector<uint8_t>> rows;
  for (int32_t r = 0; r < c.height; ++r) {
    rows.emplace_back(image.begin() + static_cast<ptrdiff_t>(r * n),
                      image.begin() + static_cast<ptrdiff_t>((r + 1) * n));
  }
  return rows;
}

std::vector<uint8_t> cleanStream(const RasFile& f) {
  std::vector<uint8_t> s(f.bytes.begin() + static_cast<ptrdiff_t>(f.dataStart), f.bytes.end());
  s.resize(s.size() + 4096, 0);
  return s;
}

TEST(LoadFaults, CleanLoadsDeliverEveryRow) {
  for (const LoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    kvcReset();
    const RasFile f = faulthost::makeRas(c.width, c.height, c.depth, c.encoded, c.mapEntries, 3);
    const LoadResult r = runLoad(c, f);
    EXPECT_EQ(r.status, FLT_OK);
    EXPECT_EQ(r.sink.rows, rowsFromStream(c, f, cleanStream(f)));
    const Calls calls = faulthost::countCalls();
    EXPECT_EQ(calls.allocations, c.encoded ? 3 : 2);
    EXPECT_GE(calls.reads, 2 + (c.mapEntries ? 1 : 0));
    EXPECT_EQ(rastest::endCheckProblems(), "");
  }
}

TEST(LoadFaults, EveryFailedAllocationIsNoMemoryWithNothingDelivered) {
  for (const LoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    const RasFile f = faulthost::makeRas(c.width, c.height, c.depth, c.encoded, c.mapEntries, 5);
    const int allocations = cleanLoadCalls(c, f).allocations;
    for (int k = 1; k <= allocations; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      kvcReset();
      kvcFailAllocation(k);
      const LoadResult r = runLoad(c, f);
      EXPECT_EQ(r.status, FLT_ERR_NO_MEMORY);
      EXPECT_TRUE(r.sink.rows.empty());
      EXPECT_EQ(rastest::endCheckProblems(), "");
    }
  }
}

// A load with the k-th read faulted (set before): a header or map read that
// brings fewer than asked is a read error with no rows; a fill of the read
// buffer that brings got of asked bytes holds them, then zeros, and the file
// goes on from where the read left it at the next fill.
void expectReadFault(const LoadCase& c, const RasFile& f, int k, int headerReads, uint32_t asked, uint32_t got) {
  const LoadResult r = runLoad(c, f);
  if (k <= headerReads) {
    EXPECT_EQ(r.status, FLT_ERR_READ);
    EXPECT_TRUE(r.sink.rows.empty());
  } else {
    EXPECT_EQ(r.status, FLT_OK);
    const size_t fill = static_cast<size_t>(k - headerReads - 1) * c.readBufferSize;
    std::vector<uint8_t> stream = cleanStream(f);
    stream.insert(stream.begin() + static_cast<ptrdiff_t>(fill + got), asked - got, 0);
    EXPECT_EQ(r.sink.rows, rowsFromStream(c, f, stream));
  }
  EXPECT_EQ(rastest::endCheckProblems(), "");
}

TEST(LoadFaults, ShortHeaderOrMapReadIsReadErrorShortDataReadIsZeros) {
  for (const LoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    const RasFile f = faulthost::makeRas(c.width, c.height, c.depth, c.encoded, c.mapEntries, 7);
    const Calls clean = cleanLoadCalls(c, f);
    const uint32_t mapBytes = 3 * c.mapEntries;
    const int headerReads = headerReadCount(c);
    const int mapReads = headerReads - 1;
    ASSERT_EQ(clean.readAsked[0], 10u);
    for (int m = 0; m < mapReads; ++m) {
      ASSERT_EQ(clean.readAsked[static_cast<size_t>(1 + m)], std::min<uint32_t>(768, mapBytes - 768 * m));
    }
    for (int k = 1; k <= clean.reads; ++k) {
      const uint32_t asked = clean.readAsked[static_cast<size_t>(k - 1)];
      for (uint32_t got : {0u, asked - 1, asked / 2}) {
        if (got >= asked) continue;
        SCOPED_TRACE("read " + std::to_string(k) + " gives " + std::to_string(got) + " of " +
                     std::to_string(asked));
        kvcReset();
        kvcShortRead(k, got);
        expectReadFault(c, f, k, headerReads, asked, got);
      }
    }
  }
}

// A kernel that reports more bytes than were asked for (0xFFFFFFFF, or one
// more) and moves none: the header and map reads are read errors; a fill of
// the read buffer counts as no bytes read, so its bytes are zeros, never the
// fresh block's or the previous fill's.
TEST(LoadFaults, ReadReportingMoreThanAskedIsNoBytesRead) {
  for (const LoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    const RasFile f = faulthost::makeRas(c.width, c.height, c.depth, c.encoded, c.mapEntries, 8);
    const Calls clean = cleanLoadCalls(c, f);
    const int headerReads = headerReadCount(c);
    for (int k = 1; k <= clean.reads; ++k) {
      const uint32_t asked = clean.readAsked[static_cast<size_t>(k - 1)];
      for (uint32_t reported : {0xFFFFFFFFu, asked + 1}) {
        SCOPED_TRACE("read " + std::to_string(k) + " of " + std::to_string(asked) + " reports " +
                     std::to_string(reported));
        kvcReset();
        kvcOverRead(k, reported);
        expectReadFault(c, f, k, headerReads, asked, 0);  // nothing moved: as a read of 0
      }
    }
  }
}

// Plain rows are unpadded when the file is exactly as long as the rows need;
// the product of height and row length is taken in 64 bits, so an odd-row
// file past 2 GiB (65535 rows of 32769 bytes) still reads unpadded. The file
// holds a few rows, the kernel reports the whole size, and the row sink stops
// the load after three rows.
TEST(LoadFaults, UnpaddedRowTestOfLargeFilesIsTakenIn64Bits) {
  struct Case {
    const char* name;
    int32_t width, height, depth;
    int64_t extra;  // bytes the reported size has beyond the unpadded rows
    size_t wantRow;
  };
  const Case cases[] = {
      {"65535 x 32769 at 8 bits, exact: unpadded", 32769, 65535, 8, 0, 32769},
      {"65535 x 32769 at 8 bits, one byte more: padded", 32769, 65535, 8, 1, 32770},
      {"65535 x 10923 at 24 bits, exact: unpadded", 10923, 65535, 24, 0, 32769},
      {"65535 x 65535 at 8 bits, exact: unpadded", 65535, 65535, 8, 0, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t length = faulthost::rowLength(c.width, c.depth);
    rastest::RasterSpec s;
    s.width = static_cast<uint32_t>(c.width);
    s.height = static_cast<uint32_t>(c.height);
    s.depth = static_cast<uint32_t>(c.depth);
    s.type = 1;
    for (size_t k = 0; k < 4 * length; ++k) s.data.push_back(static_cast<uint8_t>(k * 7 + k / 251));
    const std::vector<uint8_t> bytes = rastest::buildRaster(s);
    kvcReset();
    kvcAddMemoryFile(kName, bytes.data(), bytes.size());
    kvcFakeFileSize(1, 32 + int64_t{c.height} * static_cast<int64_t>(length) + c.extra);
    FltFileInfo info{};
    FltBitmap bitmap{};
    faulthost::putLoadRecords(info, bitmap, FLT_FORMAT_RAS, c.width, c.height, c.depth);
    struct Stop {
      faulthost::Sink sink;
      int32_t rows = 0;
    } stop;
    stop.sink.rowBytes = c.wantRow;
    FltLoadRequest request{};
    request.fileName = kName;
    request.bitmap = &bitmap;
    request.rowSink = [](FltFileInfo* i, FltBitmap* b, uint8_t* row, uint32_t flags, int32_t index, int32_t one,
                         FltOpaque userData) FLT_STDCALL -> int32_t {
      Stop& st = *reinterpret_cast<Stop*>(userData);
      faulthost::keepRow(i, b, row, flags, index, one, reinterpret_cast<FltOpaque>(&st.sink));
      return ++st.rows < 3 ? 1 : 0;
    };
    request.userData = reinterpret_cast<FltOpaque>(&stop);
    request.readBufferSize = 65536;
    request.fileInfo = &info;
    EXPECT_EQ(fltLoad(&request), 0);
    const std::string rowBlock = "alloc(1," + std::to_string(c.wantRow) + ",";
    const std::vector<std::string> lines = journal::lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.compare(0, rowBlock.size(), rowBlock) == 0; }),
              1)
        << "a row block of " << c.wantRow << " bytes";
    ASSERT_EQ(stop.sink.rows.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
      const std::vector<uint8_t> want(s.data.begin() + static_cast<ptrdiff_t>(r * c.wantRow),
                                      s.data.begin() + static_cast<ptrdiff_t>((r + 1) * c.wantRow));
      EXPECT_TRUE(stop.sink.rows[r] == want) << "row " << r << " is not the file's row at " << r * c.wantRow;
    }
    EXPECT_EQ(rastest::endCheckProblems(), "");
  }
}

TEST(LoadFaults, EveryFailedSeekEndsCleanWithAStatusOfTheModule) {
  for (const LoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    const RasFile f = faulthost::makeRas(c.width, c.height, c.depth, c.encoded, c.mapEntries, 9);
    const int seeks = cleanLoadCalls(c, f).seeks;
    ASSERT_GE(seeks, 3);
    for (int k = 1; k <= seeks; ++k) {
      SCOPED_TRACE("seek " + std::to_string(k));
      kvcReset();
      kvcFailSeek(k);
      const LoadResult r = runLoad(c, f);
      // The first two seeks measure the file: failing either is a read error.
      if (k <= 2) {
        EXPECT_EQ(r.status, FLT_ERR_READ);
      } else {
        EXPECT_TRUE(r.status == FLT_OK || r.status == FLT_ERR_READ || r.status == FLT_ERR_FORMAT ||
                    r.status == FLT_ERR_NO_MEMORY)
            << r.status;
      }
      EXPECT_LE(r.sink.rows.size(), static_cast<size_t>(c.height));
      if (r.status != FLT_OK) {
        EXPECT_TRUE(r.sink.rows.empty());
      }
      EXPECT_EQ(rastest::endCheckProblems(), "");
    }
  }
}

TEST(LoadFaults, FailedOpenIsOpenErrorWithNothingTaken) {
  for (const LoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    const RasFile f = faulthost::makeRas(c.width, c.height, c.depth, c.encoded, c.mapEntries, 11);
    kvcReset();
    kvcFailOpen(1);
    const LoadResult r = runLoad(c, f);
    EXPECT_EQ(r.status, FLT_ERR_OPEN);
    const Calls calls = faulthost::countCalls();
    EXPECT_EQ(calls.allocations + calls.reads + calls.seeks, 0);
    EXPECT_EQ(rastest::endCheckProblems(), "");
  }
}

// ====================================================================== saves

struct SaveCase {
  const char* name;
  int32_t depth;
  bool encoded;
  int32_t width;
  int32_t height;
  int32_t colorCount;
};

// Plain saves large enough to fill the 32 KiB output buffer more than once.
const SaveCase kSaves[] = {
    {"d1_plain", 1, false, 4001, 150, 2},  {"d1_rle", 1, true, 301, 20, 2},
    {"d8_plain", 8, false, 701, 100, 16},  {"d8_rle", 8, true, 71, 30, 256},
    {"d24_plain", 24, false, 401, 60, 0},  {"d24_rle", 24, true, 33, 20, 0},
    {"d32_plain", 32, false, 300, 60, 0},  {"d32_rle", 32, true, 17, 25, 0},
};

struct SaveResult {
  int32_t status;
  int finishCalls;
  bool finishLast;
  std::vector<uint8_t> file;
};

SaveResult runSave(const SaveCase& c) {
  kvcAddMemoryFile(kName, nullptr, 0);
  faulthost::SaveHost h;
  faulthost::g_saveHost = &h;
  h.rowBytes = faulthost::paddedRowLength(c.width, c.depth);
  h.image = faulthost::pixels(h.rowBytes, c.height, 13);
  h.line.assign(h.rowBytes + 4, 0);
  h.converted.width = c.width;
  h.converted.height = c.height;
  h.converted.bitsPerPixel = c.depth;
  h.converted.bytesPerLine = static_cast<int32_t>(h.rowBytes + 4);
  h.converted.colorCount = c.colorCount;
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < 4; ++k) h.table.entries[i][k] = static_cast<uint8_t>(i + 40 * k);
  }
  FltBitmap bitmap{};
  bitmap.width = c.width;
  bitmap.height = c.height;
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  FltSaveRequest request{};
  request.fileName = kName;
  request.bitmap = &bitmap;
  request.bitsPerPixel = c.depth;
  request.format = c.encoded ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
  request.hostArg1 = reinterpret_cast<FltOpaque>(&h);
  request.prepare = faulthost::prepare;
  request.finish = faulthost::finish;
  request.rowSource = faulthost::rowSource;
  SaveResult r;
  r.status = fltSave(&request);
  r.finishCalls = h.finishCalls;
  const std::vector<std::string> lines = journal::lines();
  r.finishLast = !lines.empty() && lines.back() == "note(finish)";
  r.file.resize(kvcGetMemoryFile(kName, nullptr, 0));
  kvcGetMemoryFile(kName, r.file.data(), r.file.size());
  faulthost::g_saveHost = nullptr;
  return r;
}

TEST(SaveFaults, CleanSavesWriteTheWholeFile) {
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.name);
    kvcReset();
    const SaveResult r = runSave(c);
    EXPECT_EQ(r.status, FLT_OK);
    EXPECT_EQ(r.finishCalls, 1);
    EXPECT_TRUE(r.finishLast);
    const Calls calls = faulthost::countCalls();
    EXPECT_EQ(calls.allocations, c.encoded ? 4 : 1);
    const size_t rowBytes = faulthost::paddedRowLength(c.width, c.depth);
    const size_t head = 32 + (c.depth <= 8 ? 3 * static_cast<size_t>(c.colorCount) : 0);
    if (c.encoded) {
      EXPECT_EQ(calls.writes, 2);
    } else {
      EXPECT_EQ(r.file.size(), head + rowBytes * static_cast<size_t>(c.height));
      EXPECT_GE(calls.writes, 3);  // two full buffers at least, then the rest
    }
    EXPECT_EQ(rastest::endCheckProblems(), "");
  }
}

TEST(SaveFaults, EveryFailedAllocationIsNoMemoryFinishedLast) {
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.name);
    kvcReset();
    runSave(c);
    const int allocations = faulthost::countCalls().allocations;
    for (int k = 1; k <= allocations; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      kvcReset();
      kvcFailAllocation(k);
      const SaveResult r = runSave(c);
      EXPECT_EQ(r.status, FLT_ERR_NO_MEMORY);
      EXPECT_EQ(r.finishCalls, 1);
      EXPECT_TRUE(r.finishLast);
      EXPECT_TRUE(r.file.empty());  // nothing is written before every block is had
      EXPECT_EQ(faulthost::countCalls().writes, 0);
      EXPECT_EQ(rastest::endCheckProblems(), "");
    }
  }
}

TEST(SaveFaults, EveryShortWriteIsWriteErrorFinishedLast) {
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.name);
    kvcReset();
    runSave(c);
    const Calls clean = faulthost::countCalls();
    for (int k = 1; k <= clean.writes; ++k) {
      const uint32_t asked = clean.writeAsked[static_cast<size_t>(k - 1)];
      ASSERT_GT(asked, 0u);
      for (uint32_t got : {0u, asked - 1}) {
        SCOPED_TRACE("write " + std::to_string(k) + " takes " + std::to_string(got) + " of " +
                     std::to_string(asked));
        kvcReset();
        kvcShortWrite(k, got);
        const SaveResult r = runSave(c);
        EXPECT_EQ(r.status, FLT_ERR_WRITE);
        EXPECT_EQ(r.finishCalls, 1);
        EXPECT_TRUE(r.finishLast);
        // The save stops at the short write.
        EXPECT_EQ(faulthost::countCalls().writes, k);
        EXPECT_EQ(rastest::endCheckProblems(), "");
      }
    }
  }
}

TEST(SaveFaults, EveryFailedSeekLeavesTheSaveWhole) {
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.name);
    kvcReset();
    const SaveResult clean = runSave(c);
    const int seeks = faulthost::countCalls().seeks;
    // A save writes straight through; a failed seek, wherever one is asked, changes nothing.
    for (int k = 1; k <= std::max(seeks, 1); ++k) {
      SCOPED_TRACE("seek " + std::to_string(k));
      kvcReset();
      kvcFailSeek(k);
      const SaveResult r = runSave(c);
      if (seeks == 0) {
        EXPECT_EQ(r.status, FLT_OK);
        EXPECT_EQ(r.file, clean.file);
      } else {
        EXPECT_TRUE(r.status == FLT_OK || r.status == FLT_ERR_WRITE) << r.status;
      }
      EXPECT_EQ(r.finishCalls, 1);
      EXPECT_TRUE(r.finishLast);
      EXPECT_EQ(rastest::endCheckProblems(), "");
    }
  }
}

TEST(SaveFaults, FailedOpenIsCreateErrorFinishedLast) {
  for (const SaveCase& c : kSaves) {
    SCOPED_TRACE(c.name);
    kvcReset();
    kvcFailOpen(1);
    const SaveResult r = runSave(c);
    EXPECT_EQ(r.status, FLT_ERR_CREATE);
    EXPECT_EQ(r.finishCalls, 1);
    EXPECT_TRUE(r.finishLast);
    EXPECT_EQ(faulthost::countCalls().allocations, 0);
    EXPECT_EQ(rastest::endCheckProblems(), "");
  }
}

}  // namespace
