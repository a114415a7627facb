// What rasconv reports about Sun Raster files beyond fltInfo: the verbose
// header dump of `info --verbose` and the problem list of `check`, as text
// and as JSON (the analysis itself is inspect.h's).
#ifndef RASCONV_REPORT_H
#define RASCONV_REPORT_H

#include <stdint.h>

#include <string>

#include "inspect.h"

namespace rasconv {

// A JSON string of a file name; each byte that is not part of valid UTF-8
// becomes \udcXX, as Python's surrogateescape reads it.
std::string jsonString(const std::string& s);

// The module's format code by name: "RAS (55)", "RAS_RLE (288)".
std::string formatCodeName(int32_t format);

// Every field as stored and what follows from them, one "  name  value" line
// each; the problems, if any, at the end.
std::string verboseText(const RasAnalysis& a);
// The same as JSON members ("\"header\": {...}, \"layout\": {...}, \"problems\": [...]"), no braces.
std::string verboseJson(const RasAnalysis& a);
// The problems as a JSON array.
std::string problemsJson(const RasAnalysis& a);

// What fltInfo reports, as the JSON members of `info --json`
// ("\"width\": ..., \"imageSize\": ..."), no braces.
struct RasInfo;
std::string fltInfoJson(const RasInfo& info);

}  // namespace rasconv

#endif  // RASCONV_REPORT_H
