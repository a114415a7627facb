// fltSave through a fake host (save_host.h) and the stand-in kernel: header and
// map bytes, flags, callbacks and their arguments, the write blocks, every exit
// with its release order, the checks of what prepare hands back, and round
// trips through fltInfo and fltLoad.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "rle_reference.h"
#include "save_host.h"

using namespace savehost;

namespace {

class Save : public ::testing::Test {
 protected:
  void SetUp() override { kvcReset(); }
  void TearDown() override {
    // The end check runs before the reset, so it looks at the state the test left behind. An empty
    // string means it has nothing to report.
    EXPECT_EQ(rastest::endCheckProblems(), "");
    kvcReset();
  }
  // For tables that run several saves in one test.
  static void checkEndAndReset(const std::string& what) {
    // Same order as TearDown, check and then reset. A loop that skipped this would carry the
    // handles, block numbers and write counts of one case into the next, and journal texts such as
    // "=3" or "#1" would no longer match.
    EXPECT_EQ(rastest::endCheckProblems(), "") << what;
    kvcReset();
  }
};

// 8-bit, 3x2, two colors: the smallest image with a map and a padded row.
Image smallImage() {
  Image im;
  im.width = 3;
  im.height = 2;
  im.depth = 8;
  // One byte per pixel without padding: row 0 is 1 0 1 and row 1 is 0 1 1. The padding to 4 bytes
  // is left to the save.
  im.rows = {1, 0, 1, 0, 1, 1};
  // Two entries of four bytes in the order blue, green, red and a spare byte. The file takes them
  // as planes, so the red plane is 30 60, and the 0xEE spare bytes must not turn up in it.
  im.entries = {0x10, 0x20, 0x30, 0xEE, 0x40, 0x50, 0x60, 0xEE};
  return im;
}

// The image data of a saved file as padded rows: what follows the map,
// expanded when the file is run-length encoded.
std::vector<uint8_t> dataOf(const std::vector<uint8_t>& f) {
  // A file shorter than the header gives an empty result, so a failed save shows up as a
  // comparison that does not match and not as a read past the end.
  if (f.size() < 32) return {};
  // The map length in the file itself decides where the data starts, for example 32 + 6 = 38 with
  // two colors. A wrong ras_maplength therefore also spoils the comparison of the rows.
  const size_t start = 32 + be32(f, 28);
  if (start > f.size()) return {};
  // Type 2 is the run-length type, and both kinds of file come out as the same padded rows. One
  // expected value then serves format 55 and format 288.
  if (be32(f, 20) == 2) return rastest::rleDecode(f.data() + start, f.size() - start);
  return std::vector<uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(start), f.end());
}

// What dataOf should give for an image: its rows padded with zeros.
std::vector<uint8_t> wantData(const Image& im) {
  // Cuts the rows out of the reference plain file, so the padding rule is the one of plainFile and
  // is not repeated here. The start comes from the image and not from the map length in the file,
  // which keeps it independent of dataOf.
  const std::vector<uint8_t> f = plainFile(im);
  const size_t start = 32 + (im.depth <= 8 ? 3 * static_cast<size_t>(im.colorCount()) : 0);
  return std::vector<uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(start), f.end());
}

// Used for the absence of kernel calls: a refused save must show no journal line that begins with
// open( or alloc(.
bool journalHas(const char* prefix) { return !journalMatching(prefix).empty(); }

// ------------------------------------------------------------------ header and map

TEST_F(Save, WritesHeaderMapPlanesAndPaddedRows) {
  // Size check by hand: 32 bytes of header, 2 x 3 bytes of map and 2 rows of 4 bytes make 46. The
  // data length field holds 8, which is the padded size and not the 6 bytes of pixels.
  SaveHost host(smallImage());
  ASSERT_EQ(host.save(), FLT_OK);
  const std::vector<uint8_t> want = {
      0x59, 0xA6, 0x6A, 0x95, 0,    0,    0, 3, 0, 0, 0, 2, 0, 0, 0, 8,  // signature, width, height, depth
      0,    0,    0,    8,    0,    0,    0, 1, 0, 0, 0, 1, 0, 0, 0, 6,  // length, type, maptype, maplength
      0x30, 0x60, 0x20, 0x50, 0x10, 0x40,                                // red, green, blue planes
      1,    0,    1,    0,    0,    1,    1, 0};                         // rows padded to 4 bytes
  EXPECT_EQ(host.fileBytes(), want) << "have the file, want 46 bytes of header, map and rows";
}

