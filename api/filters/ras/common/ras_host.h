// Host interface of the Sun Raster filter module: the records the toolkit hands
// in, the status, format and flag codes, the callback types, and the kernel
// operations the module imports. Everything here is the host's fixed contract;
// the offsets are those of the 32-bit Windows build and are pinned below.
#ifndef RAS_HOST_H
#define RAS_HOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define FLT_STDCALL __stdcall
#else
#define FLT_STDCALL
#endif

#if defined(_WIN32)
#define FLT_EXPORT __declspec(dllexport)
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Wide strings cross the boundary as UTF-16 code units (wchar_t is 4 bytes on Linux).
typedef char16_t KvChar;

// Opaque host values: 4 bytes on the 32-bit build, pointer-sized on others.
typedef uintptr_t FltOpaque;

// A kernel file handle; -1 means the open failed.
typedef int32_t KvFile;
#define KV_INVALID_FILE ((KvFile)-1)

// ---------------------------------------------------------------- status codes
#define FLT_OK 1
#define FLT_ERR_NO_MEMORY (-1)
#define FLT_ERR_WRITE (-5)
#define FLT_ERR_READ (-7)
#define FLT_ERR_FORMAT (-9)
#define FLT_ERR_OPEN (-10)
#define FLT_ERR_NULL_ARG (-13)
#define FLT_ERR_CREATE (-14)
#define FLT_ERR_DEPTH (-27)

// ---------------------------------------------------------------- format codes
#define FLT_FORMAT_RAS 55
#define FLT_FORMAT_RAS_RLE 288

// ---------------------------------------------------------------- flags
#define FLT_FLAG_BPP_OVER8 0x1000u
#define FLT_ROW_BASE 0x3u  // set on every delivered row
#define FLT_ROW_FIRST 0x4u
#define FLT_ROW_LAST 0x8u

// ---------------------------------------------------------------- kernel open values
#define KV_OPEN_READ_ONLY 0x0u
#define KV_OPEN_READ_WRITE 0x2u
#define KV_OPEN_CREATE 0x100u
#define KV_PERMIT_READ 0x100u
#define KV_PERMIT_WRITE 0x80u
#define KV_SEEK_START 0
#define KV_SEEK_CURRENT 1
#define KV_SEEK_END 2

// ---------------------------------------------------------------- records
// Reserved arrays stand for the host's bytes, which the module never touches.

typedef struct FltFileInfo {
  uint8_t reserved0[0x004];
  int32_t format;  // 0x004
  uint8_t reserved1[0x400];
  int32_t width;         // 0x408
  int32_t height;        // 0x40C
  int32_t bitsPerPixel;  // 0x410
  uint8_t reserved2[0x008];
  uint32_t imageSizeLow;   // 0x41C
  uint32_t imageSizeHigh;  // 0x420
  KvChar compression[20];  // 0x424
  uint8_t reserved3[0x004];
  int32_t bppOver8;  // 0x450
} FltFileInfo;

typedef struct FltBitmap {
  uint8_t reserved0[0x0C];
  int32_t width;         // 0x0C
  int32_t height;        // 0x10
  int32_t bitsPerPixel;  // 0x14
  int32_t bytesPerLine;  // 0x18
  uint8_t reserved1[0x0C];
  int32_t colorCount;  // 0x28
  uint8_t reserved2[0x04];
  int32_t rowOrder;    // 0x30
  int32_t colorOrder;  // 0x34
} FltBitmap;

// The color table block handed back by prepare: an 8-byte head of the host's,
// then entries of blue, green, red, reserved.
typedef struct FltColorTable {
  uint8_t head[8];
  uint8_t entries[256][4];
} FltColorTable;
#define FLT_COLOR_TABLE_HEAD 8

#define FLT_ROW_ORDER_TOP_DOWN 1
#define FLT_ROW_ORDER_BOTTOM_UP 4

