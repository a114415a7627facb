// The fault sweep as a transcript: every load and save kind run clean, then
// with each allocation failed, each read cut short or reporting more than it
// was asked for, each seek failed, the
// open failed, the file's size faked, the host's callbacks stopping, one at
// a time. For each run it prints the status, a digest of what the host
// received and the kernel's whole journal (every call in order, releases and
// closes included) and its end check. Built natively and for the DLL: the
// two transcripts must be the same line for line (compare_sweep.sh), so the
// shipped binary makes the same calls in the same order with the same results
// on every path as the code the native suites check. Exits 1 when an end
// check fails.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "fault_host.h"
#include "host_records.h"
#include "journal.h"
#include "kv_control.h"
#include "load_host.h"
#include "ras_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr KvChar kName[] = u"sweep.ras";
int g_leaks = 0;

uint64_t digest(const Bytes& b, uint64_t h = 1469598103934665603ull) {
  for (uint8_t v : b) h = (h ^ v) * 1099511628211ull;
  return h;
}

// Prints one run: its name, status, what the host got, the journal and the end check.
void record(const std::string& name, int32_t status, const std::vector<Bytes>& rows, const Bytes& file) {
  uint64_t h = digest({});
  size_t bytes = 0;
  for (const Bytes& r : rows) {
    h = digest(r, h);
    bytes += r.size();
  }
  printf("== %s\nstatus %d\nrows %zu (%zu bytes) %016llx\nfile %zu %016llx\n", name.c_str(), status, rows.size(),
         bytes, static_cast<unsigned long long>(h), file.size(), static_cast<unsigned long long>(digest(file)));
  for (const std::string& line : journal::lines()) printf("%s\n", line.c_str());
  const std::string problems = rastest::endCheckProblems();
  printf("end %s\n", problems.empty() ? "clean" : problems.c_str());
  if (!problems.empty()) ++g_leaks;
}

// What a run changes in the kernel before the call.
struct Fault {
  std::string name;
  int alloc = 0, read = 0, overRead = 0, seek = 0, write = 0;
  uint32_t count = 0;
  bool open = false;
  bool fakeSize = false;
  int64_t size = 0;
  int32_t stopAt = -1, stopWith = 1;  // the host's callback answers stopWith at this row (or call)
  int32_t prepareResult = 1;
  void apply() const {
    kvcFailAllocation(alloc);
    kvcShortRead(read, count);
    kvcOverRead(overRead, count);
    kvcFailSeek(seek);
    kvcShortWrite(write, count);
    kvcFailOpen(open ? 1 : 0);
    kvcFakeFileSize(fakeSize ? 1 : 0, size);
  }
};

struct Counts {
  int allocs = 0, reads = 0, seeks = 0, writes = 0;
  std::vector<uint32_t> readAsked, writeAsked;
};
Counts countsOf() {
  const faulthost::Calls c = faulthost::countCalls();
  return {c.allocations, c.reads, c.seeks, c.writes, c.readAsked, c.writeAsked};
}

// Faults at every point a clean run reached.
std::vector<Fault> faultsFor(const Counts& c, bool save) {
  std::vector<Fault> out;
  for (int k = 1; k <= c.allocs; ++k) out.push_back({"allocation " + std::to_string(k) + " fails", k});
  for (int k = 1; k <= c.seeks; ++k) {
    Fault f{"seek " + std::to_string(k) + " fails"};
    f.seek = k;
    out.push_back(f);
  }
  for (int k = 1; k <= c.reads; ++k) {
    const uint32_t asked = c.readAsked[static_cast<size_t>(k - 1)];
    for (uint32_t got : {0u, asked / 2, asked ? asked - 1 : 0u}) {
      Fault f{"read " + std::to_string(k) + " gives " + std::to_string(got) + " of " + std::to_string(asked)};
      f.read = k;
      f.count = got;
      out.push_back(f);
    }
    // A kernel that reports more than it was asked for.
    for (uint32_t reported : {asked + 1, 0xFFFFFFFFu}) {
      Fault f{"read " + std::to_string(k) + " of " + std::to_string(asked) + " reports " + std::to_string(reported)};
      f.overRead = k;
      f.count = reported;
      out.push_back(f);
    }
  }
  for (int k = 1; k <= c.writes; ++k) {
    const uint32_t asked = c.writeAsked[static_cast<size_t>(k - 1)];
    for (uint32_t got : {0u, asked ? asked - 1 : 0u}) {
      Fault f{"write " + std::to_string(k) + " takes " + std::to_string(got) + " of " + std::to_string(asked)};
      f.write = k;
      f.count = got;
      out.push_back(f);
    }
  }
  Fault open{"open fails"};
  open.open = true;
  out.push_back(open);
  if (save) {
    for (int32_t p : {0, -3, 2}) {
      Fault f{"prepare answers " + std::to_string(p)};
      f.prepareResult = p;
      out.push_back(f);
    }
  }
  return out;
}