TEST_F(Save, DataLengthIsTheLengthAfterTheMap) {
  const uint32_t kEncoded = 0xFFFFFFFFu;  // the encoded count: the file's bytes after the map
  // The plain lengths are the padded row times the height, where a row is rounded up to an even
  // number of bytes. At 13 pixels this gives 2, 8, 40 and 52 bytes for 1, 4, 24 and 32 bits, so
  // three rows of 24 bits take 120 bytes. The run-length case without rows has a fixed length of
  // 0, so it does not need the marker.
  struct Case {
    const char* name;
    int32_t depth, width, height, colors, format;
    uint32_t wantLength;
  } cases[] = {
      {"8-bit 3x2", 8, 3, 2, 2, 55, 8},
      {"1-bit 13x3", 1, 13, 3, 2, 55, 6},
      {"4-bit 13x3", 4, 13, 3, 16, 55, 24},
      {"24-bit 13x3", 24, 13, 3, 0, 55, 120},
      {"32-bit 13x3", 32, 13, 3, 0, 55, 156},
      {"8-bit 301x200", 8, 301, 200, 200, 55, 60400},
      {"8-bit 4x0", 8, 4, 0, 2, 55, 0},
      {"rle 8-bit 3x2", 8, 3, 2, 2, 288, kEncoded},
      {"rle 1-bit 13x3", 1, 13, 3, 2, 288, kEncoded},
      {"rle 4-bit 13x3", 4, 13, 3, 16, 288, kEncoded},
      {"rle 24-bit 13x3", 24, 13, 3, 0, 288, kEncoded},
      {"rle 32-bit 13x3", 32, 13, 3, 0, 288, kEncoded},
      {"rle 8-bit 301x200", 8, 301, 200, 200, 288, kEncoded},
      {"rle 8-bit 4x0", 8, 4, 0, 2, 288, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image im = makeImage(c.width, c.height, c.depth, c.colors, 7);
    SaveHost host(im, c.format);
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> f = host.fileBytes();
    const uint32_t mapLength = be32(f, 28);
    const uint32_t length = be32(f, 16);
    EXPECT_EQ(be32(f, 20), c.format == 288 ? 2u : 1u) << "ras_type";
    // Holds for both formats and is the only check of the length for the encoded cases, whose size
    // depends on the pixels.
    EXPECT_EQ(f.size(), size_t{32} + mapLength + length) << "have file size, want header + map + ras_length";
    if (c.wantLength != kEncoded) {
      EXPECT_EQ(length, c.wantLength) << "ras_length";
    }
    // Compares the content as well, since a length that fits the file size says nothing about the
    // rows in it.
    EXPECT_EQ(dataOf(f), wantData(im)) << "the rows in the file";
    checkEndAndReset(c.name);
  }
}

TEST_F(Save, MapFieldsFollowTheDepth) {
  // Above 8 bits the color count must be ignored, even values such as -1 and 300 that are refused
  // at 8 bits. Up to 8 bits the map type is 1 even without colors, and the length is three bytes
  // per color, so 256 colors give 768.
  struct Case {
    int32_t depth, colorCount;
    uint32_t wantMapType, wantMapLength;
  } cases[] = {
      {24, 5, 0, 0},    {24, -1, 0, 0}, {32, 300, 0, 0}, {32, 0, 0, 0},  {8, 0, 1, 0},
      {8, 256, 1, 768}, {8, 1, 1, 3},   {1, 2, 1, 6},    {4, 16, 1, 48}, {4, 3, 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " colorCount " + std::to_string(c.colorCount));
    const Image im = makeImage(6, 2, c.depth, c.depth <= 8 ? c.colorCount : 0, 3);
    SaveHost host(im);
    // Set after the host is built, because the image for depths above 8 is made without colors
    // while the save has to see the odd count.
    host.converted.colorCount = c.colorCount;
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> f = host.fileBytes();
    EXPECT_EQ(be32(f, 24), c.wantMapType) << "ras_maptype";
    EXPECT_EQ(be32(f, 28), c.wantMapLength) << "ras_maplength";
    // Two rows of 6 pixels follow the map: 8 bits with 256 colors gives 32 + 768 + 2 x 6 = 812
    // bytes, and 24 bits gives 32 + 0 + 2 x 18 = 68.
    EXPECT_EQ(f.size(), 32 + c.wantMapLength + 2 * paddedBytes(6, c.depth)) << "file size";
    // Above 8 bits only the fields and the size are compared, since the count put into the host no
    // longer agrees with the image there.
    if (c.depth <= 8) {
      EXPECT_EQ(f, plainFile(im)) << "the whole file";
    }
    checkEndAndReset("");
  }
}

TEST_F(Save, EightBitWithoutColorsLoadsBackGray) {
  for (int32_t format : {55, 288}) {
    SCOPED_TRACE(format);
    // Zero colors at 8 bits is a valid input and not an error: the file says that it has a map, of
    // length 0, and the load answers with a gray ramp in its place.
    const Image im = makeImage(5, 3, 8, 0, 11);
    SaveHost host(im, format);
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> f = host.fileBytes();
    EXPECT_EQ(be32(f, 24), 1u) << "ras_maptype";
    EXPECT_EQ(be32(f, 28), 0u) << "ras_maplength";
    const Loaded l = loadBack(host.fileName);
    ASSERT_EQ(l.loadStatus, FLT_OK);
    ASSERT_EQ(l.colorCount, 256) << "have the loaded color count, want the 256 grays";
    for (int i = 0; i < 256; ++i) {
      const std::vector<uint8_t> want = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
      // Entry i is i, i, i, 0. ASSERT ends the loop at the first wrong entry, so one shifted
      // palette does not print 256 failures.
      ASSERT_EQ(std::vector<uint8_t>(l.palette.begin() + 4 * i, l.palette.begin() + 4 * i + 4), want)
          << "entry " << i;
    }
    EXPECT_EQ(l.rows, im.rows);
    checkEndAndReset("");
  }
}

// ------------------------------------------------------------------ flags, depth, prepare

TEST_F(Save, BppOverEightFlagIsSetBeforePrepareAndTheCopyIsStoredBack) {
  // wantAtPrepare is flagsIn with 0x1000 added above 8 bits and unchanged otherwise. wantAfter is
  // that value without the bits prepare clears. For example 0x4 at 32 bits becomes 0x1004, and a
  // prepare that clears 0x1004 leaves 0x0 in the request although it fails.
  struct Case {
    const char* name;
    int32_t depth;
    uint32_t flagsIn, prepareClears;
    int32_t prepareResult;
    uint32_t wantAtPrepare, wantAfter;
  } cases[] = {
      {"24 sets it", 24, 0x0, 0, 1, 0x1000, 0x1000},
      {"32 keeps other bits", 32, 0x5, 0, 1, 0x1005, 0x1005},
      {"24, prepare fails", 24, 0x0, 0, -3, 0x1000, 0x1000},
      {"32, prepare returns 0", 32, 0x2, 0, 0, 0x1002, 0x1002},
      {"8 keeps it set", 8, 0x1000, 0, 1, 0x1000, 0x1000},
      {"8 leaves it clear", 8, 0x0, 0, 1, 0x0, 0x0},
      {"1 leaves other bits", 1, 0x22, 0, 1, 0x22, 0x22},
      {"24, prepare clears it", 24, 0x0, 0x1000, 1, 0x1000, 0x0},
      {"32, prepare clears it and fails", 32, 0x4, 0x1004, -3, 0x1004, 0x0},
      {"8, prepare clears it", 8, 0x1001, 0x1000, 1, 0x1001, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveHost host(makeImage(4, 2, c.depth, c.depth <= 8 ? 2 : 0));
    host.request.flags = c.flagsIn;
    host.prepareClears = c.prepareClears;
    host.prepareResult = c.prepareResult;
    // A result below 1 from prepare is the status of the save, so both 0 and -3 come back
    // unchanged. A result of 1 goes on to the rows.
    EXPECT_EQ(host.save(), c.prepareResult < 1 ? c.prepareResult : FLT_OK);
    // The request already carries the bit while prepare runs, and the copy that prepare may change
    // has the same value at that moment. The two can differ only until the copy is stored back.
    EXPECT_EQ(host.requestFlagsAtPrepare, c.wantAtPrepare) << "request flags while prepare runs";
    EXPECT_EQ(host.flagsCopyAtPrepare, c.wantAtPrepare) << "the copy prepare gets";
    EXPECT_EQ(host.request.flags, c.wantAfter) << "request flags after the save";
    // Finish and rowSource see the flags as prepare left them, not as they were on entry.
    EXPECT_EQ(host.flagsAtFinish, c.wantAfter) << "the flags finish gets";
    for (const RowCall& r : host.rowCalls)
      EXPECT_EQ(r.flags, c.wantAfter) << "flags rowSource gets, row " << r.index;
    // The images have two rows, so a save that goes through asks twice and a failed prepare leads
    // to no row at all.
    EXPECT_EQ(host.rowCalls.size(), c.prepareResult < 1 ? 0u : 2u);
    checkEndAndReset(c.name);
  }
}

TEST_F(Save, DepthWithoutRowLayoutIsRefusedUntouched) {
  // The depths with a row layout are 1, 4, 8, 24 and 32. The list holds common depths the save
  // does not take (2, 16, 48), neighbors of accepted ones (7, 33) and zero and a negative value.
  for (int32_t depth : {0, 2, 16, 48, -8, 7, 33}) {
    SCOPED_TRACE(depth);
    SaveHost host(smallImage());
    host.request.bitsPerPixel = depth;
    host.request.flags = 0x2;
    EXPECT_EQ(host.save(), FLT_ERR_DEPTH);
    // This refusal comes before prepare, so finish is not owed either. It is unlike the errors
    // found after prepare, where finish runs exactly once.
    EXPECT_EQ(host.prepareCalls, 0);
    EXPECT_EQ(host.finishCalls, 0);
    EXPECT_TRUE(host.rowCalls.empty());
    // The depth has to be checked before the flags are touched: 48 and 33 are above 8 and would
    // otherwise leave 0x1000 in the request.
    EXPECT_EQ(host.request.flags, 0x2u) << "request flags";
    EXPECT_EQ(journalLines(), std::vector<std::string>{}) << "no kernel call";
    checkEndAndReset("");
  }
}

TEST_F(Save, NullRequestIsRefused) {
  EXPECT_EQ(fltSave(nullptr), FLT_ERR_NULL_ARG);
  EXPECT_EQ(journalLines(), std::vector<std::string>{});
  // A request without a bitmap is as unusable as none.
  SaveHost host(smallImage());
  host.request.bitmap = nullptr;
  // The request goes straight to fltSave here and not through host.save(), so the callback is put
  // in by hand. A wrong call to prepare would then be counted.
  host.request.prepare = &SaveHost::prepare;
  EXPECT_EQ(fltSave(&host.request), FLT_ERR_NULL_ARG);
  EXPECT_EQ(host.prepareCalls, 0);
  EXPECT_EQ(journalLines(), std::vector<std::string>{});
}

// ras_length has 32 bits: a plain image above 4 GiB (65535 rows of 262140
// bytes) gets its data length modulo 2^32. The header goes out with the first
// full block, during the first row; the second row is refused.
TEST_F(Save, PlainLengthAboveFourGiBIsTakenModulo2To32) {
  SaveHost host(makeImage(65535, 1, 32, 0, 3));
  // Both heights change together, because a converted height that differs from the request's is
  // refused with FLT_ERR_FORMAT. The image itself has one row only, and the second call stops the
  // save before another row is needed.
  host.converted.height = host.bitmap.height = 65535;
  host.failRowCall = 2;
  host.failRowResult = 0;
  EXPECT_EQ(host.save(), 0);
  const std::vector<uint8_t> f = host.fileBytes();
  // The header and the first row make 32 + 262140 = 262172 bytes, which is eight blocks of 32768
  // and 28 bytes over. Those 28 bytes stay in the output block and are not written once the second
  // row is refused.
  ASSERT_EQ(f.size(), 8u * 32768) << "the blocks written during the first row";
  // Computed in 64 bits, 65535 x 262140 = 17179344900. Only the cast cuts it down to the low 32
  // bits, 0xFFF80004.
  const uint64_t length = uint64_t{65535} * 262140;
  EXPECT_EQ(be32(f, 16), static_cast<uint32_t>(length)) << "ras_length";
  EXPECT_EQ(be32(f, 16), 0xFFF80004u);
}

TEST_F(Save, PrepareFailingEndsWithFinishAndNoFile) {
  // Results below 1 count as failure and are handed on without a change, zero included. A caller
  // can therefore get 0 from a save that wrote nothing.
  for (int32_t result : {0, -3, -100, INT_MIN}) {
    SCOPED_TRACE(result);
    SaveHost host(smallImage());
    host.prepareResult = result;
    EXPECT_EQ(host.save(), result) << "have the status, want prepare's result";
    // Finish is owed as soon as prepare has been called, whatever it returned, so that the host
    // can let go of what it handed out before failing.
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_TRUE(host.finishBitmapAsHanded);
    // The first group compares the arguments of the two callbacks, the second what the host finds
    // behind them at finish. The failing path must pass the same places on and must not clear what
    // prepare stored there.
    EXPECT_EQ(host.atFinish.converted, host.atPrepare.converted);
    EXPECT_EQ(host.atFinish.flags, host.atPrepare.flags);
    EXPECT_EQ(host.atFinish.lineBuffer, host.atPrepare.lineBuffer);
    EXPECT_EQ(host.atFinish.colorTable, host.atPrepare.colorTable);
    EXPECT_EQ(host.seenAtFinish.converted, host.handedOut.converted);
    EXPECT_EQ(host.seenAtFinish.lineBuffer, host.handedOut.lineBuffer);
    EXPECT_EQ(host.seenAtFinish.colorTable, host.handedOut.colorTable);
    EXPECT_TRUE(host.rowCalls.empty());
    EXPECT_FALSE(journalHas("open(")) << joined(journalLines());
    EXPECT_FALSE(journalHas("alloc("));
    EXPECT_TRUE(host.fileBytes().empty());
    checkEndAndReset("");
  }
}

TEST_F(Save, PrepareAboveOneCountsAsSuccess) {
  // The test for success is "at least 1" and not "equal to 1". The positive result must not leak
  // out as the status, and the height of 0 shows this when no row call comes after prepare.
  for (int32_t result : {2, 5, INT_MAX}) {
    for (int32_t height : {2, 0}) {
      SCOPED_TRACE("prepare " + std::to_string(result) + " height " + std::to_string(height));
      Image im = smallImage();
      im.height = height;
      // The row bytes are cut to the new height, as plainFile builds the expected file from them:
      // 6 bytes for two rows and none for height 0.
      im.rows.resize(3 * static_cast<size_t>(height));
      SaveHost host(im);
      host.prepareResult = result;
      EXPECT_EQ(host.save(), FLT_OK);
      EXPECT_EQ(host.fileBytes(), plainFile(im));
      EXPECT_EQ(host.finishCalls, 1);
      checkEndAndReset("");
    }
  }
}

TEST_F(Save, CallbacksGetTheAddressesHandedOut) {
  for (int32_t format : {55, 288}) {
    SCOPED_TRACE(format);
    SaveHost host(makeImage(7, 3, 4, 16), format);
    ASSERT_EQ(host.save(), FLT_OK);
    EXPECT_TRUE(host.prepareArgumentsAsHanded) << "prepare: bitmap, 1, host values";
    EXPECT_EQ(host.depthAtPrepare, 4);
    ASSERT_EQ(host.rowCalls.size(), 3u);
    // The plain path lets the host fill the line buffer that prepare gave. The run-length path
    // gives rowSource a block of its own, so the row source has to write to the buffer it is
    // passed and not to the one it knows.
    for (const RowCall& r : host.rowCalls) {
      EXPECT_TRUE(r.argumentsAsHanded) << "row " << r.index << ": bitmap, converted, 1, host values, table";
      if (format == 55) {
        EXPECT_EQ(r.buffer, host.handedOut.lineBuffer) << "plain rows come in the line buffer";
      } else {
        EXPECT_NE(r.buffer, host.handedOut.lineBuffer) << "run-length rows come in the module's row buffer";
      }
    }
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_TRUE(host.finishBitmapAsHanded);
    EXPECT_EQ(host.atFinish.converted, host.atPrepare.converted);
    EXPECT_EQ(host.atFinish.flags, host.atPrepare.flags);
    EXPECT_EQ(host.atFinish.lineBuffer, host.atPrepare.lineBuffer);
    EXPECT_EQ(host.atFinish.colorTable, host.atPrepare.colorTable);
    EXPECT_EQ(journalMatching("open("), std::vector<std::string>{"open(\"save.ras\",0x102,0x80)=3"});
    // The host may free its buffers in finish, so the blocks must be released and the file closed
    // before that call.
    EXPECT_EQ(journalLines().back(), "note(finish)") << "finish comes last";
    checkEndAndReset("");
  }
}

// ------------------------------------------------------------------ format, row order

TEST_F(Save, OnlyFormat288IsRunLength) {
  // The neighbors 287 and 289 and odd values such as 0 and -1 are not refused. They all give a
  // plain file of type 1, and only 288 itself gives type 2.
  for (int32_t format : {0, 55, 7, -1, 287, 289, 288}) {
    SCOPED_TRACE(format);
    SaveHost host(smallImage(), format);
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> f = host.fileBytes();
    EXPECT_EQ(be32(f, 20), format == 288 ? 2u : 1u) << "ras_type";
    EXPECT_EQ(dataOf(f), wantData(smallImage()));
    checkEndAndReset("");
  }
}

TEST_F(Save, BottomUpBitmapsAreAskedFromTheLastRow) {
  const Image im = makeImage(5, 3, 8, 4, 5);
  for (int32_t format : {55, 288}) {
    // Only the value 4 reverses the rows. The list has its neighbors 3 and 5 and also -4, so a
    // test by sign, by range or by a single bit would be caught.
    for (int32_t order : {0, 1, 2, 3, 4, 5, -4}) {
      SCOPED_TRACE("format " + std::to_string(format) + " rowOrder " + std::to_string(order));
      SaveHost host(im, format);
      host.bitmap.rowOrder = order;
      ASSERT_EQ(host.save(), FLT_OK);
      const std::vector<int32_t> want =
          order == 4 ? std::vector<int32_t>{2, 1, 0} : std::vector<int32_t>{0, 1, 2};
      EXPECT_EQ(host.rowsAsked(), want) << "rows asked";
      // The file holds the rows in the order they were asked.
      const std::vector<uint8_t> data = dataOf(host.fileBytes());
      // Three rows of 5 pixels padded to 6 bytes. The size is asserted first, because the loop
      // below takes iterators at fixed offsets up to 17.
      ASSERT_EQ(data.size(), 18u);
      for (size_t i = 0; i < 3; ++i) {
        // File row i must hold the image row that was asked i-th. With rowOrder 4, file row 0 is
        // image row 2. The sixth byte is padding and is left out of the comparison.
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 6 * i, data.begin() + 6 * i + 5),
                  std::vector<uint8_t>(im.row(want[i]), im.row(want[i]) + 5))
            << "file row " << i;
      }
      checkEndAndReset("");
    }
  }
}

