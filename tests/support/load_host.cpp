#include "load_host.h"

#include "journal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace rastest {

namespace {

// count x size of the last successful allocation in the journal, 0 when none.
size_t lastAllocationBytes() {
  const std::vector<std::string> lines = journalLines();
  // Newest entry first, so allocations made before the row block don't count.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    unsigned long long count = 0, size = 0;
    // The "=#" is required so that an allocation logged without a handle is passed over. An entry
    // starting "alloc(1,6" that has it gives 1 * 6 = 6 bytes.
    if (it->compare(0, 6, "alloc(") == 0 && it->find("=#") != std::string::npos &&
        sscanf(it->c_str(), "alloc(%llu,%llu", &count, &size) == 2)
      return static_cast<size_t>(count * size);
  }
  return 0;
}

}  // namespace

LoadHost::LoadHost(std::u16string fileName) : name(std::move(fileName)) {
  memset(&info, 0, sizeof info);
  memset(&bitmap, 0, sizeof bitmap);
  memset(&request, 0, sizeof request);
  // The depth a load sees when no probe has filled the bitmap.
  bitmap.bitsPerPixel = 8;
}

int32_t LoadHost::probe() {
  const KvFile file = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  if (file == KV_INVALID_FILE) return FLT_ERR_OPEN;
  FltInfoRequest probeRequest;
  memset(&probeRequest, 0, sizeof probeRequest);
  probeRequest.file = file;
  probeRequest.fileInfo = &info;
  const int32_t status = fltInfo(&probeRequest);
  // Closed before the status is looked at, so a failed probe leaves no handle open either.
  kvCloseFile(file);
  if (status == FLT_OK) {
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = info.bitsPerPixel;
  }
  return status;
}

// Emptying rows matters beyond tidiness: recordRow takes an empty list as the sign of the first
// row and measures the block again. The request points into name and at this object's members, so
// name must not change between here and the load. stopRow and stopValue are kept, so they can be
// set before or after.
void LoadHost::prepare(uint32_t readBufferSize) {
  rows.clear();
  rowLength = 0;
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.rowSink = recordRow;
  request.userData = reinterpret_cast<FltOpaque>(this);
  request.readBufferSize = readBufferSize;
  request.fileInfo = &info;
}

int32_t LoadHost::load(uint32_t readBufferSize) {
  prepare(readBufferSize);
  return fltLoad(&request);
}

int32_t FLT_STDCALL recordRow(FltFileInfo* fileInfo, FltBitmap* bitmap, uint8_t* rowBuffer, uint32_t rowFlags,
                              int32_t rowIndex, int32_t one, FltOpaque userData) {
  LoadHost* host = reinterpret_cast<LoadHost*>(userData);
  // Measured once, before this row is stored; later rows reuse the length, whatever is allocated
  // in between.
  if (host->rows.empty()) host->rowLength = lastAllocationBytes();
  RowRecord record{rowIndex, rowFlags, one, fileInfo == &host->info && bitmap == &host->bitmap,
                   Bytes(rowBuffer, rowBuffer + host->rowLength)};
  host->rows.push_back(std::move(record));
  // The default stopRow of -1 matches no row counted from 0, so the sink then returns 1
  // throughout.
  const int32_t result = rowIndex == host->stopRow ? host->stopValue : 1;
  char line[96];
  snprintf(line, sizeof line, "row %d flags 0x%X -> %d", rowIndex, rowFlags, result);
  kvcNote(line);
  return result;
}

int32_t probeMemory(LoadHost& host, const Bytes& file) {
  kvcReset();
  putMemoryFile(host.name, file);
  const int32_t probed = host.probe();
  // The probe's results live in host, not in the kernel, and so outlast this reset.
  kvcReset();
  putMemoryFile(host.name, file);
  return probed;
}

int32_t loadMemory(LoadHost& host, const Bytes& file, uint32_t readBufferSize) {
  const int32_t probed = probeMemory(host, file);
  if (probed != FLT_OK) return probed;
  return host.load(readBufferSize);
}

void putMemoryFile(const std::u16string& name, const Bytes& bytes) {
  kvcAddMemoryFile(name.c_str(), bytes.data(), bytes.size());
}

TempFile::TempFile(const Bytes& bytes) : TempFile(bytes, bytes.size()) {}

TempFile::TempFile(const Bytes& head, uint64_t size) {
  char pattern[] = "/tmp/ras_unit_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return;
  // Set before the write, so the destructor removes the file even when filling it fails. If
  // mkstemp failed, path_ stays empty and nothing is unlinked.
  path_ = pattern;
  // ftruncate sets the final size: it extends the file with zeros past head, or cuts it when size
  // is smaller.
  ok_ = (head.empty() || write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size())) &&
        ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
}