// ---------------------------------------------------------------- loads
using faulthost::LoadCase;
const std::vector<LoadCase> kLoads =
    faulthost::loadCases({"d1_plain", "d1_rle_map", "d4_plain_map", "d4_rle", "d8_plain_odd", "d8_plain",
                          "d8_rle_long_map_300", "d24_plain", "d24_rle_map", "d32_plain_map", "d32_rle"});

struct StopSink {
  faulthost::Sink sink;
  int32_t stopAt = -1, stopWith = 1;
};

int32_t FLT_STDCALL stopRow(FltFileInfo* info, FltBitmap* bitmap, uint8_t* row, uint32_t flags, int32_t index,
                            int32_t one, FltOpaque userData) {
  StopSink& s = *reinterpret_cast<StopSink*>(userData);
  faulthost::keepRow(info, bitmap, row, flags, index, one, reinterpret_cast<FltOpaque>(&s.sink));
  return index == s.stopAt ? s.stopWith : 1;
}

int32_t runLoad(const LoadCase& k, const faulthost::RasFile& f, const Fault& fault, std::vector<Bytes>* rows) {
  kvcReset();
  kvcAddMemoryFile(kName, f.bytes.data(), f.bytes.size());
  fault.apply();
  StopSink s;
  // The block the row sink is handed is read only as far as the shortest row of the kind.
  s.sink.rowBytes = faulthost::rowLength(k.width, k.depth);
  s.stopAt = fault.stopAt;
  s.stopWith = fault.stopWith;
  hostrec::LoadCall call(kName, k.width, k.height, k.depth, k.encoded, k.readBufferSize, stopRow, &s);
  const int32_t status = call.run();
  *rows = s.sink.rows;
  return status;
}

void sweepLoads() {
  for (const LoadCase& k : kLoads) {
    const faulthost::RasFile f = faulthost::makeRas(k.width, k.height, k.depth, k.encoded, k.mapEntries, 19);
    std::vector<Bytes> rows;
    const std::string base = std::string("load ") + k.name + " / ";
    record(base + "clean", runLoad(k, f, Fault{}, &rows), rows, {});
    const Counts clean = countsOf();
    std::vector<Fault> faults = faultsFor(clean, false);
    // The file's size as the kernel reports it, around every edge the loader looks at.
    const int64_t n = static_cast<int64_t>(f.bytes.size());
    const int64_t data = static_cast<int64_t>(f.dataStart);
    const int64_t unpadded = data + static_cast<int64_t>(faulthost::rowLength(k.width, k.depth)) * k.height;
    for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{31}, int64_t{32}, data, unpadded - 1, unpadded,
                         unpadded + 1, n - 1, n, n + 1, int64_t{0x7FFFFFFF}, int64_t{0x80000000},
                         (int64_t{1} << 32) + unpadded, int64_t{1} << 40}) {
      Fault fs{"file size " + std::to_string(size)};
      fs.fakeSize = true;
      fs.size = size;
      faults.push_back(fs);
    }
    for (int32_t at : {0, k.height - 1}) {
      for (int32_t with : {0, 2, -1}) {
        Fault st{"row sink answers " + std::to_string(with) + " at row " + std::to_string(at)};
        st.stopAt = at;
        st.stopWith = with;
        faults.push_back(st);
      }
    }
    for (const Fault& fault : faults) record(base + fault.name, runLoad(k, f, fault, &rows), rows, {});
  }
}