// ------------------------------------------------------------------ write blocks

TEST_F(Save, WritesGoOutInBlocksOf32768) {
  const uint32_t kStream = 0xFFFFFFFFu;  // the encoded count
  // Plain files go through one output block that starts with header and map. For 100x700 at 8 bits
  // that is 38 + 70000 = 70038 bytes, written as 32768, 32768 and 4502. When the data ends exactly
  // on a block, as in 32 + 1023 x 32 = 32768, the last write still happens with a count of 0.
  // Run-length files use two writes, header with map and then the whole stream, whatever its size.
  struct Case {
    const char* name;
    int32_t depth, width, height, colors, format;
    std::vector<uint32_t> wantWrites;
  } cases[] = {
      {"8-bit 100x700", 8, 100, 700, 2, 55, {32768, 32768, 4502}},
      {"32-bit 8x1023 fills the first block exactly", 32, 8, 1023, 0, 55, {32768, 0}},
      {"8-bit 30x1091 fills the first block exactly", 8, 30, 1091, 2, 55, {32768, 0}},
      {"24-bit 2x5456 fills the first block exactly", 24, 2, 5456, 0, 55, {32768, 0}},
      {"4-bit 16x4086 fills the first block exactly", 4, 16, 4086, 16, 55, {32768, 0}},
      {"1-bit 16x16365 fills the first block exactly", 1, 16, 16365, 2, 55, {32768, 0}},
      {"32-bit 8x2047 fills two blocks exactly", 32, 8, 2047, 0, 55, {32768, 32768, 0}},
      {"24-bit rows longer than a block", 24, 12000, 2, 0, 55, {32768, 32768, 6496}},
      {"1-bit 9x3", 1, 9, 3, 2, 55, {44}},
      {"4-bit 13x5000", 4, 13, 5000, 16, 55, {32768, 7312}},
      {"8-bit height 0", 8, 5, 0, 2, 55, {38}},
      {"rle 8-bit 100x700", 8, 100, 700, 2, 288, {38, kStream}},
      {"rle 24-bit rows longer than a block", 24, 12000, 2, 0, 288, {32, kStream}},
      {"rle 32-bit 8x1023", 32, 8, 1023, 0, 288, {32, kStream}},
      {"rle height 0", 8, 5, 0, 2, 288, {38, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image im = makeImage(c.width, c.height, c.depth, c.colors, 9);
    SaveHost host(im, c.format);
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> f = host.fileBytes();
    std::vector<uint32_t> want = c.wantWrites;
    for (uint32_t& w : want) {
      // The length of the stream depends on the pixels, so the marker is replaced by the length in
      // the header. A stream split into several writes would still fail, since the list has only
      // one entry for it.
      if (w == kStream) w = be32(f, 16);
    }
    EXPECT_EQ(writeCounts(), want) << "have the write counts, want these";
    EXPECT_EQ(dataOf(f), wantData(im)) << "the rows in the file";
    if (c.format == 288) {
      // Ties ras_length to the real end of the file, as the count expected above was taken from
      // that same field.
      EXPECT_EQ(f.size(), want[0] + size_t{be32(f, 16)}) << "header + map, then the stream";
    }
    checkEndAndReset(c.name);
  }
}

TEST_F(Save, RunLengthWithoutRowsTakesEmptyBlocks) {
  SaveHost host(makeImage(5, 0, 8, 2), 288);
  ASSERT_EQ(host.save(), FLT_OK);
  // With no rows the encoded block and the image block have size 0 but are still asked for, and
  // the row block keeps its 8 bytes, one line of the bitmap. A count of 0 must not be taken for a
  // failed allocation.
  EXPECT_EQ(journalMatching("alloc("), (std::vector<std::string>{"alloc(1,32768)=#1", "alloc(2,0)=#2",
                                                                 "alloc(1,0)=#3", "alloc(1,8)=#4"}));
  EXPECT_EQ(writeCounts(), (std::vector<uint32_t>{38, 0}));
  EXPECT_EQ(host.fileBytes().size(), 38u);
}

// ------------------------------------------------------------------ exits

TEST_F(Save, EveryExitReleasesInOrderAndFinishesLast) {
  const std::string prep = "note(prepare depth=8 flags=0x0 request.flags=0x0 -> 1)";
  const std::string open = "open(\"save.ras\",0x102,0x80)=3";
  const std::string out = "alloc(1,32768)=#1";
  const std::string row0 = "note(row 0 flags=0x0 -> 1)";
  const std::string row1 = "note(row 1 flags=0x0 -> 1)";
  const std::string close = "close(3)=0";
  const std::string finish = "note(finish)";
  // The three blocks of a run-length save of 3x2 pixels with lines of 4 bytes: the encoded block
  // of twice the image, the image block of 8 bytes and the row block of 4. They come after the
  // output block, which both formats take first.
  const std::vector<std::string> rleBlocks = {"alloc(2,8)=#2", "alloc(1,8)=#3", "alloc(1,4)=#4"};
  // Once all four blocks exist, they are released in the order 2, 3, 4 and the output block last,
  // on success and on errors alike. When one of the allocations fails, the blocks taken so far go
  // back in reverse order instead, for example 3, 2, 1 when the row block is refused.
  const std::vector<std::string> rleReleases = {"release(#2)=0", "release(#3)=0", "release(#4)=0",
                                                "release(#1)=0"};
  // Joins the parts of an expected journal, so the run-length cases can share the block and
  // release lines.
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Each case arranges one fault and lists the journal that must follow. The file is closed only
  // if it was opened, and finish is the last line of every case. A rowSource result other than 1
  // ends the save and becomes its status, even 2, although prepare may return 2 and succeed.
  // Nothing buffered is written after such a stop.
  struct Case {
    const char* name;
    bool large;  // 8-bit 100x700 (tail only) instead of 8-bit 3x2 (whole journal)
    int32_t format;
    std::function<void(SaveHost&)> arrange;
    int32_t wantStatus;
    std::vector<std::string> wantJournal;
    // Number of rowSource calls, with the failing one included. In the large image the first block
    // fills during row 327, as 38 + 327 x 100 = 32738 is still short of 32768. This gives 328
    // calls, and the second block at 65536 fills during row 654.
    size_t wantRows;
  };
  const Case cases[] = {
      {"plain success",
       false,
       55,
       [](SaveHost&) {},
       FLT_OK,
       {prep, open, out, row0, row1, "write(3,46)=46", "release(#1)=0", close, finish},
       2},
      {"run-length success", false, 288, [](SaveHost&) {}, FLT_OK,
       cat({{prep, open, out},
            rleBlocks,
            {row0, row1, "write(3,38)=38", "write(3,3)=3"},
            rleReleases,
            {close, finish}}),
       2},
      {"prepare fails",
       false,
       55,
       [](SaveHost& h) { h.prepareResult = -3; },
       -3,
       {"note(prepare depth=8 flags=0x0 request.flags=0x0 -> -3)", finish},
       0},
      {"open fails",
       false,
       55,
       [](SaveHost&) { kvcFailOpen(1); },
       FLT_ERR_CREATE,
       {prep, "open(\"save.ras\",0x102,0x80)=-1 [fault]", finish},
       0},
      {"plain output block refused",
       false,
       55,
       [](SaveHost&) { kvcFailAllocation(1); },
       FLT_ERR_NO_MEMORY,
       {prep, open, "alloc(1,32768)=null [fault]", close, finish},
       0},
      {"run-length output block refused",
       false,
       288,
       [](SaveHost&) { kvcFailAllocation(1); },
       FLT_ERR_NO_MEMORY,
       {prep, open, "alloc(1,32768)=null [fault]", close, finish},
       0},
      {"encoded block refused",
       false,
       288,
       [](SaveHost&) { kvcFailAllocation(2); },
       FLT_ERR_NO_MEMORY,
       {prep, open, out, "alloc(2,8)=null [fault]", "release(#1)=0", close, finish},
       0},
      {"image block refused",
       false,
       288,
       [](SaveHost&) { kvcFailAllocation(3); },
       FLT_ERR_NO_MEMORY,
       {prep, open, out, "alloc(2,8)=#2", "alloc(1,8)=null [fault]", "release(#2)=0", "release(#1)=0", close,
        finish},
       0},
      {"row block refused",
       false,
       288,
       [](SaveHost&) { kvcFailAllocation(4); },
       FLT_ERR_NO_MEMORY,
       {prep, open, out, "alloc(2,8)=#2", "alloc(1,8)=#3", "alloc(1,4)=null [fault]", "release(#3)=0",
        "release(#2)=0", "release(#1)=0", close, finish},
       0},
      {"plain rowSource stops with 0",
       false,
       55,
       [](SaveHost& h) {
         h.failRowCall = 2;
         h.failRowResult = 0;
       },
       0,
       {prep, open, out, row0, "note(row 1 flags=0x0 -> 0)", "release(#1)=0", close, finish},
       2},
      {"plain rowSource stops with -77",
       false,
       55,
       [](SaveHost& h) {
         h.failRowCall = 1;
         h.failRowResult = -77;
       },
       -77,
       {prep, open, out, "note(row 0 flags=0x0 -> -77)", "release(#1)=0", close, finish},
       1},
      {"run-length rowSource stops with 2", false, 288,
       [](SaveHost& h) {
         h.failRowCall = 1;
         h.failRowResult = 2;
       },
       2, cat({{prep, open, out}, rleBlocks, {"note(row 0 flags=0x0 -> 2)"}, rleReleases, {close, finish}}),
       1},
      {"run-length rowSource stops with 0 at the last row", false, 288,
       [](SaveHost& h) {
         h.failRowCall = 2;
         h.failRowResult = 0;
       },
       0,
       cat({{prep, open, out},
            rleBlocks,
            {row0, "note(row 1 flags=0x0 -> 0)"},
            rleReleases,
            {close, finish}}),
       2},
      {"short final write",
       false,
       55,
       [](SaveHost&) { kvcShortWrite(1, 10); },
       FLT_ERR_WRITE,
       {prep, open, out, row0, row1, "write(3,46)=10 [fault]", "release(#1)=0", close, finish},
       2},
      {"short first block write",
       true,
       55,
       [](SaveHost&) { kvcShortWrite(1, 100); },
       FLT_ERR_WRITE,
       {"note(row 327 flags=0x0 -> 1)", "write(3,32768)=100 [fault]", "release(#1)=0", close, finish},
       328},
      {"failed second block write",
       true,
       55,
       [](SaveHost&) { kvcShortWrite(2, 0); },
       FLT_ERR_WRITE,
       {"note(row 654 flags=0x0 -> 1)", "write(3,32768)=0 [fault]", "release(#1)=0", close, finish},
       655},
      {"short header write", false, 288, [](SaveHost&) { kvcShortWrite(1, 5); }, FLT_ERR_WRITE,
       cat({{prep, open, out},
            rleBlocks,
            {row0, row1, "write(3,38)=5 [fault]"},
            rleReleases,
            {close, finish}}),
       2},
      {"short stream write", false, 288, [](SaveHost&) { kvcShortWrite(2, 1); }, FLT_ERR_WRITE,
       cat({{prep, open, out},
            rleBlocks,
            {row0, row1, "write(3,38)=38", "write(3,3)=1 [fault]"},
            rleReleases,
            {close, finish}}),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image im = c.large ? makeImage(100, 700, 8, 2) : smallImage();
    if (!c.large) im.rows.assign(6, 0);  // one run: the stream is 80 07 00
    SaveHost host(im, c.format);
    c.arrange(host);
    EXPECT_EQ(host.save(), c.wantStatus) << "status";
    const std::vector<std::string> journal = journalLines();
    // The large image has hundreds of row lines, so only the end of its journal is compared. The
    // size is asserted first to keep the start of the tail inside the vector.
    if (c.large) {
      ASSERT_GE(journal.size(), c.wantJournal.size());
      const std::vector<std::string> tail(journal.end() - static_cast<std::ptrdiff_t>(c.wantJournal.size()),
                                          journal.end());
      EXPECT_EQ(tail, c.wantJournal) << "have the journal's tail:\n" << joined(tail);
    } else {
      EXPECT_EQ(journal, c.wantJournal) << "have the journal:\n" << joined(journal);
    }
    EXPECT_EQ(host.rowCalls.size(), c.wantRows) << "rowSource calls";
    // Holds for every case of the table, the failed prepare and the failed open included.
    EXPECT_EQ(host.finishCalls, 1);
    checkEndAndReset(c.name);
  }
}

// ------------------------------------------------------------------ what prepare hands back

TEST_F(Save, RefusesWhatPrepareHandsBackBeforeCreatingTheFile) {
  // Each case spoils one thing in a request that is otherwise accepted. These values can only be
  // checked after prepare, which delivers them, so finish still has to run, but neither the file
  // nor a block may exist yet. Where a case is about the range of the height, both heights are
  // changed, or the mismatch between them would hide it.
  struct Case {
    const char* name;
    std::function<void(SaveHost&)> arrange;
  } cases[] = {
      {"null converted", [](SaveHost& h) { h.nullConverted = true; }},
      {"null color table at depth 8", [](SaveHost& h) { h.nullColorTable = true; }},
      {"width 65536", [](SaveHost& h) { h.converted.width = 65536; }},
      {"width -1", [](SaveHost& h) { h.converted.width = -1; }},
      {"width INT_MIN", [](SaveHost& h) { h.converted.width = INT_MIN; }},
      {"height 70000", [](SaveHost& h) { h.converted.height = h.bitmap.height = 70000; }},
      {"height above the request's", [](SaveHost& h) { h.converted.height = 4; }},
      {"height below the request's", [](SaveHost& h) { h.converted.height = 2; }},
      {"request bitmap height -1", [](SaveHost& h) { h.converted.height = h.bitmap.height = -1; }},
      {"bytesPerLine below the padded row", [](SaveHost& h) { h.converted.bytesPerLine = 5; }},
      {"bytesPerLine -8", [](SaveHost& h) { h.converted.bytesPerLine = -8; }},
      {"colorCount -1", [](SaveHost& h) { h.converted.colorCount = -1; }},
      {"colorCount 257", [](SaveHost& h) { h.converted.colorCount = 257; }},
  };
  for (int32_t format : {55, 288}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(format));
      SaveHost host(makeImage(5, 3, 8, 2), format);  // row 5, padded 6, bytesPerLine 8
      c.arrange(host);
      EXPECT_EQ(host.save(), FLT_ERR_FORMAT);
      EXPECT_EQ(host.finishCalls, 1);
      // The refusal must leave what prepare handed out in place, the null pointer of the first
      // case included, because finish gets it back for cleanup.
      EXPECT_EQ(host.seenAtFinish.converted, host.handedOut.converted);
      EXPECT_TRUE(host.rowCalls.empty());
      EXPECT_FALSE(journalHas("open(")) << "have the journal:\n" << joined(journalLines());
      EXPECT_FALSE(journalHas("alloc("));
      EXPECT_TRUE(host.fileBytes().empty());
      checkEndAndReset(c.name);
    }
  }
}

TEST_F(Save, AcceptsTheEdgesOfWhatPrepareHandsBack) {
  // The other side of the limits in the refusal test: 65535 pixels each way, a line of exactly the
  // padded 6 bytes and 256 colors are the last values that pass. Above 8 bits there is no map, so
  // the color table may be null.
  struct Case {
    const char* name;
    Image image;
    std::function<void(SaveHost&)> arrange;
  } cases[] = {
      {"width 65535", makeImage(65535, 1, 8, 2), [](SaveHost&) {}},
      {"height 65535", makeImage(1, 65535, 1, 2), [](SaveHost&) {}},
      {"bytesPerLine equal to the padded row", makeImage(5, 3, 8, 2),
       [](SaveHost& h) { h.converted.bytesPerLine = 6; }},
      {"colorCount 256", makeImage(5, 3, 8, 256), [](SaveHost&) {}},
      {"no color table at depth 24", makeImage(5, 3, 24, 0), [](SaveHost& h) { h.nullColorTable = true; }},
      {"no color table at depth 32", makeImage(5, 3, 32, 0), [](SaveHost& h) { h.nullColorTable = true; }},
  };
  for (int32_t format : {55, 288}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(format));
      SaveHost host(c.image, format);
      c.arrange(host);
      ASSERT_EQ(host.save(), FLT_OK);
      const std::vector<uint8_t> f = host.fileBytes();
      // Width and height are 32-bit fields in the file. Reading the full values shows that 65535
      // is not cut or taken as negative.
      EXPECT_EQ(be32(f, 4), uint32_t(c.image.width));
      EXPECT_EQ(be32(f, 8), uint32_t(c.image.height));
      EXPECT_EQ(dataOf(f), wantData(c.image));
      checkEndAndReset(c.name);
    }
  }
}

