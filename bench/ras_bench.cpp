// Throughput of the loader, the saver and the run-length code, each beside a
// memcpy of the same byte count into fresh memory in the same run (the
// "<name>/memcpy" entry that follows it). Rates are in bytes of image rows
// per second.
//
// Everything is measured as a real call pays it: every block the module's
// code writes is fresh from the stand-in kernel (fast mode: blocks of 1 MiB
// and more are new mappings, so their first touch faults the pages in), the
// host bitmap of a load is fresh too, and so is the memcpy's destination.
// The input files are written once at start-up (RAS_BENCH_DIR, default
// /tmp/ras_bench), so they sit in the page cache; the loads and saves go
// through the file-backed stand-in kernel with the journal off.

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
constexpr int kSmallSide = 4096;  // 24-bit images
constexpr int kLargeSide = 8192;  // 8-bit images

// An image held in memory, and the file made from it.
struct Input {
  std::string label;
  int width = 0;
  int height = 0;
  int depth = 0;
  std::vector<uint8_t> pixels;   // rows, unpadded (all widths here give even rows)
  std::vector<uint8_t> encoded;  // run-length stream of pixels
  std::string path;
  std::u16string name;
  size_t rowBytes() const { return static_cast<size_t>(width) * depth / 8; }
  size_t bytes() const { return rowBytes() * height; }
  // The expansion block of a load into a bitmap of the image's height: rows + 1.
  uint32_t blockRows() const { return static_cast<uint32_t>(height) + 1; }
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
// The baseline: bytes copied into a fresh block, as a host copies an image
// into memory it has just been given.
void benchMemcpy(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> source(bytes, 0x5A);
  for (auto _ : state) {
    uint8_t* target = bench::freshBlock(1, static_cast<uint32_t>(bytes));
    if (!target) {
      state.SkipWithError("no block");
      break;
    }
    memcpy(target, source.data(), bytes);
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
    bench::releaseBlock(target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ------------------------------------------------------------------ loader
// fltLoad into a fresh host bitmap, 64 KiB read buffer, a sink that copies
// each row into the bitmap. The first load is compared with the image.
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
  bench::HostBitmap host{nullptr, in->rowBytes(), 0};
  FltLoadRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = in->name.c_str();
  request.bitmap = &bitmap;
  request.rowSink = bench::copyRows;
  request.userData = reinterpret_cast<FltOpaque>(&host);
  request.readBufferSize = kReadBufferSize;
  request.fileInfo = &info;
  bool first = true;
  for (auto _ : state) {
    host.pixels = bench::freshBlock(1, static_cast<uint32_t>(in->bytes()));
    host.rows = 0;
    const int32_t status = host.pixels ? fltLoad(&request) : FLT_ERR_NO_MEMORY;
    bool whole = status == FLT_OK && host.rows == in->height;
    if (whole && first) whole = memcmp(host.pixels, in->pixels.data(), in->bytes()) == 0;
    first = false;
    if (host.pixels) bench::releaseBlock(host.pixels);
    if (!whole) {
      state.SkipWithError("the load did not deliver the image");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in->bytes()));
}

// Expands the stream in memory into block as the loader does: a window of
// rows at a time from the block's start. Returns the bytes produced; when
// check is given, each window is compared with it.
size_t expandByWindows(const Input& in, uint8_t* block, const uint8_t* check) {
  const size_t padded = static_cast<size_t>(ras::paddedRowLength(static_cast<int64_t>(in.rowBytes())));
  const size_t window = ras::windowRows(padded, in.blockRows()) * padded;
  ras::RleExpander expander;
  size_t taken = 0;
  size_t produced = 0;
  for (;;) {
    size_t pos = 0;
    taken +=
        ras::expandSpan(expander, in.encoded.data() + taken, in.encoded.size() - taken, block, window, pos);
    if (check && memcmp(block, check + produced, pos) != 0) return 0;
    produced += pos;
    if (pos < window || (taken == in.encoded.size() && expander.held != ras::RleExpander::Held::RunRest))
      return produced;
  }
}

// The expansion alone, into a fresh block sized as the loader sizes it
// (rows + 1): by windows as the loader now does, or whole into the block as
// it did before windows.
void benchExpand(benchmark::State& state, const Input* in, bool whole) {
  const uint32_t padded = static_cast<uint32_t>(ras::paddedRowLength(static_cast<int64_t>(in->rowBytes())));
  const size_t capacity = size_t{padded} * in->blockRows();
  {
    uint8_t* block = bench::freshBlock(in->blockRows(), padded);
    const bool same = block && expandByWindows(*in, block, in->pixels.data()) == in->bytes();
    if (block) bench::releaseBlock(block);
    if (!same) {
      state.SkipWithError("the expansion does not give back the image");
      return;
    }
  }
  for (auto _ : state) {
    uint8_t* block = bench::freshBlock(in->blockRows(), padded);
    if (!block) {
      state.SkipWithError("no block");
      break;
    }
    size_t produced = 0;
    if (whole) {
      ras::RleExpander expander;
      ras::expandSpan(expander, in->encoded.data(), in->encoded.size(), block, capacity, produced);
      memset(block + produced, 0, capacity - produced);
    } else {
      produced = expandByWindows(*in, block, nullptr);
    }
    benchmark::DoNotOptimize(produced);
    benchmark::ClobberMemory();
    bench::releaseBlock(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in->bytes()));
  state.counters["ratio_in"] = static_cast<double>(in->encoded.size()) / static_cast<double>(in->bytes());
}

// ------------------------------------------------------------------ saver
// The encoder into a fresh block of twice the image, as the run-length saver
// gets its encoded block.
void benchEncode(benchmark::State& state, const Input* in) {
  const uint32_t size = static_cast<uint32_t>(in->pixels.size());
  for (auto _ : state) {
    uint8_t* out = bench::freshBlock(2, size);
    if (!out) {
      state.SkipWithError("no block");
      break;
    }
    size_t count = 0;
    const int32_t status =
        ras::encodeRunLength(in->pixels.data(), out, &count, in->pixels.size(), 2 * size_t{size});
    benchmark::ClobberMemory();
    bench::releaseBlock(out);
    if (status != FLT_OK || count != in->encoded.size()) {
      state.SkipWithError("the encoder failed");
      break;
    }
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

// Each workload is followed by a memcpy of its byte count into fresh memory.
template <typename F>
void registerPair(const std::string& name, size_t bytes, F&& workload) {
  benchmark::RegisterBenchmark(name.c_str(), workload)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((name + "/memcpy").c_str(),
                               [bytes](benchmark::State& s) { benchMemcpy(s, bytes); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

Input makeInput(const char* label, int side, int depth) {
  Input in;
  in.label = label;
  in.width = side;
  in.height = side;
  in.depth = depth;
  in.pixels.resize(in.bytes());
  return in;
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
  Input plain24 = makeInput("plain24_4096", kSmallSide, 24);
  {
    std::vector<uint8_t> indices(static_cast<size_t>(kSmallSide) * kSmallSide);
    bench::drawShapes(indices.data(), kSmallSide, kSmallSide, 2);
    bench::colorize(indices.data(), plain24.pixels.data(), indices.size());
  }
  Input rle24 = plain24;
  rle24.label = "rle24_4096";
  Input drawing = makeInput("rle8_drawing_8192", kLargeSide, 8);
  bench::drawShapes(drawing.pixels.data(), kLargeSide, kLargeSide, 1);
  Input noise = makeInput("rle8_noise_8192", kLargeSide, 8);
  bench::fillNoise(noise.pixels.data(), noise.pixels.size(), 3);
  // The escape-dense worst case: every other byte 0x80, the others noise
  // without it; the stream is 3/2 of the image (80 00 x for each pair).
  Input dense = makeInput("rle8_dense_8192", kLargeSide, 8);
  bench::fillNoise(dense.pixels.data(), dense.pixels.size(), 4);
  for (size_t i = 0; i < dense.pixels.size(); i += 2) {
    dense.pixels[i] = ras::kEscape;
    if (dense.pixels[i + 1] == ras::kEscape) dense.pixels[i + 1] = 0x7F;
  }

  for (Input* in : {&plain24, &rle24, &drawing, &noise, &dense}) {
    if (!encodeInput(*in) || !makeFile(*in, in != &plain24)) {
      fprintf(stderr, "cannot make %s in %s\n", in->label.c_str(), g_dir.c_str());
      return 1;
    }
  }
  fprintf(
      stderr,
      "inputs in %s: streams of %zu (drawing), %zu (noise), %zu (dense) bytes of %zu; %zu (24-bit) of %zu\n",
      g_dir.c_str(), drawing.encoded.size(), noise.encoded.size(), dense.encoded.size(), drawing.bytes(),
      rle24.encoded.size(), rle24.bytes());

  struct Named {
    Input* in;
    const char* kind;
  };
  const Named runLength[] = {
      {&drawing, "drawing"}, {&noise, "noise"}, {&dense, "dense"}, {&rle24, "drawing24"}};
  registerPair("load/plain24_4096x4096", plain24.bytes(),
               [&](benchmark::State& s) { benchLoad(s, &plain24); });
  for (const Named& n : runLength) {
    Input* in = n.in;
    const std::string what =
        std::string(n.kind) + "_" + std::to_string(in->width) + "x" + std::to_string(in->height);
    registerPair("expand/" + what, in->bytes(), [in](benchmark::State& s) { benchExpand(s, in, false); });
    registerPair("expand_whole/" + what, in->bytes(),
                 [in](benchmark::State& s) { benchExpand(s, in, true); });
    registerPair("load/rle_" + what, in->bytes(), [in](benchmark::State& s) { benchLoad(s, in); });
  }
  for (const Named& n : runLength) {
    Input* in = n.in;
    const std::string what =
        std::string(n.kind) + "_" + std::to_string(in->width) + "x" + std::to_string(in->height);
    registerPair("encode/" + what, in->bytes(), [in](benchmark::State& s) { benchEncode(s, in); });
  }
  registerPair("save/plain24_4096x4096", plain24.bytes(),
               [&](benchmark::State& s) { benchSave(s, &plain24, false); });
  registerPair("save/rle24_4096x4096", plain24.bytes(),
               [&](benchmark::State& s) { benchSave(s, &plain24, true); });

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kvcReset();
  return 0;
}