// ---------------------------------------------------------------- saves
struct SaveKind {
  const char* name;
  int32_t depth;
  bool encoded;
  int32_t width, height, colorCount;
};
const SaveKind kSaves[] = {
    {"d1 plain", 1, false, 4001, 70, 2}, {"d1 rle", 1, true, 301, 20, 2},   {"d4 rle", 4, true, 33, 9, 16},
    {"d8 plain", 8, false, 701, 50, 16}, {"d8 rle", 8, true, 71, 30, 256}, {"d24 plain", 24, false, 401, 30, 0},
    {"d24 rle", 24, true, 33, 20, 0},    {"d32 plain", 32, false, 300, 30, 0}, {"d32 rle", 32, true, 17, 25, 0},
};

struct SaveHost {
  faulthost::SaveHost h;
  int32_t prepareResult = 1;
  int32_t stopAt = -1, stopWith = 1;
};
SaveHost* g_host = nullptr;

int32_t FLT_STDCALL prepare(FltBitmap* bitmap, FltBitmap** converted, int32_t depth, uint32_t* flags,
                            uint8_t** lineBuffer, int32_t one, FltOpaque hostArg1, FltOpaque hostArg2,
                            FltColorTable** colorTable) {
  faulthost::prepare(bitmap, converted, depth, flags, lineBuffer, one, hostArg1, hostArg2, colorTable);
  kvcNote("prepare");
  return g_host->prepareResult;
}

int32_t FLT_STDCALL rowSource(FltBitmap* bitmap, FltBitmap* converted, uint8_t* rowBuffer, int32_t rowIndex,
                              int32_t one, uint32_t flags, FltOpaque hostArg1, FltOpaque hostArg2,
                              FltColorTable* colorTable) {
  if (g_host->h.sourceCalls == g_host->stopAt) {
    ++g_host->h.sourceCalls;
    return g_host->stopWith;
  }
  return faulthost::rowSource(bitmap, converted, rowBuffer, rowIndex, one, flags, hostArg1, hostArg2, colorTable);
}

int32_t runSave(const SaveKind& k, const Fault& fault, Bytes* file) {
  kvcReset();
  kvcAddMemoryFile(kName, nullptr, 0);
  fault.apply();
  SaveHost host;
  g_host = &host;
  host.prepareResult = fault.prepareResult;
  host.stopAt = fault.stopAt;
  host.stopWith = fault.stopWith;
  const size_t padded = faulthost::paddedRowLength(k.width, k.depth);
  hostrec::setUpSave(host.h, k.width, k.height, k.depth, 2, k.colorCount, faulthost::pixels(padded, k.height, 23), 7);
  hostrec::SaveCall call(kName, host.h, k.depth, k.encoded, FLT_ROW_ORDER_BOTTOM_UP, prepare, rowSource);
  const int32_t status = call.run();
  *file = hostrec::memoryFile(kName);
  g_host = nullptr;
  return status;
}

void sweepSaves() {
  for (const SaveKind& k : kSaves) {
    Bytes file;
    const std::string base = std::string("save ") + k.name + " / ";
    record(base + "clean", runSave(k, Fault{}, &file), {}, file);
    std::vector<Fault> faults = faultsFor(countsOf(), true);
    for (int32_t at : {0, k.height - 1}) {
      for (int32_t with : {0, -5}) {
        Fault st{"row source answers " + std::to_string(with) + " at call " + std::to_string(at)};
        st.stopAt = at;
        st.stopWith = with;
        faults.push_back(st);
      }
    }
    for (const Fault& fault : faults) record(base + fault.name, runSave(k, fault, &file), {}, file);
  }
}

}  // namespace

int main() {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);  // the same bytes as the native transcript
#endif
  sweepLoads();
  sweepSaves();
  kvcReset();
  fflush(stdout);
  if (g_leaks) fprintf(stderr, "%d runs left the kernel unclean\n", g_leaks);
  return g_leaks ? 1 : 0;
}