// Each buffer that prepare hands back is required only where the save reads
// it: the line buffer on the plain path (run-length rows come in the module's
// own row buffer), the color table when there are colors to write.
TEST_F(Save, RequiresEachBufferOnlyWhereItIsRead) {
  // The two conditions are independent, which the last two cases show: with both pointers null and
  // no colors, run length passes and plain fails because of the line buffer alone.
  struct Case {
    const char* name;
    int32_t format, depth, colors;
    bool nullLineBuffer, nullColorTable;
    int32_t wantStatus;
  } cases[] = {
      {"plain, null line buffer", 55, 8, 2, true, false, FLT_ERR_FORMAT},
      {"run length, null line buffer", 288, 8, 2, true, false, FLT_OK},
      {"run length, null line buffer at 24 bits", 288, 24, 0, true, false, FLT_OK},
      {"plain, null color table with 2 colors", 55, 8, 2, false, true, FLT_ERR_FORMAT},
      {"run length, null color table with 2 colors", 288, 4, 2, false, true, FLT_ERR_FORMAT},
      {"plain, null color table without colors at 8 bits", 55, 8, 0, false, true, FLT_OK},
      {"plain, null color table without colors at 1 bit", 55, 1, 0, false, true, FLT_OK},
      {"run length, null color table without colors at 4 bits", 288, 4, 0, false, true, FLT_OK},
      {"run length, both null, no colors", 288, 8, 0, true, true, FLT_OK},
      {"plain, both null, no colors", 55, 8, 0, true, true, FLT_ERR_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image im = makeImage(7, 3, c.depth, c.colors, 17);
    SaveHost host(im, c.format);
    host.nullLineBuffer = c.nullLineBuffer;
    host.nullColorTable = c.nullColorTable;
    EXPECT_EQ(host.save(), c.wantStatus);
    EXPECT_EQ(host.finishCalls, 1);
    if (c.wantStatus == FLT_OK) {
      const std::vector<uint8_t> f = host.fileBytes();
      EXPECT_EQ(be32(f, 28), 3u * static_cast<uint32_t>(c.colors)) << "ras_maplength";
      EXPECT_EQ(dataOf(f), wantData(im)) << "the rows in the file";
      // A null pointer from prepare must reach rowSource as it is. The save may not replace it by
      // a buffer of its own in the arguments.
      for (const RowCall& r : host.rowCalls) EXPECT_TRUE(r.argumentsAsHanded) << "row " << r.index;
    } else {
      EXPECT_TRUE(host.rowCalls.empty());
      EXPECT_FALSE(journalHas("open(")) << "have the journal:\n" << joined(journalLines());
    }
    checkEndAndReset(c.name);
  }
}

// A run-length save whose blocks the module cannot ask for (twice
// bytesPerLine x height beyond 32 bits) is refused before the file is
// created: no empty file is left behind.
TEST_F(Save, RunLengthTooLargeForTheBlocksIsRefusedBeforeTheFileIsCreated) {
  // The encoded block needs twice bytesPerLine x height. In the second case the image is 65536 x
  // 32768 = 2^31 bytes, which still fits 32 bits, but twice that is 2^32 and would wrap to 0. The
  // third case has a small width, so the limit must use the line length and not the pixels.
  struct Case {
    const char* name;
    int32_t width, height, bytesPerLine;
  } cases[] = {
      {"65535 x 65535, rows of 65536", 65535, 65535, 65536},
      {"65535 x 32768, rows of 65536: twice the image is 2^32", 65535, 32768, 65536},
      {"1 x 65535, rows of 2^24", 1, 65535, 1 << 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/ras_save_large_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/large.ras";
    SaveHost host(makeImage(5, 3, 8, 2), 288);
    // Uses a real path, so that the test can ask the file system and does not depend on the
    // journal alone. Only the sizes in the bitmaps are raised, and the small image is enough
    // because no row is asked for.
    host.memoryFile = false;
    host.fileName = rastest::u16(path);
    host.converted.width = c.width;
    host.converted.height = host.bitmap.height = c.height;
    host.converted.bytesPerLine = c.bytesPerLine;
    EXPECT_EQ(host.save(), FLT_ERR_NO_MEMORY);
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_TRUE(host.rowCalls.empty());
    // Neither an open nor an alloc line may stand between the two notes: the size is worked out
    // before any request is made, and the status is the one of a refused allocation.
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"note(prepare depth=8 flags=0x0 request.flags=0x0 -> 1)",
                                                        "note(finish)"}));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file is created";
    // Normally there is nothing to remove. The call is for a failing run, where a file left behind
    // would keep rmdir from working.
    remove(path.c_str());
    rmdir(dir);
    checkEndAndReset(c.name);
  }
}

