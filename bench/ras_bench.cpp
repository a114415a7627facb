// Throughput of the loader, the saver and the run-length code, each beside a
// memcpy of the same byte count in the same run (the "<name>/memcpy" entry
// that follows it). Rates are in bytes of image rows per second.
//
// The input files are written once at start-up (RAS_BENCH_DIR, default
// /tmp/ras_bench), so they sit in the page cache; the loads and saves go
// through the file-backed stand-in kernel in fast mode with the journal off.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "kv_control.h"
#include "ras_core.h"
#include "ras_host.h"

namespace {

constexpr uint32_t kReadBufferSize = 64 * 1024;
constexpr int kSmallSide = 4096;  // 24-bit plain image, saves
constexpr int kLargeSide = 8192;  // 8-bit run-length images

// An image held in memory, and the file made from it.
struct Input {
  std::string label;
  int width = 0;
  int height = 0;
  int depth = 0;
  std::vector<uint8_t> pixels;   // rows, unpadded (all widths here give even rows)
  std::vector<uint8_t> encoded;  // run-length stream of pixels (8-bit inputs)
  uint64_t sum = 0;              // of all pixel bytes
  std::string path;
  std::u16string name;
  size_t rowBytes() const { return static_cast<size_t>(width) * depth / 8; }
  size_t bytes() const { return rowBytes() * height; }
};

std::string g_dir;

bool encodeInput(Input& in) {
  in.encoded.resize(ras::encodedWorstCase(in.pixels.size()));
  size_t count = 0;
  if (ras::encodeRunLength(in.pixels.data(), in.encoded.data(), &count, in.pixels.size(),
                           in.encoded.size()) != FLT_OK)
    return false;
  in.encoded.resize(count);
  return true;
}

bool makeFile(Input& in, bool runLength) {
  in.path = g_dir + "/" + in.label + ".ras";
  in.name = bench::toKvName(in.path);
  const bool gray = in.depth == 8;
  if (runLength) {
    return bench::writeFile(
        in.path,
        bench::rasHeader(in.width, in.height, in.depth, static_cast<uint32_t>(in.encoded.size()),
                         ras::RT_BYTE_ENCODED, gray),
        in.encoded.data(), in.encoded.size());
  }
  return bench::writeFile(in.path,
                          bench::rasHeader(in.width, in.height, in.depth, static_cast<uint32_t>(in.bytes()),
                                           ras::RT_STANDARD, gray),
                          in.pixels.data(), in.pixels.size());
}

// ------------------------------------------------------------------ memcpy
void benchMemcpy(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> source(bytes, 0x5A), target(bytes, 0);
  for (auto _ : state) {
    memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ------------------------------------------------------------------ loader
void benchLoad(benchmark::State& state, const Input* in) {
  FltFileInfo info;
  memset(&info, 0, sizeof info);
  if (!bench::describe(in->name, &info)) {
    state.SkipWithError("fltInfo refused the file");
    return;
  }
  FltBitmap bitmap;
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.width = info.width;
  bitmap.height = info.height;
  bitmap.bitsPerPixel = info.bitsPerPixel;
  bitmap.bytesPerLine = static_cast<int32_t>(in->rowBytes());
  bench::SinkTally tally{in->rowBytes(), 0, 0};
  FltLoadRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = in->name.c_str();
  request.bitmap = &bitmap;
  request.rowSink = bench::sumRows;
  request.userData = reinterpret_cast<FltOpaque>(&tally);
  request.readBufferSize = kReadBufferSize;
  request.fileInfo = &info;
  for (auto _ : state) {
    tally.sum = 0;
    tally.rows = 0;
    const int32_t status = fltLoad(&request);
    if (status != FLT_OK || tally.rows != in->height || tally.sum != in->sum) {
      state.SkipWithError("the load did not deliver the image");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in->bytes()));
}

// The expansion alone: the stream in memory into a buffer sized as the loader sizes it.
void benchExpand(benchmark::State& state, const Input* in) {
  const size_t padded = static_cast<size_t>(ras::paddedRowLength(static_cast<int64_t>(in->rowBytes())));
  const size_t capacity = padded * (static_cast<size_t>(in->height) + 1);
  std::vector<uint8_t> out(capacity, 0);
  {
    ras::RleExpander check;
    size_t produced = 0;
    ras::expandSpan(check, in->encoded.data(), in->encoded.size(), out.data(), capacity, produced);
    if (produced != in->bytes() || memcmp(out.data(), in->pixels.data(), produced) != 0) {
      state.SkipWithError("the expansion does not give back the image");
      return;
    }
  }
  for (auto _ : state) {
    ras::RleExpander expander;
    size_t produced = 0;
    ras::expandSpan(expander, in->encoded.data(), in->encoded.size(), out.data(), capacity, produced);
    benchmark::DoNotOptimize(produced);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in->bytes()));
  state.counters["ratio_in"] = static_cast<double>(in->encoded.size()) / static_cast<double>(in->bytes());
}

// ------------------------------------------------------------------ saver
void benchEncode(benchmark::State& state, const Input* in) {
  std::vector<uint8_t> out(ras::encodedWorstCase(in->pixels.size()), 0);
  for (auto _ : state) {
    size_t count = 0;
    const int32_t status =
        ras::encodeRunLength(in->pixels.data(), out.data(), &count, in->pixels.size(), out.size());
    if (status != FLT_OK || count != in->encoded.size()) {
      state.SkipWithError("the encoder failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in->bytes()));
  state.counters["ratio_out"] = static_cast<double>(in->encoded.size()) / static_cast<double>(in->bytes());
}

// The host of a save: prepare hands out the converted bitmap and the line
// buffer, rowSource copies the prepared row, finish has nothing to undo.
struct SaveHost {
  FltBitmap converted;
  std::vector<uint8_t> line;
  const Input* in;
};

int32_t FLT_STDCALL hostPrepare(FltBitmap*, FltBitmap** converted, int32_t, uint32_t*, uint8_t** lineBuffer,
                                int32_t, FltOpaque hostArg1, FltOpaque, FltColorTable** colorTable) {
  SaveHost* host = reinterpret_cast<SaveHost*>(hostArg1);
  *converted = &host->converted;
  *lineBuffer = host->line.data();
  *colorTable = nullptr;  // 24-bit: no map
  return FLT_OK;
}

int32_t FLT_STDCALL hostRowSource(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                                  uint32_t, FltOpaque hostArg1, FltOpaque, FltColorTable*) {
  const SaveHost* host = reinterpret_cast<const SaveHost*>(hostArg1);
  const size_t rowBytes = host->in->rowBytes();
  memcpy(rowBuffer, host->in->pixels.data() + static_cast<size_t>(rowIndex) * rowBytes, rowBytes);
  return FLT_OK;
}

int32_t FLT_STDCALL hostFinish(FltBitmap*, FltBitmap**, uint32_t*, uint8_t**, FltColorTable**) {
  return FLT_OK;
}

void benchSave(benchmark::State& state, const Input* in, bool runLength) {
  SaveHost host;
  memset(&host.converted, 0, sizeof host.converted);
  host.converted.width = in->width;
  host.converted.height = in->height;
  host.converted.bitsPerPixel = in->depth;
  host.converted.bytesPerLine = static_cast<int32_t>(in->rowBytes());
  host.line.assign(in->rowBytes(), 0);
  host.in = in;
  FltBitmap bitmap = host.converted;
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  const std::string path = g_dir + "/saved_" + in->label + (runLength ? "_rle" : "_plain") + ".ras";
  remove(path.c_str());
  const std::u16string name = bench::toKvName(path);
  FltSaveRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.bitsPerPixel = in->depth;
  request.format = runLength ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
  request.hostArg1 = reinterpret_cast<FltOpaque>(&host);
  request.prepare = hostPrepare;
  request.finish = hostFinish;
  request.rowSource = hostRowSource;
  for (auto _ : state) {
    request.flags = 0;
    if (fltSave(&request) != FLT_OK) {
      state.SkipWithError("the save failed");
      break;
    }
  }
  // The same file is written over each time; its size tells the save was whole.
  struct stat st;
  const uint64_t expected = ras::kHeaderSize + (runLength ? in->encoded.size() : in->bytes());
  if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != expected)
    state.SkipWithError("the saved file has the wrong size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in->bytes()));
}

// Each workload is followed by a memcpy of its byte count.
template <typename F>
void registerPair(const std::string& name, size_t bytes, F&& workload) {
  benchmark::RegisterBenchmark(name.c_str(), workload)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((name + "/memcpy").c_str(),
                               [bytes](benchmark::State& s) { benchMemcpy(s, bytes); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* dir = getenv("RAS_BENCH_DIR");
  g_dir = dir && *dir ? dir : "/tmp/ras_bench";
  mkdir(g_dir.c_str(), 0777);

  kvcReset();
  kvcSetChecked(0);
  kvcSetJournal(0);

  // The inputs, each from its own fixed seed.
  Input plain24{"plain24_4096", kSmallSide, kSmallSide, 24, {}, {}, 0, {}, {}};
  {
    std::vector<uint8_t> indices(static_cast<size_t>(kSmallSide) * kSmallSide);
    bench::drawShapes(indices.data(), kSmallSide, kSmallSide, 2);
    plain24.pixels.resize(indices.size() * 3);
    bench::colorize(indices.data(), plain24.pixels.data(), indices.size());
  }
  Input drawing{"rle8_drawing_8192", kLargeSide, kLargeSide, 8, {}, {}, 0, {}, {}};
  drawing.pixels.resize(static_cast<size_t>(kLargeSide) * kLargeSide);
  bench::drawShapes(drawing.pixels.data(), kLargeSide, kLargeSide, 1);
  Input noise{"rle8_noise_8192", kLargeSide, kLargeSide, 8, {}, {}, 0, {}, {}};
  noise.pixels.resize(static_cast<size_t>(kLargeSide) * kLargeSide);
  bench::fillNoise(noise.pixels.data(), noise.pixels.size(), 3);

  for (Input* in : {&plain24, &drawing, &noise}) {
    in->sum = bench::sumBytes(in->pixels.data(), in->pixels.size());
    if (!encodeInput(*in) || !makeFile(*in, in->depth == 8)) {
      fprintf(stderr, "cannot make %s in %s\n", in->label.c_str(), g_dir.c_str());
      return 1;
    }
  }
  fprintf(stderr, "inputs in %s: drawing stream %zu bytes, noise stream %zu bytes (of %zu)\n", g_dir.c_str(),
          drawing.encoded.size(), noise.encoded.size(), drawing.bytes());

  registerPair("load/plain24_4096x4096", plain24.bytes(),
               [&](benchmark::State& s) { benchLoad(s, &plain24); });
  registerPair("expand/drawing_8192x8192", drawing.bytes(),
               [&](benchmark::State& s) { benchExpand(s, &drawing); });
  registerPair("expand/noise_8192x8192", noise.bytes(), [&](benchmark::State& s) { benchExpand(s, &noise); });
  registerPair("load/rle8_drawing_8192x8192", drawing.bytes(),
               [&](benchmark::State& s) { benchLoad(s, &drawing); });
  registerPair("load/rle8_noise_8192x8192", noise.bytes(),
               [&](benchmark::State& s) { benchLoad(s, &noise); });
  registerPair("encode/drawing_8192x8192", drawing.bytes(),
               [&](benchmark::State& s) { benchEncode(s, &drawing); });
  registerPair("encode/noise_8192x8192", noise.bytes(), [&](benchmark::State& s) { benchEncode(s, &noise); });
  registerPair("save/plain24_4096x4096", plain24.bytes(),
               [&](benchmark::State& s) { benchSave(s, &plain24, false); });
  registerPair("save/rle24_4096x4096", plain24.bytes(),
               [&](benchmark::State& s) { benchSave(s, &plain24, true); });

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kvcReset();
  return 0;
}
