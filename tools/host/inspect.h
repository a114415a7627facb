// What a Sun Raster file holds, from its bytes alone: every header field as
// stored, what follows from them (row layout, data expected and present, the
// map, the run-length stream's expanded size), and every problem that makes
// readers disagree, lose data or refuse the file. `info --verbose` and
// `check` print it. No I/O, no kernel: a pure function of the file's bytes.
#ifndef RASCONV_INSPECT_H
#define RASCONV_INSPECT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace rasconv {

enum class Severity {
  Error,  // readers lose data, misread the file or refuse it over this; check exits 1
  Note    // every reader that takes the file reads it alike; shown, exit 0
};

struct RasProblem {
  Severity severity;
  const char* code;  // a short fixed name, for scripts ("data-cut", "length-mismatch", ...)
  std::string text;
};

// Pixels of rows of indices (1, 4 or 8 bits, the first pixel in the high
// bits of a byte) that index past a color map: counted, the first kept.
// decode and check both ask it.
class MapIndexCheck {
 public:
  MapIndexCheck(int depth, uint32_t width, uint32_t entries);
  // False when every index the depth holds has an entry: nothing to look at.
  bool active() const { return active_; }
  // Row y: its first (width * depth + 7) / 8 bytes are looked at.
  void row(const uint8_t* p, uint32_t y);

  uint64_t pixels = 0;  // pixels past the map
  uint32_t firstRow = 0, firstColumn = 0, firstIndex = 0;  // the first of them, when pixels > 0

 private:
  void locate(uint8_t b, size_t byte, uint32_t y);
  bool anyPast(const uint8_t* p, size_t n) const;  // whether any whole byte holds an index past the map
  bool active_ = false;
  int depth_;
  uint32_t width_, entries_;
  size_t wholeBytes_ = 0;  // bytes of a row whose pixels all lie in the image
  int tailPixels_ = 0;     // pixels in the partial byte after them
  uint8_t past_[256] = {};  // pixels of a whole byte that index past the map
};

struct RasAnalysis {
  uint64_t fileSize = 0;
  bool signature = false;   // the first four bytes are 59 A6 6A 95
  bool wholeHeader = false;  // the file holds all 32 header bytes
  // The eight header fields as stored (32 bits each); fieldCount says how
  // many the file holds in full.
  uint32_t stored[8] = {};
  int fieldCount = 0;
  // The fields as the module reads them: the low 16 bits.
  uint32_t width = 0, height = 0, depth = 0, type = 0, mapType = 0, mapLength = 0;
  // Row layout (rowLength -1 for a depth with no row layout).
  int64_t rowLength = -1;
  int64_t paddedRowLength = -1;
  bool rowsPadded = true;  // rows as read carry the pad byte
  // The map as the module takes it.
  bool mapRead = false;       // an RMT_EQUAL_RGB map of ras_maplength bytes is read
  uint32_t mapEntries = 0;    // entries of the file's own map
  bool mapGray = false;       // every entry has red = green = blue
  bool mapGrayRamp = false;   // ... and they run evenly from black to white (or white to black)
  bool mapRampDown = false;   // the ramp runs from white to black
  const char* builtInMap = nullptr;  // the map used when the file has none, or null
  // The image data.
  uint64_t dataStart = 0;     // offset of the first pixel byte
  uint64_t dataPresent = 0;   // bytes from there to the end of the file
  uint64_t dataExpected = 0;  // bytes the rows need (height x row length as read)
  // Run-length files: the whole stream walked.
  bool encoded = false;
  uint64_t expandedSize = 0;  // what the whole stream expands to
  uint64_t streamForImage = 0;  // stream bytes up to the code that completes the image (all when it never does)
  int codeCut = 0;  // 0, or 1 (an escape byte) / 2 (escape and count) left at the end of the file
  // Pixels past the file's own color map (depths 1, 4 and 8; rows the data holds).
  uint64_t pastMapPixels = 0;
  uint32_t pastMapRow = 0, pastMapColumn = 0, pastMapIndex = 0;
  std::vector<RasProblem> problems;

  bool hasError() const;
  uint64_t expectedLength() const;  // the ras_length that matches the data
  // Bytes the run-length stream makes of the image, and the stream bytes that
  // make them over them (0 when nothing is made).
  uint64_t imageBytesMade() const;
  double compressionRatio() const;
};

RasAnalysis analyseRas(const uint8_t* data, size_t size);

// The header field names, in file order ("ras_magic" ... "ras_maplength").
extern const char* const kRasFieldNames[8];

// "RT_STANDARD", "RT_BYTE_ENCODED", ... or null for a value with no name.
const char* rasTypeName(uint32_t type);
const char* rasMapTypeName(uint32_t mapType);

}  // namespace rasconv

#endif  // RASCONV_INSPECT_H
