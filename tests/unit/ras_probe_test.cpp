// fltInfo: the 30-byte probe of a Sun Raster header, and KOVRA_Load.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "load_host.h"
#include "raster_builder.h"

namespace rastest {
namespace {

// Fills the whole FltFileInfo before a probe, so that a byte the probe wrote can be told from one
// it left alone.
constexpr uint8_t kMarker = 0xA5;

struct ProbeCase {
  const char* what;
  Bytes file;
  int32_t status;
  // Wanted fields when status is FLT_OK.
  int32_t width, height, depth, format;
  // The two halves of a 64-bit image size, with rows padded to 4 bytes. 33 pixels of 1 bit take 8
  // bytes a row, so two rows give 16. 65535x65535 at 32 bits gives 262140 * 65535 = 0x3FFF80004,
  // which is high 3 and low 0xFFF80004.
  uint32_t imageLow, imageHigh;
  const char16_t* compression;
  int32_t bppOver8;
};

// Fields not set here keep the defaults of RasterSpec. The magic comes last with a default, so
// that only the signature cases have to name it.
Bytes header(uint32_t width, uint32_t height, uint32_t depth, uint32_t type, uint32_t magic = kMagic) {
  RasterSpec s;
  s.magic = magic;
  s.width = width;
  s.height = height;
  s.depth = depth;
  s.type = type;
  return buildRaster(s);
}

// Works on its own copy, so the caller's bytes stay whole. n should not exceed the size, because
// resize would then append zeros instead of cutting.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The zeros and the empty name only fill the record: HeaderVariants moves on to the next case
// before it looks at them when a failure is wanted.
ProbeCase failing(const char* what, Bytes file, int32_t status) {
  return ProbeCase{what, std::move(file), status, 0, 0, 0, 0, 0, 0, u"", 0};
}

std::vector<ProbeCase> probeCases() {
  // Only type 2 gives format 288; types 4 and 5 keep 55 and change just the compression name. The
  // 30-byte case ends inside the last header field, at offsets 28 to 31, so a probe that needed
  // the whole 32-byte header would fail it.
  std::vector<ProbeCase> c = {
      {"8-bit 5x3", header(5, 3, 8, 1), FLT_OK, 5, 3, 8, 55, 24, 0, u"None", 0},
      failing("reversed signature", header(5, 3, 8, 1, 0x956AA659u), FLT_ERR_FORMAT),
      failing("signature one byte off", header(5, 3, 8, 1, 0x59A66A94u), FLT_ERR_FORMAT),
      failing("29-byte file", cut(header(5, 3, 8, 1), 29), FLT_ERR_READ),
      failing("empty file", Bytes{}, FLT_ERR_READ),
      {"30-byte file is enough", cut(header(5, 3, 8, 2), 30), FLT_OK, 5, 3, 8, 288, 24, 0, u"Run Length", 0},
      {"high halves ignored",
       header(withHigh(0x1234, 5), withHigh(0xFFFF, 3), withHigh(0x0001, 8), withHigh(0x8000, 2)), FLT_OK, 5,
       3, 8, 288, 24, 0, u"Run Length", 0},
      {"type with high half 1 is type 1", header(1, 1, 1, withHigh(1, 1)), FLT_OK, 1, 1, 1, 55, 4, 0, u"None",
       0},
      {"type 0", header(1, 1, 1, 0), FLT_OK, 1, 1, 1, 55, 4, 0, u"None", 0},
      {"type 1", header(1, 1, 1, 1), FLT_OK, 1, 1, 1, 55, 4, 0, u"None", 0},
      {"type 2", header(1, 1, 1, 2), FLT_OK, 1, 1, 1, 288, 4, 0, u"Run Length", 0},
      {"type 3", header(1, 1, 1, 3), FLT_OK, 1, 1, 1, 55, 4, 0, u"None", 0},
      {"type 4", header(1, 1, 1, 4), FLT_OK, 1, 1, 1, 55, 4, 0, u"Embedded TIFF", 0},
      {"type 5", header(1, 1, 1, 5), FLT_OK, 1, 1, 1, 55, 4, 0, u"Embedded IFF", 0},
      {"type 6", header(1, 1, 1, 6), FLT_OK, 1, 1, 1, 55, 4, 0, u"None", 0},
      {"32bpp 65535x65535", header(65535, 65535, 32, 1), FLT_OK, 65535, 65535, 32, 55, 0xFFF80004u, 3,
       u"None", 1},
      {"24bpp 3x2", header(3, 2, 24, 1), FLT_OK, 3, 2, 24, 55, 24, 0, u"None", 1},
      {"1bpp 33x2", header(33, 2, 1, 1), FLT_OK, 33, 2, 1, 55, 16, 0, u"None", 0},
      {"4bpp 9x1", header(9, 1, 4, 1), FLT_OK, 9, 1, 4, 55, 8, 0, u"None", 0},
      {"0x0", header(0, 0, 8, 1), FLT_OK, 0, 0, 8, 55, 0, 0, u"None", 0},
      {"9bpp", header(1, 1, 9, 1), FLT_OK, 1, 1, 9, 55, 4, 0, u"None", 1},
      {"16bpp accepted", header(3, 1, 16, 1), FLT_OK, 3, 1, 16, 55, 8, 0, u"None", 1},
      {"depth 65535 width 65535", header(65535, 1, 65535, 1), FLT_OK, 65535, 1, 65535, 55, 0x1FFFC004u, 0,
       u"None", 1},
  };
  return c;
}

// Everything fltInfo may not write stays the marker; the compression field
// may be written up to and including its terminator only.
void expectOnlyListedFieldsWritten(const FltFileInfo& info, size_t compressionUnits, const char* what) {
  // Looking at the record as bytes also covers the reserved areas and any padding, which a
  // comparison of members would miss.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
  // Checks the half-open range from..to and reports only the first changed byte. The return leaves
  // the lambda alone, so the remaining ranges are still checked.
  auto untouched = [&](size_t from, size_t to, const char* field) {
    for (size_t i = from; i < to; ++i) {
      if (p[i] != kMarker) {
        ADD_FAILURE() << what << ": byte " << i << " (" << field << ") written: have 0x" << std::hex
                      << int{p[i]} << ", want the marker 0x" << int{kMarker};
        return;
      }
    }
  };
  untouched(0, offsetof(FltFileInfo, format), "reserved0");
  untouched(offsetof(FltFileInfo, reserved1), offsetof(FltFileInfo, width), "reserved1");
  untouched(offsetof(FltFileInfo, reserved2), offsetof(FltFileInfo, imageSizeLow), "reserved2");
  // compressionUnits includes the terminator and a unit is 2 bytes: "None" has 5 units, so the
  // bytes from 10 on within the field must still hold the marker.
  untouched(offsetof(FltFileInfo, compression) + 2 * compressionUnits, offsetof(FltFileInfo, bppOver8),
            "compression tail / reserved3");
  untouched(offsetof(FltFileInfo, bppOver8) + 4, sizeof(FltFileInfo), "after bppOver8");
}

TEST(Probe, HeaderVariants) {
  for (const ProbeCase& c : probeCases()) {
    SCOPED_TRACE(c.what);
    kvcReset();
    putMemoryFile(u"probe.ras", c.file);
    const KvFile file = kvOpenFile(u"probe.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
    ASSERT_NE(file, KV_INVALID_FILE);
    FltFileInfo info;
    memset(&info, kMarker, sizeof info);
    FltFileInfo before = info;
    FltInfoRequest request;
    memset(&request, 0, sizeof request);
    request.file = file;
    request.fileInfo = &info;
    // Taken after the file is opened, so the journal lines compared below are those of the probe
    // alone.
    const size_t mark = journalLines().size();

    const int32_t status = fltInfo(&request);
    EXPECT_EQ(status, c.status) << "have " << status << ", want " << c.status;

    // One seek to the start and one read of 30 bytes; the host's file stays open.
    const std::string h = std::to_string(file);
    // The read is recorded with the count it delivered: the 29-byte file gives read(h,30)=29, with
    // h the file number, and a longer file gives 30. A wrong signature is noticed only after this
    // read, so those cases have the same two lines.
    const std::vector<std::string> want = {
        "seek(" + h + ",0,0)=0",
        "read(" + h + ",30)=" + std::to_string(c.file.size() < 30 ? c.file.size() : 30)};
    const std::vector<std::string> have = journalSince(mark);
    EXPECT_EQ(have, want) << "journal have:" << joinLines(have) << "\nwant:" << joinLines(want);
    // Closing succeeds only while the file is still open. This stands before the branch on status,
    // so failed probes are held to it as well.
    EXPECT_EQ(kvCloseFile(file), 0) << "the probe closed the host's file";

    if (c.status != FLT_OK) {
      // A refused file must leave the record as the host passed it, even when the failure comes
      // after the header was read.
      EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << "a failed probe wrote into FltFileInfo";
      continue;
    }
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.bitsPerPixel, c.depth);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.imageSizeLow, c.imageLow)
        << std::hex << "have 0x" << info.imageSizeLow << ", want 0x" << c.imageLow;
    EXPECT_EQ(info.imageSizeHigh, c.imageHigh);
    const std::u16string name(c.compression);
    // The string is read up to its terminator. The marker units behind it are not zero, so a
    // terminator the probe failed to write would show up as a longer name.
    EXPECT_EQ(std::u16string(info.compression), name)
        << "compression have \"" << std::string(info.compression, info.compression + name.size()) << "\"";
    EXPECT_EQ(info.bppOver8, c.bppOver8);
    expectOnlyListedFieldsWritten(info, name.size() + 1, c.what);
  }
}

// The probe reads from the start whatever the position of the host's file.
TEST(Probe, ReadsFromTheStartAfterAnEarlierRead) {
  kvcReset();
  putMemoryFile(u"probe.ras", header(7, 2, 8, 2));
  const KvFile file = kvOpenFile(u"probe.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  uint8_t skip[5];
  // Moves the file position to 5. A probe reading on from there would find other bytes in place of
  // the signature and could not return FLT_OK.
  ASSERT_EQ(kvReadFile(file, skip, 5), 5u);
  FltFileInfo info;
  memset(&info, 0, sizeof info);
  FltInfoRequest request;
  memset(&request, 0, sizeof request);
  request.file = file;
  request.fileInfo = &info;
  EXPECT_EQ(fltInfo(&request), FLT_OK);
  EXPECT_EQ(info.width, 7);
  EXPECT_EQ(info.format, FLT_FORMAT_RAS_RLE);
  kvCloseFile(file);
}

TEST(Probe, NullRequestTouchesNothing) {
  kvcReset();
  // The argument must be refused before any host call, which is why the journal has to stay empty.
  EXPECT_EQ(fltInfo(nullptr), FLT_ERR_NULL_ARG);
  const std::vector<std::string> have = journalLines();
  EXPECT_TRUE(have.empty()) << "journal have:" << joinLines(have) << "\nwant: empty";
}

// A probe request without a file description to fill, and a load request
// without a bitmap, are as unusable as no request.
TEST(Probe, RequestsWithoutTheirRecordAreRefusedTouchingNothing) {
  kvcReset();
  // Value initialization leaves fileInfo null, and it is the one thing missing here. The file
  // number 3 belongs to no opened file; the request must be refused before it is used.
  FltInfoRequest probe{};
  probe.file = 3;
  EXPECT_EQ(fltInfo(&probe), FLT_ERR_NULL_ARG);
  FltFileInfo info{};
  info.format = FLT_FORMAT_RAS;
  FltLoadRequest load{};
  // Name, file description and buffer size are all filled in, so the refusal can only come from
  // the null bitmap. It must come before the named file is opened, or the journal would not be
  // empty.
  load.fileName = u"none.ras";
  load.fileInfo = &info;
  load.readBufferSize = 64;
  EXPECT_EQ(fltLoad(&load), FLT_ERR_NULL_ARG);
  const std::vector<std::string> have = journalLines();
  EXPECT_TRUE(have.empty()) << "journal have:" << joinLines(have) << "\nwant: empty";
}

TEST(ModuleLoad, HandsTheKernelItsAddressAndReturnsTheKernelsValue) {
  // Zero, negative and large values show that the kernel's result is passed on as it is, not
  // reduced to 0 or 1 or to a status code.
  for (int32_t value : {1, 0, -5, 0x12345678, INT32_MIN}) {
    SCOPED_TRACE(value);
    kvcReset();
    kvcSetModuleLoadResult(value);
    const int32_t have = KOVRA_Load();
    EXPECT_EQ(have, value) << "have " << have << ", want " << value;
    EXPECT_EQ(kvcLastModuleAddress(), reinterpret_cast<void*>(&KOVRA_Load));
    // Exactly one journal line is wanted, so loading the module may make no other recorded call.
    const std::vector<std::string> want = {"moduleload=" + std::to_string(value)};
    EXPECT_EQ(journalLines(), want) << "journal have:" << joinLines(journalLines());
  }
}

}  // namespace
}  // namespace rastest