typedef int32_t(FLT_STDCALL* FltRowSink)(FltFileInfo* fileInfo, FltBitmap* bitmap, uint8_t* rowBuffer,
                                         uint32_t rowFlags, int32_t rowIndex, int32_t one, FltOpaque userData);
typedef int32_t(FLT_STDCALL* FltSavePrepare)(FltBitmap* bitmap, FltBitmap** converted, int32_t bitsPerPixel,
                                             uint32_t* flags, uint8_t** lineBuffer, int32_t one,
                                             FltOpaque hostArg1, FltOpaque hostArg2, FltColorTable** colorTable);
typedef int32_t(FLT_STDCALL* FltRowSource)(FltBitmap* bitmap, FltBitmap* converted, uint8_t* rowBuffer,
                                           int32_t rowIndex, int32_t one, uint32_t flags, FltOpaque hostArg1,
                                           FltOpaque hostArg2, FltColorTable* colorTable);
typedef int32_t(FLT_STDCALL* FltSaveFinish)(FltBitmap* bitmap, FltBitmap** converted, uint32_t* flags,
                                            uint8_t** lineBuffer, FltColorTable** colorTable);

typedef struct FltInfoRequest {
  uint8_t reserved0[0x08];
  KvFile file;            // 0x08
  FltFileInfo* fileInfo;  // 0x0C
} FltInfoRequest;

typedef struct FltLoadRequest {
  const KvChar* fileName;  // 0x00
  FltBitmap* bitmap;       // 0x04
  uint8_t reserved0[0x04];
  FltRowSink rowSink;       // 0x0C
  FltOpaque userData;       // 0x10
  uint32_t readBufferSize;  // 0x14
  uint8_t reserved1[0x20];
  FltFileInfo* fileInfo;  // 0x38
} FltLoadRequest;

typedef struct FltSaveRequest {
  const KvChar* fileName;  // 0x000
  FltBitmap* bitmap;       // 0x004
  int32_t bitsPerPixel;    // 0x008
  int32_t format;          // 0x00C
  uint32_t flags;          // 0x010
  FltOpaque hostArg1;      // 0x014
  FltOpaque hostArg2;      // 0x018
  uint8_t reserved0[0x340];
  FltSavePrepare prepare;   // 0x35C
  FltSaveFinish finish;     // 0x360
  FltRowSource rowSource;   // 0x364
} FltSaveRequest;

// ---------------------------------------------------------------- exports
// The DLL's export table (Kfrasu.def) alone decides what is exported and at
// which ordinal; no dllexport attribute here, so nothing else slips in.
int32_t FLT_STDCALL fltInfo(FltInfoRequest* request);
int32_t FLT_STDCALL fltLoad(FltLoadRequest* request);
int32_t FLT_STDCALL fltSave(FltSaveRequest* request);
// Exported as "_KOVRA_Load@0" from the DLL; the plain symbol name elsewhere.
int32_t FLT_STDCALL KOVRA_Load(void);

