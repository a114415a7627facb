// The records a host fills for one load or one save, set up in place (they
// point at each other), and the host's side of a save, for the tests that
// run both natively and through Kfrasu.dll.
#ifndef RAS_WIN32_HOST_RECORDS_H
#define RAS_WIN32_HOST_RECORDS_H

#include <stdint.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "fault_host.h"
#include "kv_control.h"
#include "ras_host.h"

namespace hostrec {

// fltLoad of name with a description of the given kind (or, once set, the
// one a probe filled) and a bitmap of its height and depth.
struct LoadCall {
  FltFileInfo info{};
  FltBitmap bitmap{};
  FltLoadRequest request{};
  LoadCall(const KvChar* name, int32_t width, int32_t height, int32_t depth, bool encoded, uint32_t readBufferSize,
           FltRowSink sink, void* userData) {
    faulthost::putLoadRecords(info, bitmap, encoded ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS, width, height, depth);
    request.fileName = name;
    request.bitmap = &bitmap;
    request.rowSink = sink;
    request.userData = reinterpret_cast<FltOpaque>(userData);
    request.readBufferSize = readBufferSize;
    request.fileInfo = &info;
  }
  LoadCall(const LoadCall&) = delete;
  LoadCall& operator=(const LoadCall&) = delete;
  int32_t run() { return fltLoad(&request); }
};

// The host's side of a save of width x height at depth: image holds the
// padded rows; the converted bitmap has bytesPerLine of the padded row plus
// extra, the line buffer as many bytes, the color table colorCount entries
// made from seed.
inline void setUpSave(faulthost::SaveHost& h, int32_t width, int32_t height, int32_t depth, size_t extra,
                      int32_t colorCount, std::vector<uint8_t> image, uint32_t seed) {
  h.rowBytes = faulthost::paddedRowLength(width, depth);
  h.image = std::move(image);
  h.line.assign(h.rowBytes + extra, 0);
  h.converted.width = width;
  h.converted.height = height;
  h.converted.bitsPerPixel = depth;
  h.converted.bytesPerLine = static_cast<int32_t>(h.rowBytes + extra);
  h.converted.colorCount = colorCount;
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 4; ++c) h.table.entries[i][c] = static_cast<uint8_t>(i * seed + 40 * c);
  }
}

inline int32_t FLT_STDCALL finish(FltBitmap* bitmap, FltBitmap**, uint32_t*, uint8_t**, FltColorTable**);

// fltSave of name from the host h (its callbacks unless others are given).
// finish finds h through the bitmap it is handed, the call's first member,
// so that saves on several threads share nothing.
struct SaveCall {
  FltBitmap bitmap{};
  FltSaveRequest request{};
  SaveCall(const KvChar* name, faulthost::SaveHost& h, int32_t depth, bool encoded,
           int32_t rowOrder = FLT_ROW_ORDER_TOP_DOWN, FltSavePrepare prepare = faulthost::prepare,
           FltRowSource rowSource = faulthost::rowSource) {
    bitmap.width = h.converted.width;
    bitmap.height = h.converted.height;
    bitmap.rowOrder = rowOrder;
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = depth;
    request.format = encoded ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS;
    request.hostArg1 = reinterpret_cast<FltOpaque>(&h);
    request.prepare = prepare;
    request.finish = finish;
    request.rowSource = rowSource;
  }
  SaveCall(const SaveCall&) = delete;
  SaveCall& operator=(const SaveCall&) = delete;
  int32_t run() { return fltSave(&request); }
};
static_assert(std::is_standard_layout<SaveCall>::value, "finish takes the bitmap for its call");

// Counts the call on the host and notes it in the journal.
inline int32_t FLT_STDCALL finish(FltBitmap* bitmap, FltBitmap**, uint32_t*, uint8_t**, FltColorTable**) {
  const SaveCall* call = reinterpret_cast<const SaveCall*>(bitmap);
  ++reinterpret_cast<faulthost::SaveHost*>(call->request.hostArg1)->finishCalls;
  kvcNote("finish");
  return 1;
}

// A memory file's bytes as they are now.
inline std::vector<uint8_t> memoryFile(const KvChar* name) {
  std::vector<uint8_t> bytes(kvcGetMemoryFile(name, nullptr, 0));
  kvcGetMemoryFile(name, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace hostrec

#endif  // RAS_WIN32_HOST_RECORDS_H
