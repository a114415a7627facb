// Whole calls and cores of the module, timed the same way in two builds:
//   native   ras_call_bench: the module and the stand-in kernel linked in
//   Windows  ras_call_bench.exe under wine, a 32-bit process: loads and saves
//            through Kfrasu.dll (bound by ordinal, as a host binds it) with
//            the stand-in Kvkrnu.dll; the cores from the very object files the
//            DLL is linked from.
// Beside them a memcpy of the same byte count in the same process, and the
// plain file read through the kernel and copied into the bitmap without the
// module (read_copy), the floor of a plain load.
//
//   ras_call_bench DIR make        writes the input files into DIR
//   ras_call_bench DIR run [REPS]  times every workload REPS times (default 1),
//                                  interleaved, one line per run:
//                                  "<workload> <bytes> <seconds>"
//   ras_call_bench DIR run REPS --ordinary-pages
//                                  (native) the stand-in kernel's large blocks
//                                  on ordinary pages instead of huge pages
//
// Loads use a 64 KiB read buffer and a row sink that copies each row into a
// bitmap, as a host does; the bitmap is the host's, allocated once. Saves
// pull rows from a bitmap through rowSource and write a new file each time.
// Each call checks what it did (rows, bytes, file size); a failure ends the
// program with status 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/prctl.h>
#endif

#include "bench_support.h"
#include "kv_control.h"
#include "ras_core.h"
#include "ras_host.h"

namespace {

constexpr uint32_t kReadBufferSize = 64 * 1024;

typedef int32_t(FLT_STDCALL* LoadFn)(FltLoadRequest*);
typedef int32_t(FLT_STDCALL* SaveFn)(FltSaveRequest*);

bench::InfoExport g_info = fltInfo;
LoadFn g_load = fltLoad;
SaveFn g_save = fltSave;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "ras_call_bench: %s\n", what.c_str());
  exit(1);
}

#if defined(_WIN32)
// The exports of Kfrasu.dll beside the program, by ordinal.
void bindModule() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, n);
  dir = dir.substr(0, dir.find_last_of("\\/"));
  HMODULE module = LoadLibraryA((dir + "\\Kfrasu.dll").c_str());
  if (!module) die("cannot load Kfrasu.dll");
  g_info = reinterpret_cast<bench::InfoExport>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
  g_load = reinterpret_cast<LoadFn>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(2))));
  g_save = reinterpret_cast<SaveFn>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(3))));
  if (!g_info || !g_load || !g_save) die("Kfrasu.dll lacks an export");
}
#endif

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One image of the benchmark: its pixels and the names of its two files.
struct Image {
  std::string label;  // e.g. drawing8 (8192 x 8192 x 8)
  int side;
  int depth;
  bool noise;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> stream;  // run-length code of pixels
  size_t rowBytes() const { return static_cast<size_t>(side) * depth / 8; }
  size_t bytes() const { return rowBytes() * side; }
};

std::vector<Image> images() {
  return {{"drawing8", 8192, 8, false, {}, {}},
          {"noise8", 8192, 8, true, {}, {}},
          {"drawing24", 4096, 24, false, {}, {}},
          {"noise24", 4096, 24, true, {}, {}}};
}

// The pixels from fixed seeds; the 24-bit drawing is the 4096 drawing colorized.
void makePixels(Image& im) {
  const size_t pixels = static_cast<size_t>(im.side) * im.side;
  im.pixels.resize(im.bytes());
  if (im.noise) {
    bench::fillNoise(im.pixels.data(), im.pixels.size(), im.depth == 8 ? 3 : 4);
  } else if (im.depth == 8) {
    bench::drawShapes(im.pixels.data(), im.side, im.side, 1);
  } else {
    std::vector<uint8_t> indices(pixels);
    bench::drawShapes(indices.data(), im.side, im.side, 2);
    bench::colorize(indices.data(), im.pixels.data(), pixels);
  }
}