// ---------------------------------------------------------------- kernel imports
KvFile FLT_STDCALL kvOpenFile(const KvChar* fileName, uint32_t openFlags, uint32_t permissionMode);
int32_t FLT_STDCALL kvCloseFile(KvFile file);
uint32_t FLT_STDCALL kvReadFile(KvFile file, void* buffer, uint32_t count);
uint32_t FLT_STDCALL kvWriteFile(KvFile file, const void* buffer, uint32_t count);
int64_t FLT_STDCALL kvSeekFile(KvFile file, uint32_t offsetLow, int32_t offsetHigh, int32_t origin);
void* FLT_STDCALL kvAllocate(uint32_t count, uint32_t size, int32_t line, const KvChar* tag);
int32_t FLT_STDCALL kvRelease(void* block, int32_t line, const KvChar* tag);
int32_t FLT_STDCALL kvSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t entryCount);
int32_t FLT_STDCALL kvOnModuleLoad(void* moduleAddress);

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus) && defined(__i386__)
// The host's byte layout, pinned field by field.
static_assert(offsetof(FltInfoRequest, file) == 0x08, "FltInfoRequest.file");
static_assert(offsetof(FltInfoRequest, fileInfo) == 0x0C, "FltInfoRequest.fileInfo");
static_assert(offsetof(FltFileInfo, format) == 0x004, "FltFileInfo.format");
static_assert(offsetof(FltFileInfo, width) == 0x408, "FltFileInfo.width");
static_assert(offsetof(FltFileInfo, height) == 0x40C, "FltFileInfo.height");
static_assert(offsetof(FltFileInfo, bitsPerPixel) == 0x410, "FltFileInfo.bitsPerPixel");
static_assert(offsetof(FltFileInfo, imageSizeLow) == 0x41C, "FltFileInfo.imageSize low");
static_assert(offsetof(FltFileInfo, imageSizeHigh) == 0x420, "FltFileInfo.imageSize high");
static_assert(offsetof(FltFileInfo, compression) == 0x424, "FltFileInfo.compression");
static_assert(offsetof(FltFileInfo, bppOver8) == 0x450, "FltFileInfo.bppOver8");
static_assert(offsetof(FltLoadRequest, fileName) == 0x00, "FltLoadRequest.fileName");
static_assert(offsetof(FltLoadRequest, bitmap) == 0x04, "FltLoadRequest.bitmap");
static_assert(offsetof(FltLoadRequest, rowSink) == 0x0C, "FltLoadRequest.rowSink");
static_assert(offsetof(FltLoadRequest, userData) == 0x10, "FltLoadRequest.userData");
static_assert(offsetof(FltLoadRequest, readBufferSize) == 0x14, "FltLoadRequest.readBufferSize");
static_assert(offsetof(FltLoadRequest, fileInfo) == 0x38, "FltLoadRequest.fileInfo");
static_assert(offsetof(FltSaveRequest, fileName) == 0x000, "FltSaveRequest.fileName");
static_assert(offsetof(FltSaveRequest, bitmap) == 0x004, "FltSaveRequest.bitmap");
static_assert(offsetof(FltSaveRequest, bitsPerPixel) == 0x008, "FltSaveRequest.bitsPerPixel");
static_assert(offsetof(FltSaveRequest, format) == 0x00C, "FltSaveRequest.format");
static_assert(offsetof(FltSaveRequest, flags) == 0x010, "FltSaveRequest.flags");
static_assert(offsetof(FltSaveRequest, hostArg1) == 0x014, "FltSaveRequest.hostArg1");
static_assert(offsetof(FltSaveRequest, hostArg2) == 0x018, "FltSaveRequest.hostArg2");
static_assert(offsetof(FltSaveRequest, prepare) == 0x35C, "FltSaveRequest.prepare");
static_assert(offsetof(FltSaveRequest, finish) == 0x360, "FltSaveRequest.finish");
static_assert(offsetof(FltSaveRequest, rowSource) == 0x364, "FltSaveRequest.rowSource");
static_assert(offsetof(FltBitmap, width) == 0x0C, "FltBitmap.width");
static_assert(offsetof(FltBitmap, height) == 0x10, "FltBitmap.height");
static_assert(offsetof(FltBitmap, bitsPerPixel) == 0x14, "FltBitmap.bitsPerPixel");
static_assert(offsetof(FltBitmap, bytesPerLine) == 0x18, "FltBitmap.bytesPerLine");
static_assert(offsetof(FltBitmap, colorCount) == 0x28, "FltBitmap.colorCount");
static_assert(offsetof(FltBitmap, rowOrder) == 0x30, "FltBitmap.rowOrder");
static_assert(offsetof(FltBitmap, colorOrder) == 0x34, "FltBitmap.colorOrder");
static_assert(offsetof(FltColorTable, entries) == FLT_COLOR_TABLE_HEAD, "color table entries");
#endif

#endif  // RAS_HOST_H