TempFile::~TempFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

Bytes readFile(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed after a short write too; its result also counts
  // because buffered bytes may fail only when flushed.
  return fclose(f) == 0 && ok;
}

std::vector<Bytes> rowsOf(const Bytes& data, size_t length, size_t count) {
  std::vector<Bytes> rows(count, Bytes(length, 0));
  // With length 3, byte 4 lands in row 1, column 1. A length of 0 ends the loop at once, before
  // any division.
  for (size_t i = 0; i < count * length && i < data.size(); ++i) rows[i / length][i % length] = data[i];
  return rows;
}

std::string rowsMismatch(const LoadHost& host, const std::vector<Bytes>& want) {
  std::string out;
  if (host.rows.size() != want.size())
    out += "rows: have " + std::to_string(host.rows.size()) + ", want " + std::to_string(want.size()) + "\n";
  // The size limit is tested between rows, so the last row described is still complete.
  for (size_t i = 0; i < host.rows.size() && i < want.size() && out.size() < 4000; ++i) {
    const RowRecord& r = host.rows[i];
    if (r.index != static_cast<int32_t>(i))
      out += "row " + std::to_string(i) + ": index have " + std::to_string(r.index) + "\n";
    if (r.one != 1)
      out += "row " + std::to_string(i) + ": sixth argument have " + std::to_string(r.one) + "\n";
    if (!r.sameRecords) out += "row " + std::to_string(i) + ": not the host's fileInfo/bitmap\n";
    if (r.bytes != want[i])
      out += "row " + std::to_string(i) + ": have " + hex(r.bytes) + "\n       want " + hex(want[i]) + "\n";
  }
  return out;
}

std::vector<std::string> journalLines() { return journal::lines(); }

std::vector<std::string> journalSince(size_t mark) {
  std::vector<std::string> lines = journalLines();
  // mark is a line count taken earlier; with 5 lines and a mark of 3, the last two are returned. A
  // mark at or past the end, as after a reset, gives an empty list.
  if (mark >= lines.size()) return {};
  return std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(mark), lines.end());
}

std::vector<std::string> journalTail(size_t n) {
  std::vector<std::string> lines = journalLines();
  if (n >= lines.size()) return lines;
  return std::vector<std::string>(lines.end() - static_cast<ptrdiff_t>(n), lines.end());
}

std::string withoutLineNumbers(const std::string& line) {
  const size_t at = line.find(",line=");
  if (at == std::string::npos) return line;
  // 6 is the length of ",line="; just the digits after it are dropped, so "x,line=42)" becomes
  // "x)".
  size_t end = at + 6;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return line.substr(0, at) + line.substr(end);
}

std::vector<std::string> withoutLineNumbers(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(withoutLineNumbers(l));
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n    " + l;
  return lines.empty() ? std::string(" (none)") : out;
}

std::string endCheckProblems() {
  char report[8192];
  return kvcEndCheck(report, sizeof report) ? std::string() : std::string(report);
}

Bytes lastPalette() {
  const int32_t count = kvcLastPalette(nullptr, 0);
  Bytes out(static_cast<size_t>(count) * 4);
  if (count > 0) kvcLastPalette(out.data(), count);
  return out;
}

Bytes paletteFromRgb(const Bytes& rgb) {
  Bytes out;
  // An incomplete triplet at the end is ignored. Red 10, green 20, blue 30 becomes 30, 20, 10, 0.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    out.push_back(rgb[i + 2]);
    out.push_back(rgb[i + 1]);
    out.push_back(rgb[i]);
    out.push_back(0);
  }
  return out;
}

Bytes paletteFromMap(const Bytes& planes) {
  const size_t n = planes.size() / 3;
  Bytes rgb;
  // With 12 bytes n is 4, and entry 1 takes bytes 1, 5 and 9.
  for (size_t i = 0; i < n && i < 256; ++i) rgb.insert(rgb.end(), {planes[i], planes[n + i], planes[2 * n + i]});
  return paletteFromRgb(rgb);
}

int32_t takePalette(const FltBitmap* bitmap, Bytes* entries) {
  Bytes all(65536 * 4);
  const int32_t count = kvcTakePalette(bitmap, all.data(), 65536);
  // Both 0 and -1 leave entries empty; the returned count tells them apart.
  all.resize(count > 0 ? static_cast<size_t>(count) * 4 : 0);
  *entries = all;
  return count;
}

}  // namespace rastest