std::string fileOf(const std::string& dir, const Image& im, bool runLength, bool saved = false) {
  return dir + "/" + (saved ? "saved_" : "") + im.label + (runLength ? "_rle" : "_plain") + ".ras";
}

std::vector<uint8_t> readWhole(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) die("cannot read " + path + " (run make first)");
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

size_t dataStart(const Image& im) { return ras::kHeaderSize + (im.depth == 8 ? 768 : 0); }

// The pixels from the plain file, the stream from the run-length file.
void readImage(const std::string& dir, Image& im) {
  std::vector<uint8_t> plain = readWhole(fileOf(dir, im, false));
  std::vector<uint8_t> coded = readWhole(fileOf(dir, im, true));
  if (plain.size() != dataStart(im) + im.bytes()) die("wrong size: " + fileOf(dir, im, false));
  im.pixels.assign(plain.begin() + static_cast<long>(dataStart(im)), plain.end());
  im.stream.assign(coded.begin() + static_cast<long>(dataStart(im)), coded.end());
}

void makeFiles(const std::string& dir) {
  for (Image& im : images()) {
    makePixels(im);
    im.stream.resize(ras::encodedWorstCase(im.bytes()));
    size_t count = 0;
    if (ras::encodeRunLength(im.pixels.data(), im.stream.data(), &count, im.bytes(), im.stream.size()) != FLT_OK)
      die("encode failed");
    const bool gray = im.depth == 8;
    const auto plainHead =
        bench::rasHeader(im.side, im.side, im.depth, static_cast<uint32_t>(im.bytes()), ras::RT_STANDARD, gray);
    const auto codedHead =
        bench::rasHeader(im.side, im.side, im.depth, static_cast<uint32_t>(count), ras::RT_BYTE_ENCODED, gray);
    if (!bench::writeFile(fileOf(dir, im, false), plainHead, im.pixels.data(), im.bytes()) ||
        !bench::writeFile(fileOf(dir, im, true), codedHead, im.stream.data(), count))
      die("cannot write into " + dir);
    fprintf(stderr, "%s: %zu bytes, stream %zu\n", im.label.c_str(), im.bytes(), count);
  }
}

// ---------------------------------------------------------------- host side
// The host's bitmap of a load: its pixels, and the shared row sink's tally.
struct Bitmap {
  std::vector<uint8_t> rows;
  bench::HostBitmap sink{nullptr, 0, 0};
};

// A load through the module's exports: describe, then load into the bitmap.
double timeLoad(const std::string& path, const Image& im, Bitmap& target) {
  const std::u16string name = bench::toKvName(path);
  FltFileInfo info;
  memset(&info, 0, sizeof info);
  FltBitmap bitmap;
  memset(&bitmap, 0, sizeof bitmap);
  FltLoadRequest request;
  memset(&request, 0, sizeof request);
  target.sink = bench::HostBitmap{target.rows.data(), im.rowBytes(), 0};
  const double start = now();
  if (!bench::describe(name, &info, g_info)) die("fltInfo refused " + path);
  bitmap.width = info.width;
  bitmap.height = info.height;
  bitmap.bitsPerPixel = info.bitsPerPixel;
  bitmap.bytesPerLine = static_cast<int32_t>(im.rowBytes());
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.rowSink = bench::copyRows;
  request.userData = reinterpret_cast<FltOpaque>(&target.sink);
  request.readBufferSize = kReadBufferSize;
  request.fileInfo = &info;
  const int32_t status = g_load(&request);
  const double seconds = now() - start;
  if (status != FLT_OK || target.sink.rows != im.side || memcmp(target.rows.data(), im.pixels.data(), im.bytes()))
    die("the load of " + path + " did not deliver the image");
  return seconds;
}

struct SaveHost {
  FltBitmap converted;
  const Image* image;
  std::vector<uint8_t> line;
  uint8_t colorTable[FLT_COLOR_TABLE_HEAD + 4 * 256];
};