TEST_F(Save, FieldsAreReadOnce) {
  // The host changes its bitmap after the first row. The save has to keep the values it checked:
  // with the growing line length read again it would run past its blocks, and with the shrinking
  // height it would stop early.
  struct Case {
    const char* name;
    int32_t bytesPerLine, height, width;
  } cases[] = {{"shrinking", 2, 1, 1}, {"growing", 4000, 60, 3000}};
  const Image im = makeImage(5, 4, 8, 2, 21);
  for (int32_t format : {55, 288}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(format));
      // A save with no interference gives the reference. It uses another file name and the same
      // journal, so both files can be compared before the reset.
      SaveHost plain(im, format);
      plain.fileName = u"a.ras";
      ASSERT_EQ(plain.save(), FLT_OK);
      const std::vector<uint32_t> plainWrites = writeCounts();

      SaveHost host(im, format);
      host.fileName = u"b.ras";
      host.afterRow = [c](SaveHost& h, int32_t call) {
        // Calls count from 1, so the change comes after the first row was delivered and before the
        // second is asked for.
        if (call != 1) return;
        h.converted.bytesPerLine = c.bytesPerLine;
        h.converted.height = c.height;
        h.converted.width = c.width;
        h.converted.colorCount = 0;
        h.bitmap.height = c.height;
      };
      ASSERT_EQ(host.save(), FLT_OK);
      std::vector<uint32_t> writes = writeCounts();
      // The journal still holds the writes of the reference save, so they are dropped from the
      // front. What remains belongs to the second save.
      writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(plainWrites.size()));
      EXPECT_EQ(host.rowsAsked(), plain.rowsAsked()) << "rows asked";
      EXPECT_EQ(writes, plainWrites) << "write counts";
      EXPECT_EQ(host.fileBytes(), plain.fileBytes()) << "the file";
      checkEndAndReset(c.name);
    }
  }
}

