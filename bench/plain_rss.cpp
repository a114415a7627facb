// Loads one Sun Raster file through the stand-in kernel (fast mode,
// 64 KiB read buffer, a row sink that sums every byte) and prints the peak
// resident size before and after. A plain load holds only the read buffer
// and one row, a run-length load one window of rows more, so the peak must
// not grow with the image.
//
//   ras_plain_rss FILE [LIMIT_KIB]    exit 0 when the peak stays under the limit (default 16384)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include "bench_support.h"
#include "kv_control.h"
#include "ras_core.h"

namespace {

long peakKiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [LIMIT_KIB]\n", argv[0]);
    return 2;
  }
  const long limit = argc > 2 ? atol(argv[2]) : 16384;
  kvcReset();
  kvcSetChecked(0);
  kvcSetJournal(0);
  const long before = peakKiB();

  const std::u16string name = bench::toKvName(argv[1]);
  FltFileInfo info;
  memset(&info, 0, sizeof info);
  if (!bench::describe(name, &info)) {
    fprintf(stderr, "fltInfo refused %s\n", argv[1]);
    return 1;
  }
  FltBitmap bitmap;
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.width = info.width;
  bitmap.height = info.height;
  bitmap.bitsPerPixel = info.bitsPerPixel;
  const int64_t rowBytes = ras::rowLength(info.width, info.bitsPerPixel);  // -1: a depth the load refuses
  bench::SinkTally tally{static_cast<size_t>(rowBytes < 0 ? 0 : rowBytes), 0, 0};
  FltLoadRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.rowSink = bench::sumRows;
  request.userData = reinterpret_cast<FltOpaque>(&tally);
  request.readBufferSize = 64 * 1024;
  request.fileInfo = &info;
  const int32_t status = fltLoad(&request);
  const long after = peakKiB();

  printf("%s: %d x %d x %d, status %d, %d rows, byte sum %llu\n", argv[1], info.width, info.height,
         info.bitsPerPixel, status, tally.rows, static_cast<unsigned long long>(tally.sum));
  printf("peak resident size: %ld KiB before the load, %ld KiB after (limit %ld KiB)\n", before, after,
         limit);
  char report[1024];
  if (!kvcEndCheck(report, sizeof report)) {
    fprintf(stderr, "kernel end check: %s\n", report);
    return 1;
  }
  if (status != FLT_OK || tally.rows != info.height) return 1;
  return after < limit ? 0 : 1;
}
