// A fake host for the loader: the request, bitmap and file description the
// toolkit would hand in, a rowSink that records every delivered row (and notes
// each call in the kernel journal), and helpers around the stand-in kernel.
#ifndef RAS_TEST_LOAD_HOST_H
#define RAS_TEST_LOAD_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kv_control.h"
#include "ras_host.h"
#include "raster_builder.h"

namespace rastest {

struct RowRecord {
  int32_t index;
  uint32_t flags;
  int32_t one;       // the sixth argument, always 1
  bool sameRecords;  // fileInfo and bitmap were the host's own
  Bytes bytes;
};

class LoadHost {
 public:
  explicit LoadHost(std::u16string fileName = u"image.ras");
  LoadHost(const LoadHost&) = delete;
  LoadHost& operator=(const LoadHost&) = delete;

  // Opens the file through the kernel, runs fltInfo into info, closes it, and
  // gives the bitmap the file's width, height and depth.
  int32_t probe();
  // Points the request at this host's name, bitmap, sink and file description
  // and clears what the sink saw; load() is prepare() then fltLoad.
  void prepare(uint32_t readBufferSize = 4096);
  int32_t load(uint32_t readBufferSize = 4096);

  std::u16string name;
  FltFileInfo info;
  FltBitmap bitmap;
  FltLoadRequest request;

  // What the sink saw. rowLength is the byte count of the row block the module
  // handed over, taken from the last allocation in the journal at the first row.
  std::vector<RowRecord> rows;
  size_t rowLength = 0;
  // The sink returns stopValue at row stopRow, 1 elsewhere.
  int32_t stopRow = -1;
  int32_t stopValue = 1;
};

// The sink LoadHost installs; userData is the LoadHost.
int32_t FLT_STDCALL recordRow(FltFileInfo* fileInfo, FltBitmap* bitmap, uint8_t* rowBuffer, uint32_t rowFlags,
                              int32_t rowIndex, int32_t one, FltOpaque userData);

// Resets the kernel, adds the memory file and probes it; then resets the kernel
// again and adds the file anew, so that the journal, the handles (the loader's
// open gets 3) and the fault counters start with the load. Returns the probe's status.
int32_t probeMemory(LoadHost& host, const Bytes& file);
// probeMemory, then (when the probe succeeded) load.
int32_t loadMemory(LoadHost& host, const Bytes& file, uint32_t readBufferSize = 4096);

void putMemoryFile(const std::u16string& name, const Bytes& bytes);

// A real file in the temp directory, removed again on destruction.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes);
  // A sparse file of size bytes whose start holds head.
  TempFile(const Bytes& head, uint64_t size);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  std::u16string name() const { return u16(path_); }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// The whole of a real file; empty when it cannot be read.
Bytes readFile(const std::string& path);
// Writes bytes as the whole of a real file; false when that fails.
bool writeFile(const std::string& path, const Bytes& bytes);

// data cut into count rows of length bytes; bytes past the end of data are 0.
std::vector<Bytes> rowsOf(const Bytes& data, size_t length, size_t count);
// "" when the sink saw exactly the rows want (indices 0, 1, ..., the sixth
// argument 1, the host's own records), else a have/want description.
std::string rowsMismatch(const LoadHost& host, const std::vector<Bytes>& want);

// The kernel journal, one entry per line.
std::vector<std::string> journalLines();
// The lines after the first mark lines.
std::vector<std::string> journalSince(size_t mark);
// The last n lines (all when fewer).
std::vector<std::string> journalTail(size_t n);
// A journal line without its ",line=<n>" part, for comparisons across edits of the module.
std::string withoutLineNumbers(const std::string& line);
std::vector<std::string> withoutLineNumbers(const std::vector<std::string>& lines);
// Lines joined for messages.
std::string joinLines(const std::vector<std::string>& lines);
// "" when the kernel's end check passes, else its report.
std::string endCheckProblems();

// The palette last handed to kvSetPalette as (blue, green, red, 0) entries.
Bytes lastPalette();
// (red, green, blue) triplets to kvSetPalette entries.
Bytes paletteFromRgb(const Bytes& rgbTriplets);
// A file's color map (planes of red, green and blue, equally long) as the
// kvSetPalette entries a load makes of it: at most 256.
Bytes paletteFromMap(const Bytes& planes);
// The palette last handed to kvSetPalette for bitmap (taken: asked again it
// is none), as entries; -1 when none was handed, else the entry count.
int32_t takePalette(const FltBitmap* bitmap, Bytes* entries);

}  // namespace rastest

#endif  // RAS_TEST_LOAD_HOST_H