TEST_F(Save, RunLengthRowBufferStartsCleared) {
  struct Case {
    int32_t depth, width;
  } cases[] = {{8, 5}, {24, 3}, {1, 17}, {32, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " width " + std::to_string(c.width));
    const Image im = makeImage(c.width, 3, c.depth, c.depth <= 8 ? 2 : 0, 4);
    // Run length only: on the plain path the row buffer belongs to the host, so its content is not
    // the save's to clear.
    SaveHost host(im, 288);
    // The row source now writes one byte per row, so all the other bytes in the file show what the
    // buffer held before the call.
    host.firstByteOnly = true;
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> data = dataOf(host.fileBytes());
    const size_t padded = paddedBytes(c.width, c.depth);
    ASSERT_EQ(data.size(), 3 * padded);
    for (size_t r = 0; r < 3; ++r) {
      std::vector<uint8_t> want(padded, 0);
      // At 24 bits and 3 pixels the padded row has 10 bytes: the first byte of the image row and
      // then nine zeros, padding included.
      want[0] = im.row(static_cast<int32_t>(r))[0];
      EXPECT_EQ(std::vector<uint8_t>(data.begin() + r * padded, data.begin() + (r + 1) * padded), want)
          << "row " << r
          << ": have the file row, want the first byte then zeros (0xCD: the block was not cleared)";
    }
    checkEndAndReset("");
  }
}

