// Loads and saves whose every block is used to its last byte: the run-length
// image block of a save is exactly the gathered rows (bytesPerLine is the
// padded row), the read buffer of a load is filled to its end, rows end
// where the row block ends. With the kernel's page guards (KV_GUARD_PAGES
// after and before: the wine runs, and natively block_edges_guard_after and
// _before) one byte read past or before any of them faults. In the default
// guard-byte mode a read of a guard byte changes nothing the release could
// see; only under AddressSanitizer and valgrind, where the kernel makes its
// guard bytes unreadable, is such a read reported there. Every result is
// checked byte for byte against the tests' own coder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_host.h"
#include "host_records.h"
#include "kv_control.h"
#include "load_host.h"
#include "ras_host.h"
#include "raster_builder.h"
#include "rle_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr KvChar kName[] = u"edge.ras";

// Row contents that reach the end of the image in each way the encoder
// treats differently: literals only, a final pair, a final run, a final escape.
enum class Tail { kNoise, kPair, kRun, kEscape };
const Tail kTails[] = {Tail::kNoise, Tail::kPair, Tail::kRun, Tail::kEscape};

// Noise: neighbours always differ and no byte is the escape.
Bytes image(size_t bytes, Tail tail, uint32_t seed) {
  Bytes out(bytes);
  for (size_t k = 0; k < bytes; ++k) out[k] = static_cast<uint8_t>(1 + (k * 97 + seed) % 126);
  if (bytes >= 2 && tail == Tail::kPair) out[bytes - 1] = out[bytes - 2];
  if (bytes >= 5 && tail == Tail::kRun) {
    for (size_t k = bytes - 5; k < bytes; ++k) out[k] = 0x33;
  }
  if (tail == Tail::kEscape) out[bytes - 1] = 0x80;
  return out;
}

std::vector<Bytes> rowsOf(const Bytes& data, size_t length, int32_t height) {
  std::vector<Bytes> rows;
  for (int32_t r = 0; r < height; ++r) {
    Bytes row(length, 0);
    for (size_t k = 0; k < length && r * length + k < data.size(); ++k) row[k] = data[r * length + k];
    rows.push_back(row);
  }
  return rows;
}

struct Loaded {
  int32_t status;
  std::vector<Bytes> rows;
};

Loaded load(int32_t width, int32_t height, bool encoded, uint32_t readBufferSize, size_t rowBytes) {
  faulthost::Sink sink;
  sink.rowBytes = rowBytes;
  hostrec::LoadCall call(kName, width, height, 8, encoded, readBufferSize, faulthost::keepRow, &sink);
  const int32_t status = call.run();
  return {status, sink.rows};
}

// Saves height rows of width bytes (depth 8, no map) with bytesPerLine the
// padded row; returns the status and leaves the file in the kernel.
int32_t save(int32_t width, int32_t height, bool encoded, const Bytes& data) {
  kvcAddMemoryFile(kName, nullptr, 0);
  faulthost::SaveHost h;
  hostrec::setUpSave(h, width, height, 8, 0, 0, data, 1);
  hostrec::SaveCall call(kName, h, 8, encoded);
  return call.run();
}

TEST(BlockEdges, SavesOfEveryLengthReadTheImageBlockToItsEndAndNoFurther) {
  for (bool encoded : {false, true}) {
    for (int32_t width = 1; width <= 72; ++width) {
      for (int32_t height : {1, 3}) {
        for (Tail tail : kTails) {
          SCOPED_TRACE(std::string(encoded ? "run length" : "plain") + " width " + std::to_string(width) +
                       " height " + std::to_string(height) + " tail " + std::to_string(static_cast<int>(tail)));
          const size_t padded = faulthost::paddedRowLength(width, 8);
          const Bytes data = image(padded * static_cast<size_t>(height), tail, static_cast<uint32_t>(width));
          kvcReset();
          ASSERT_EQ(save(width, height, encoded, data), FLT_OK);
          const Bytes file = hostrec::memoryFile(kName);
          ASSERT_GE(file.size(), 32u);
          const Bytes stream(file.begin() + 32, file.end());
          EXPECT_EQ(encoded ? rastest::rleDecode(stream) : stream, data);
          EXPECT_EQ(rastest::endCheckProblems(), "");
          // And back: every row as it went out.
          const Loaded l = load(width, height, encoded, 64, padded);
          EXPECT_EQ(l.status, FLT_OK);
          EXPECT_EQ(l.rows, rowsOf(data, padded, height));
          EXPECT_EQ(rastest::endCheckProblems(), "");
        }
      }
    }
  }
}

TEST(BlockEdges, LoadsFillTheReadBufferToItsEndWhateverItsSize) {
  // Read buffers around every word and vector width, and the whole stream.
  const uint32_t kBuffers[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65};
  for (bool encoded : {false, true}) {
    for (int32_t width : {1, 2, 3, 7, 8, 9, 16, 17, 33}) {
      const int32_t height = 3;
      const size_t length = faulthost::rowLength(width, 8);
      const size_t padded = faulthost::paddedRowLength(width, 8);
      for (Tail tail : kTails) {
        // Plain files as long as their unpadded rows need are read unpadded.
        const size_t rowBytes = encoded ? padded : length;
        const Bytes data = image(rowBytes * height, tail, static_cast<uint32_t>(width * 3));
        Bytes stream = encoded ? rastest::makeRleStream(data) : data;
        // Cut codes at the stream's end are dropped: an escape, an escape and a count.
        for (int cut = 0; cut <= (encoded ? 2 : 0); ++cut) {
          Bytes coded = stream;
          if (cut >= 1) coded.push_back(0x80);
          if (cut == 2) coded.push_back(0x05);
          rastest::RasterSpec raster;
          raster.width = static_cast<uint32_t>(width);
          raster.height = static_cast<uint32_t>(height);
          raster.depth = 8;
          raster.type = encoded ? 2 : 1;
          raster.data = coded;
          raster.length = static_cast<uint32_t>(coded.size());
          const Bytes file = rastest::buildRaster(raster);
          std::vector<uint32_t> buffers(std::begin(kBuffers), std::end(kBuffers));
          buffers.push_back(static_cast<uint32_t>(coded.size()));
          buffers.push_back(static_cast<uint32_t>(coded.size() + 1));
          for (uint32_t buffer : buffers) {
            SCOPED_TRACE(std::string(encoded ? "run length" : "plain") + " width " + std::to_string(width) +
                         " tail " + std::to_string(static_cast<int>(tail)) + " cut " + std::to_string(cut) +
                         " read buffer " + std::to_string(buffer));
            kvcReset();
            kvcAddMemoryFile(kName, file.data(), file.size());
            const Loaded l = load(width, height, encoded, buffer, rowBytes);
            EXPECT_EQ(l.status, FLT_OK);
            EXPECT_EQ(l.rows, rowsOf(data, rowBytes, height));
            EXPECT_EQ(rastest::endCheckProblems(), "");
          }
        }
      }
    }
  }
}

}  // namespace
