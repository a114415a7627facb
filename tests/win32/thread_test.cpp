// Loads and saves of different files, with different records, on several
// threads at once. Each thread saves its own image to its own file, probes and
// loads it back, and loads a file that every thread reads; every byte of every
// result must be what the same call gives when it runs alone. Built natively
// (plain, and with ThreadSanitizer) and for the DLL under wine.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <thread>
#endif

#include "fault_host.h"
#include "host_records.h"
#include "kv_control.h"
#include "load_host.h"
#include "ras_host.h"
#include "raster_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
// This also sizes kKinds, so a larger value needs more kinds: an entry left without an initializer
// is all zeros, a depth of 0 included.
constexpr int kThreads = 8;
constexpr int kRounds = 40;
// The one file name used by more than one thread. It is added once, before the threads start, and
// from then on only probed and loaded.
const std::u16string kShared = u"shared.ras";

// One kind per thread: every depth, plain and run-length; the map entries are
// the color count of the save.
using faulthost::LoadCase;
const std::vector<LoadCase> kKinds = faulthost::loadCases(
    {"d1_plain_map_77x9", "d4_rle_map_31x7", "d8_plain_map_203x11", "d8_rle_map_129x13", "d24_plain_45x8",
     "d24_rle_61x9", "d32_plain_19x10", "d32_rle_37x12"});

// What one thread's round gave.
struct Round {
  int32_t saveStatus = 0, probeStatus = 0, loadStatus = 0, sharedStatus = 0;
  int finishCalls = 0;
  Bytes file;
  FltFileInfo info{};
  std::vector<Bytes> rows, sharedRows;
  // The palette each load handed its bitmap: entry count (-1 for none) and entries.
  int32_t paletteCount = 0, sharedPaletteCount = 0;
  Bytes palette, sharedPalette;
  bool operator==(const Round& o) const {
    return saveStatus == o.saveStatus && probeStatus == o.probeStatus && loadStatus == o.loadStatus &&
           sharedStatus == o.sharedStatus && finishCalls == o.finishCalls && file == o.file &&
           memcmp(&info, &o.info, sizeof info) == 0 && rows == o.rows && sharedRows == o.sharedRows &&
           paletteCount == o.paletteCount && palette == o.palette && sharedPaletteCount == o.sharedPaletteCount &&
           sharedPalette == o.sharedPalette;
  }
};

std::ostream& operator<<(std::ostream& os, const Round& r) {
  return os << "save " << r.saveStatus << ", probe " << r.probeStatus << ", load " << r.loadStatus << ", shared "
            << r.sharedStatus << ", finish calls " << r.finishCalls << ", " << r.file.size() << " file bytes, "
            << r.rows.size() << " rows, " << r.sharedRows.size() << " shared rows, palettes of "
            << r.paletteCount << " and " << r.sharedPaletteCount << " entries";
}

// Thread 3 gets thread3.ras. The number keeps the files apart, so no thread saves over a file
// another is reading back.
std::u16string fileName(int thread) { return u"thread" + rastest::u16(std::to_string(thread)) + u".ras"; }

int32_t probe(const std::u16string& name, FltFileInfo* info) {
  const KvFile f = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  FltInfoRequest request{};
  request.file = f;
  request.fileInfo = info;
  const int32_t status = fltInfo(&request);
  kvCloseFile(f);
  return status;
}

int32_t load(const std::u16string& name, const FltFileInfo& probed, uint32_t readBufferSize,
             std::vector<Bytes>* rows, int32_t* paletteCount, Bytes* palette) {
  faulthost::Sink sink;
  sink.rowBytes = faulthost::paddedRowLength(probed.width, probed.bitsPerPixel);
  hostrec::LoadCall call(name.c_str(), probed.width, probed.height, probed.bitsPerPixel, false, readBufferSize,
                         faulthost::keepRow, &sink);
  call.info = probed;
  const int32_t status = call.run();
  *rows = sink.rows;
  *paletteCount = rastest::takePalette(&call.bitmap, palette);
  return status;
}

Round runRound(int thread) {
  const LoadCase& k = kKinds[static_cast<size_t>(thread)];
  const std::u16string name = fileName(thread);
  Round r;
  // The host's callbacks find their host through the records they are handed.
  faulthost::SaveHost h;
  const size_t padded = faulthost::paddedRowLength(k.width, k.depth);
  hostrec::setUpSave(h, k.width, k.height, k.depth, 0, static_cast<int32_t>(k.mapEntries),
                     faulthost::pixels(padded, k.height, static_cast<uint32_t>(thread * 31 + 5)),
                     static_cast<uint32_t>(thread + 1));
  hostrec::SaveCall call(name.c_str(), h, k.depth, k.encoded);
  kvcAddMemoryFile(name.c_str(), nullptr, 0);
  r.saveStatus = call.run();
  r.finishCalls = h.finishCalls;
  r.file = hostrec::memoryFile(name.c_str());
  r.probeStatus = probe(name, &r.info);
  r.loadStatus = load(name, r.info, k.readBufferSize, &r.rows, &r.paletteCount, &r.palette);
  FltFileInfo shared{};
  r.sharedStatus = probe(kShared, &shared) == FLT_OK
                       ? load(kShared, shared, 100, &r.sharedRows, &r.sharedPaletteCount, &r.sharedPalette)
                       : -100;
  return r;
}