// The run-length row buffer is cleared before every row, so a row source that
// fills less than a row leaves zeros there, not the previous row's bytes.
TEST_F(Save, RunLengthShortRowLeavesZerosNotThePreviousRow) {
  struct Case {
    int32_t depth, width;
  } cases[] = {{8, 5}, {24, 3}, {1, 17}, {32, 2}, {4, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " width " + std::to_string(c.width));
    Image im = makeImage(c.width, 3, c.depth, c.depth <= 8 ? 2 : 0, 6);
    // Setting the same bits in every byte makes sure that a byte left over from row 0 cannot pass
    // for a cleared one.
    for (uint8_t& b : im.rows) b |= 0x41;  // no zero byte in a full row
    SaveHost host(im, 288);
    // The hook runs after each call, so the first call still delivers a whole row and every later
    // one a single byte. This is what tells clearing before every row from clearing once at the
    // start.
    host.afterRow = [](SaveHost& h, int32_t call) { h.firstByteOnly = call >= 1; };  // row 0 whole
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> data = dataOf(host.fileBytes());
    const size_t padded = paddedBytes(c.width, c.depth);
    ASSERT_EQ(data.size(), 3 * padded);
    // Taken after the bytes were changed above, so that row 0 is compared with what was really
    // saved.
    const std::vector<uint8_t> want0 = wantData(im);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + padded),
              std::vector<uint8_t>(want0.begin(), want0.begin() + padded));
    for (size_t r = 1; r < 3; ++r) {
      std::vector<uint8_t> want(padded, 0);
      want[0] = im.row(static_cast<int32_t>(r))[0];
      EXPECT_EQ(std::vector<uint8_t>(data.begin() + r * padded, data.begin() + (r + 1) * padded), want)
          << "row " << r << ": have the file row, want the first byte then zeros";
    }
    checkEndAndReset("");
  }
}

