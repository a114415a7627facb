// One whole run-length save per process, as a host makes it: fltSave through
// the stand-in kernel in fast mode (fresh blocks, journal off) into a real
// file, with a row source that copies each row from the host's image. Prints
// the call's wall time and the page faults taken during it (first touches of
// fresh memory), so that what the save's blocks cost shows apart from the
// encoding. The host's image is made before the call and is not counted.
//
//   ras_save_touch WORKLOAD OUT.ras [small-pages]
//   ras_save_touch WORKLOAD encode
//   WORKLOAD: drawing8 | noise8 | escapes8 (8192 x 8192, 8 bits),
//             picture24 | noise24 (4096 x 4096, 24 bits)
//   small-pages: no transparent huge pages for this process (the stand-in
//   kernel asks for them on blocks of 1 MiB and more)
//
// Output: "<workload> <pages> ms=<call ms> faults=<minor faults in the call>
// file=<file bytes>". With encode instead of a file, the encoder alone, in
// process: ras::encodeRunLength over the image into a warm destination, 9
// times; "<workload> encode median=<ms> slowest=<ms> stream=<bytes>".
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kv_control.h"
#include "ras_core.h"
#include "ras_host.h"

namespace {

struct Host {
  FltBitmap converted{};
  std::vector<uint8_t> image;  // rows of bytesPerLine
  std::vector<uint8_t> line;
  FltColorTable table{};
  size_t rowBytes = 0;
};

int32_t FLT_STDCALL prepare(FltBitmap*, FltBitmap** converted, int32_t, uint32_t*, uint8_t** lineBuffer, int32_t,
                            FltOpaque hostArg1, FltOpaque, FltColorTable** colorTable) {
  Host& h = *reinterpret_cast<Host*>(hostArg1);
  *converted = &h.converted;
  *lineBuffer = h.line.data();
  *colorTable = &h.table;
  return 1;
}

int32_t FLT_STDCALL rowSource(FltBitmap*, FltBitmap*, uint8_t* row, int32_t index, int32_t, uint32_t,
                              FltOpaque hostArg1, FltOpaque, FltColorTable*) {
  Host& h = *reinterpret_cast<Host*>(hostArg1);
  memcpy(row, h.image.data() + static_cast<size_t>(index) * h.rowBytes, h.rowBytes);
  return 1;
}

int32_t FLT_STDCALL finish(FltBitmap*, FltBitmap**, uint32_t*, uint8_t**, FltColorTable**) { return 1; }

double nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long minorFaults() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: ras_save_touch drawing8|noise8|escapes8|picture24|noise24 OUT.ras [small-pages]\n");
    return 2;
  }
  const std::string workload = argv[1];
  const bool smallPages = argc > 3 && std::string(argv[3]) == "small-pages";
  if (smallPages) prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

  Host h;
  const bool deep = workload == "picture24" || workload == "noise24";
  const int side = deep ? 4096 : 8192;
  const int depth = deep ? 24 : 8;
  const size_t pixels = size_t{static_cast<size_t>(side)} * side;
  h.rowBytes = static_cast<size_t>(side) * (depth / 8);
  h.image.resize(h.rowBytes * side);
  if (workload == "drawing8") {
    bench::drawShapes(h.image.data(), side, side, 1);
  } else if (workload == "noise8" || workload == "noise24") {
    bench::fillNoise(h.image.data(), h.image.size(), 3);
  } else if (workload == "escapes8") {
    for (size_t k = 0; k < h.image.size(); ++k) h.image[k] = k % 2 ? static_cast<uint8_t>(0x41 + k % 7) : 0x80;
  } else if (workload == "picture24") {
    std::vector<uint8_t> indices(pixels);
    bench::drawShapes(indices.data(), side, side, 2);
    bench::colorize(indices.data(), h.image.data(), pixels);
  } else {
    fprintf(stderr, "unknown workload %s\n", workload.c_str());
    return 2;
  }
  h.line.resize(h.rowBytes);
  h.converted.width = side;
  h.converted.height = side;
  h.converted.bitsPerPixel = depth;
  h.converted.bytesPerLine = static_cast<int32_t>(h.rowBytes);
  h.converted.colorCount = depth <= 8 ? 256 : 0;
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) h.table.entries[i][c] = static_cast<uint8_t>(i);
  }

  if (std::string(argv[2]) == "encode") {
    std::vector<uint8_t> out(ras::encodedWorstCase(h.image.size()));
    std::vector<double> times;
    size_t count = 0;
    for (int r = 0; r < 9; ++r) {
      const double start = nowMs();
      ras::encodeRunLength(h.image.data(), out.data(), &count, h.image.size(), out.size());
      times.push_back(nowMs() - start);
    }
    std::sort(times.begin(), times.end());
    printf("%s encode median=%.1f slowest=%.1f stream=%zu\n", workload.c_str(), times[4], times[8], count);
    return 0;
  }

  FltBitmap bitmap{};
  bitmap.width = side;
  bitmap.height = side;
  bitmap.bitsPerPixel = depth;
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  const std::u16string name = bench::toKvName(argv[2]);
  FltSaveRequest request{};
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.bitsPerPixel = depth;
  request.format = FLT_FORMAT_RAS_RLE;
  request.hostArg1 = reinterpret_cast<FltOpaque>(&h);
  request.prepare = prepare;
  request.finish = finish;
  request.rowSource = rowSource;

  remove(argv[2]);
  kvcReset();
  kvcSetChecked(0);
  kvcSetJournal(0);
  const long faults = minorFaults();
  const double start = nowMs();
  const int32_t status = fltSave(&request);
  const double ms = nowMs() - start;
  const long taken = minorFaults() - faults;
  FILE* f = fopen(argv[2], "rb");
  long size = -1;
  if (f) {
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
  }
  if (status != FLT_OK) {
    fprintf(stderr, "fltSave returned %d\n", status);
    return 1;
  }
  printf("%s %s ms=%.1f faults=%ld file=%ld\n", workload.c_str(), smallPages ? "small" : "huge", ms, taken, size);
  return 0;
}