int32_t FLT_STDCALL prepare(FltBitmap*, FltBitmap** converted, int32_t, uint32_t*, uint8_t** lineBuffer, int32_t,
                            FltOpaque hostArg1, FltOpaque, FltColorTable** colorTable) {
  SaveHost* host = reinterpret_cast<SaveHost*>(hostArg1);
  *converted = &host->converted;
  *lineBuffer = host->line.data();
  *colorTable = reinterpret_cast<FltColorTable*>(host->colorTable);
  return 1;
}

int32_t FLT_STDCALL rowSource(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t rowIndex, int32_t, uint32_t,
                              FltOpaque hostArg1, FltOpaque, FltColorTable*) {
  const SaveHost* host = reinterpret_cast<const SaveHost*>(hostArg1);
  const size_t rowBytes = host->image->rowBytes();
  memcpy(rowBuffer, host->image->pixels.data() + static_cast<size_t>(rowIndex) * rowBytes, rowBytes);
  return 1;
}

int32_t FLT_STDCALL finish(FltBitmap*, FltBitmap**, uint32_t*, uint8_t**, FltColorTable**) { return 1; }

double timeSave(const std::string& path, const Image& im, bool runLength) {
  SaveHost host;
  memset(&host.converted, 0, sizeof host.converted);
  host.converted.width = im.side;
  host.converted.height = im.side;
  host.converted.bitsPerPixel = im.depth;
  host.converted.bytesPerLine = static_cast<int32_t>(im.rowBytes());
  host.converted.colorCount = im.depth == 8 ? 256 : 0;
  host.image = &im;
  host.line.assign(im.rowBytes(), 0);
  for (int i = 0; i < 256; ++i) memset(host.colorTable + FLT_COLOR_TABLE_HEAD + 4 * i, i, 4);
  FltBitmap bitmap = host.converted;
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  const std::u16string name = bench::toKvName(path);
  FltSaveRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.bitsPerPixel = im.depth;
  request.format = runLength ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
  request.hostArg1 = reinterpret_cast<FltOpaque>(&host);
  request.prepare = prepare;
  request.finish = finish;
  request.rowSource = rowSource;
  remove(path.c_str());
  const double start = now();
  const int32_t status = g_save(&request);
  const double seconds = now() - start;
  const size_t expected = dataStart(im) + (runLength ? im.stream.size() : im.bytes());
  FILE* f = fopen(path.c_str(), "rb");
  long size = -1;
  if (f && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (f) fclose(f);
  if (status != FLT_OK || size != static_cast<long>(expected)) die("the save of " + path + " failed");
  remove(path.c_str());
  return seconds;
}

// The floor of a plain load: the file read through the kernel in 64 KiB
// pieces, each copied into the bitmap; no module code runs.
double timeReadCopy(const std::string& path, const Image& im, Bitmap& target) {
  const std::u16string name = bench::toKvName(path);
  std::vector<uint8_t> buffer(kReadBufferSize);
  const double start = now();
  const KvFile file = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  if (file == KV_INVALID_FILE) die("cannot open " + path);
  kvSeekFile(file, static_cast<uint32_t>(dataStart(im)), 0, KV_SEEK_START);
  size_t done = 0;
  while (done < im.bytes()) {
    const uint32_t got = kvReadFile(file, buffer.data(), kReadBufferSize);
    const size_t take = std::min<size_t>(got, im.bytes() - done);
    memcpy(target.rows.data() + done, buffer.data(), take);
    done += take;
    if (got < kReadBufferSize) break;
  }
  kvCloseFile(file);
  const double seconds = now() - start;
  if (done != im.bytes() || memcmp(target.rows.data(), im.pixels.data(), im.bytes())) die("short read of " + path);
  return seconds;
}

// ---------------------------------------------------------------- cores
double timeEncode(const Image& im, std::vector<uint8_t>& out) {
  size_t count = 0;
  const double start = now();
  const int32_t status = ras::encodeRunLength(im.pixels.data(), out.data(), &count, im.bytes(), out.size());
  const double seconds = now() - start;
  if (status != FLT_OK || count != im.stream.size() || memcmp(out.data(), im.stream.data(), count))
    die("the encoder did not give the stream of " + im.label);
  return seconds;
}

double timeExpand(const Image& im, std::vector<uint8_t>& out) {
  ras::RleExpander state;
  size_t produced = 0;
  const double start = now();
  ras::expandSpan(state, im.stream.data(), im.stream.size(), out.data(), out.size(), produced);
  const double seconds = now() - start;
  if (produced != im.bytes() || memcmp(out.data(), im.pixels.data(), produced))
    die("the expansion did not give back " + im.label);
  return seconds;
}

double timeMemcpy(const std::vector<uint8_t>& from, std::vector<uint8_t>& to, size_t bytes) {
  const double start = now();
  memcpy(to.data(), from.data(), bytes);
  const double seconds = now() - start;
  if (to[bytes / 2] != from[bytes / 2]) die("memcpy");
  return seconds;
}

void runAll(const std::string& dir, int reps) {
  std::vector<Image> all = images();
  for (Image& im : all) readImage(dir, im);
  size_t largest = 0;
  for (const Image& im : all) largest = std::max(largest, ras::encodedWorstCase(im.bytes()));
  // The host's bitmap and the cores' output, touched once before any timing.
  Bitmap bitmap;
  bitmap.rows.assign(all[0].bytes(), 1);
  std::vector<uint8_t> out(largest, 1);
  std::vector<uint8_t> copyFrom(all[0].bytes(), 7);
  for (int rep = 0; rep < reps; ++rep) {
    for (const Image& im : all) {
      const size_t bytes = im.bytes();
      const std::string tag = im.label + " " + std::to_string(bytes) + " ";
      auto line = [&](const char* what, double seconds) { printf("%s/%s %.6f\n", what, tag.c_str(), seconds); };
      line("memcpy", timeMemcpy(copyFrom, out, bytes));
      line("read_copy", timeReadCopy(fileOf(dir, im, false), im, bitmap));
      line("load_plain", timeLoad(fileOf(dir, im, false), im, bitmap));
      line("load_rle", timeLoad(fileOf(dir, im, true), im, bitmap));
      line("save_plain", timeSave(fileOf(dir, im, false, true), im, false));
      line("save_rle", timeSave(fileOf(dir, im, true, true), im, true));
      line("encode", timeEncode(im, out));
      // The expansion buffer is sized as the loader sizes it: one row more.
      std::vector<uint8_t> expansion(bytes + im.rowBytes(), 0);
      line("expand", timeExpand(im, expansion));
      fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: ras_call_bench DIR make | DIR run [REPS] [--ordinary-pages]");
  const std::string dir = argv[1];
  const std::string what = argv[2];
  const int reps = argc > 3 ? atoi(argv[3]) : 1;
  const bool ordinary = argc > 4 && strcmp(argv[4], "--ordinary-pages") == 0;
#if defined(_WIN32)
  bindModule();
  if (ordinary) die("--ordinary-pages is for the native build (the Windows stand-in kernel has no huge pages)");
#else
  // Transparent huge pages off for this process: the kernel's advice for its
  // large blocks then has no effect.
  if (ordinary && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) die("prctl(PR_SET_THP_DISABLE) failed");
#endif
  kvcReset();
  kvcSetChecked(0);
  kvcSetJournal(0);
  if (what == "make") {
    makeFiles(dir);
  } else if (what == "run") {
    runAll(dir, reps < 1 ? 1 : reps);
  } else {
    die("unknown command " + what);
  }
  char report[4096];
  if (kvcEndCheck(report, sizeof report) != 1) die(std::string("kernel end check: ") + report);
  return 0;
}