// Rows are encoded as they arrive; the stream is code for code the reference
// coding of all the padded rows, at every depth and width, with runs across
// rows (a whole image of one value included) and escape bytes.
TEST_F(Save, RunLengthStreamIsTheReferenceCodingOfTheRows) {
  for (int32_t depth : {1, 4, 8, 24, 32}) {
    for (int32_t width : {1, 2, 7, 16, 33, 300}) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        const std::string name =
            "depth " + std::to_string(depth) + " width " + std::to_string(width) + " seed " + std::to_string(seed);
        SCOPED_TRACE(name);
        Image im = makeImage(width, 9, depth, depth <= 8 ? 2 : 0, seed * 31 + static_cast<uint32_t>(width));
        // One value for the whole image. At 8 bits and 300 pixels this is 2700 equal bytes without
        // padding. A run holds at most 256, so it needs ten full runs and one of 140, and these
        // run across the ends of the rows.
        if (seed == 2) std::fill(im.rows.begin(), im.rows.end(), depth <= 4 ? 0x00 : 0x80);
        if (seed == 3) {
          // Every second byte is the escape value 0x80 and the ones between are small changing
          // values, so the escapes mostly stand alone and take their two-byte code, not a run.
          for (size_t k = 0; k < im.rows.size(); ++k) im.rows[k] = k % 2 ? 0x80 : static_cast<uint8_t>(k % 3);
        }
        SaveHost host(im, 288);
        ASSERT_EQ(host.save(), FLT_OK);
        const std::vector<uint8_t> f = host.fileBytes();
        const size_t start = 32 + be32(f, 28);
        ASSERT_LE(start, f.size());
        const std::vector<uint8_t> rows = wantData(im);
        // Compares the encoded bytes and not the decoded rows. A stream that decodes correctly but
        // cuts its runs differently, for example at each row end, fails here.
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + static_cast<std::ptrdiff_t>(start), f.end()),
                  rastest::rleEncode(rows));
        checkEndAndReset(name);
      }
    }
  }
}

// ------------------------------------------------------------------ round trips

TEST_F(Save, RoundTripsThroughInfoAndLoad) {
  for (int32_t depth : {1, 4, 8, 24, 32}) {
    for (int32_t format : {55, 288}) {
      // At 1 bit these widths give rows of 2, 3 and 1 bytes. The first needs no padding and the
      // others get one byte, which the load has to drop again.
      for (int32_t width : {16, 17, 1}) {
        const std::string name = "depth " + std::to_string(depth) + " format " + std::to_string(format) +
                                 " width " + std::to_string(width);
        SCOPED_TRACE(name);
        const int32_t colors = depth == 1 ? 2 : depth == 4 ? 16 : depth == 8 ? 200 : 0;
        const Image im = makeImage(width, 6, depth, colors, static_cast<uint32_t>(depth * 100 + width));
        SaveHost host(im, format);
        ASSERT_EQ(host.save(), FLT_OK);
        const Loaded l = loadBack(host.fileName);
        ASSERT_EQ(l.infoStatus, FLT_OK);
        EXPECT_EQ(l.info.width, width);
        EXPECT_EQ(l.info.height, 6);
        EXPECT_EQ(l.info.bitsPerPixel, depth);
        EXPECT_EQ(l.info.format, format);
        ASSERT_EQ(l.loadStatus, FLT_OK);
        // The load must deliver the rows from top to bottom, each one once, for both formats.
        EXPECT_EQ(l.indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(l.rows, im.rows) << "have the loaded rows, want the saved ones";
        if (depth <= 8) {
          std::vector<uint8_t> want = im.entries;
          // The fourth byte of an entry is not stored in the file, which has only the three color
          // planes, so it comes back as 0 whatever the saved table held.
          for (size_t i = 3; i < want.size(); i += 4) want[i] = 0;
          EXPECT_EQ(l.colorCount, colors);
          EXPECT_EQ(l.palette, want) << "palette";
        } else {
          EXPECT_EQ(l.colorCount, -7) << "no palette at depth " << depth;
        }
        checkEndAndReset(name);
      }
    }
  }
}

TEST_F(Save, RoundTripsThroughARealFile) {
  char dir[] = "/tmp/ras_save_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Both formats share the directory under different names, and each file is removed in its turn
  // so that the rmdir at the end finds the directory empty.
  for (int32_t format : {55, 288}) {
    SCOPED_TRACE(format);
    const std::string path = std::string(dir) + "/real" + std::to_string(format) + ".ras";
    const Image im = makeImage(33, 9, 24, 0, 8);
    SaveHost host(im, format);
    host.memoryFile = false;
    host.fileName = rastest::u16(path);
    ASSERT_EQ(host.save(), FLT_OK);
    const std::vector<uint8_t> f = rastest::readFile(path);
    // Rows of 33 pixels at 24 bits take 99 bytes and are padded to 100, so the file must give 900
    // bytes of data, with a zero after every row.
    EXPECT_EQ(dataOf(f), wantData(im));
    const Loaded l = loadBack(host.fileName);
    ASSERT_EQ(l.loadStatus, FLT_OK);
    EXPECT_EQ(l.rows, im.rows);
    remove(path.c_str());
    checkEndAndReset("");
  }
  rmdir(dir);
}

}  // namespace