// alone is filled before the threads start and only read afterwards. Each thread appends to its
// own failures, so no lock is needed.
struct Worker {
  int thread = 0;
  Round alone;
  std::vector<std::string> failures;
};

void work(Worker& w) {
  for (int round = 0; round < kRounds; ++round) {
    const Round r = runRound(w.thread);
    // Differences are kept as text, and the main thread asserts on them once the threads have
    // ended.
    if (!(r == w.alone)) {
      std::ostringstream s;
      s << "thread " << w.thread << " round " << round << ": " << r << "; alone: " << w.alone;
      w.failures.push_back(s.str());
    }
  }
}

#if defined(_WIN32)
DWORD WINAPI workOn(void* w) {
  work(*static_cast<Worker*>(w));
  return 0;
}
#endif

// Threads hold pointers or references to the elements of workers, so the vector must not grow or
// move until all have been waited for.
void runAll(std::vector<Worker>& workers) {
#if defined(_WIN32)
  std::vector<HANDLE> handles;
  for (Worker& w : workers) handles.push_back(CreateThread(nullptr, 0, workOn, &w, 0, nullptr));
  for (HANDLE h : handles) {
    ASSERT_NE(h, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
#else
  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back([&w] { work(w); });
  for (std::thread& t : threads) t.join();
#endif
}

TEST(Threads, LoadsAndSavesOfDifferentFilesAtOnceGiveWhatEachGivesAlone) {
  kvcReset();
  const faulthost::RasFile shared = faulthost::makeRas(150, 20, 8, true, 256, 77);
  kvcAddMemoryFile(kShared.c_str(), shared.bytes.data(), shared.bytes.size());

  std::vector<Worker> workers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    Worker& w = workers[static_cast<size_t>(t)];
    w.thread = t;
    w.alone = runRound(t);
    // Alone, each call does what the tests' own coder says.
    const LoadCase& k = kKinds[static_cast<size_t>(t)];
    const size_t padded = faulthost::paddedRowLength(k.width, k.depth);
    EXPECT_EQ(w.alone.saveStatus, FLT_OK);
    EXPECT_EQ(w.alone.finishCalls, 1);
    EXPECT_EQ(w.alone.probeStatus, FLT_OK);
    EXPECT_EQ(w.alone.loadStatus, FLT_OK);
    const Bytes image = faulthost::pixels(padded, k.height, static_cast<uint32_t>(t * 31 + 5));
    EXPECT_EQ(w.alone.rows, rastest::rowsOf(image, padded, static_cast<size_t>(k.height)));
    const size_t head = 32 + (k.depth <= 8 ? 3 * size_t{k.mapEntries} : 0);
    ASSERT_GE(w.alone.file.size(), head);
    const Bytes stream(w.alone.file.begin() + static_cast<ptrdiff_t>(head), w.alone.file.end());
    EXPECT_EQ(k.encoded ? rastest::rleDecode(stream) : stream, image);
    // A load of a file with a map hands its bitmap the map; one without none.
    const Bytes map(w.alone.file.begin() + 32, w.alone.file.begin() + static_cast<ptrdiff_t>(head));
    EXPECT_EQ(w.alone.paletteCount, k.depth <= 8 ? static_cast<int32_t>(k.mapEntries) : -1);
    EXPECT_EQ(w.alone.palette, rastest::paletteFromMap(map));
    EXPECT_EQ(w.alone.sharedStatus, FLT_OK);
    EXPECT_EQ(w.alone.sharedRows, rastest::rowsOf(shared.data, 150, 20));
    EXPECT_EQ(w.alone.sharedPaletteCount, 256);
    EXPECT_EQ(w.alone.sharedPalette, rastest::paletteFromMap(Bytes(shared.bytes.begin() + 32, shared.bytes.begin() + 32 + 768)));
  }
  EXPECT_EQ(rastest::endCheckProblems(), "");

  runAll(workers);
  for (const Worker& w : workers) {
    EXPECT_TRUE(w.failures.empty()) << w.failures.size() << " rounds differ, the first: " << w.failures.front();
  }
  // Every file closed and every block released once, over all threads.
  EXPECT_EQ(rastest::endCheckProblems(), "");
  kvcReset();
}

}  // namespace
