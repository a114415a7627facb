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
  std::vector<RasProblem> problems;

  bool hasError() const;
  uint64_t expectedLength() const;  // the ras_length that matches the data
};

RasAnalysis analyseRas(const uint8_t* data, size_t size);

// The header field names, in file order ("ras_magic" ... "ras_maplength").
extern const char* const kRasFieldNames[8];

// "RT_STANDARD", "RT_BYTE_ENCODED", ... or null for a value with no name.
const char* rasTypeName(uint32_t type);
const char* rasMapTypeName(uint32_t mapType);

}  // namespace rasconv

#endif  // RASCONV_INSPECT_H
