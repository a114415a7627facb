// info --verbose and check (see report.h).
#include "report.h"

#include <stdio.h>
#include <string.h>

#include "host.h"
#include "ras_host.h"

namespace rasconv {

// Walks the string one UTF-8 sequence at a time: the lead byte gives the length n and the first
// bits of the code point cp, each following byte adds six more. A lone continuation byte, or one
// from 0xF8 up, leaves n at 0 and is invalid. Valid text outside ASCII is copied as it is.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    }
    // The length test comes first so that a sequence cut off by the end of s is not read past it.
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      valid = (d & 0xC0) == 0x80;
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    // A sequence can have the right shape and still be invalid: C0 80 decodes to 0, below the 0x80
    // that two bytes must reach, and ED A0 80 to the surrogate 0xD800.
    valid = valid && cp >= kLeast[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
      // Only one byte is consumed, so a valid character right after a bad lead byte is still
      // found. c is at least 0x80 here, since an ASCII byte passes the tests.
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string formatCodeName(int32_t format) {
  if (format == FLT_FORMAT_RAS) return "RAS (55)";
  if (format == FLT_FORMAT_RAS_RLE) return "RAS_RLE (288)";
  return std::to_string(format);
}

namespace {

typedef unsigned long long ull;

const char* severityName(Severity s) { return s == Severity::Error ? "error" : "note"; }

std::string mapDescription(const RasAnalysis& a) {
  if (!a.mapRead) {
    std::string s = "none in the file";
    if (a.builtInMap) s += std::string("; built in: ") + a.builtInMap;
    return s;
  }
  std::string s = std::to_string(a.mapEntries) + (a.mapEntries == 1 ? " entry" : " entries");
  if (a.mapEntries > 256) s += " (the first 256 are used)";
  if (a.mapGrayRamp) s += a.mapRampDown ? ", a gray ramp from white to black" : ", a gray ramp";
  else if (a.mapGray) s += ", all gray";
  return s;
}

// The image bytes the stream makes to the stream bytes that make them; for a
// stream cut short, what it does make; none when it makes nothing.
std::string ratio(const RasAnalysis& a) {
  // 0 stands for a stream that makes no image bytes, so it gets words instead of a ratio of
  // 0.00:1.
  const double r = a.compressionRatio();
  if (r == 0) return "none (the stream makes no image bytes)";
  char buf[96];
  snprintf(buf, sizeof buf, "%.2f:1 (image bytes to stream bytes%s)", r,
           a.imageBytesMade() < a.dataExpected ? ", of the image bytes it makes" : "");
  return buf;
}

}  // namespace

std::string verboseText(const RasAnalysis& a) {
  std::string out;
  char line[256];
  // line also serves the hexadecimal field below; that text is copied into v first, so snprintf
  // does not read the buffer it is writing.
  auto put = [&](const char* name, const std::string& value) {
    snprintf(line, sizeof line, "  %-22s %s\n", name, value.c_str());
    out += line;
  };
  for (int i = 0; i < a.fieldCount; ++i) {
    std::string v;
    if (i == 0) {
      snprintf(line, sizeof line, "0x%08x", a.stored[0]);
      v = line;
    } else {
      v = std::to_string(a.stored[i]);
      // A value without a name shows as the bare number; the test keeps a null pointer out of the
      // string.
      if (i == 5 && rasTypeName(a.stored[i])) v += std::string(" (") + rasTypeName(a.stored[i]) + ")";
      if (i == 6 && rasMapTypeName(a.stored[i])) v += std::string(" (") + rasMapTypeName(a.stored[i]) + ")";
    }
    put(kRasFieldNames[i], v);
  }
  // The fields above are listed in any case; the sizes and layout derived from them need the whole
  // header.
  if (a.wholeHeader) {
    put("file size", std::to_string(a.fileSize) + " bytes");
    // A negative rowLength leaves the line out. Otherwise a row of 5 bytes with paddedRowLength 6
    // reads "5 bytes, padded to 6" if rowsPadded is set, and "not padded" if it is not.
    if (a.rowLength >= 0)
      put("row length", std::to_string(a.rowLength) + " bytes" +
                            (a.rowLength == a.paddedRowLength ? ", no padding needed"
                             : a.rowsPadded ? ", padded to " + std::to_string(a.paddedRowLength)
                                            : ", not padded (the file is exactly that long)"));
    put("color map", mapDescription(a));
    put("image data", "from offset " + std::to_string(a.dataStart) + ": " + std::to_string(a.dataPresent) +
                          " bytes present" +
                          (a.dataExpected ? ", " + std::to_string(a.dataExpected) + " needed" : std::string()));
    if (a.encoded && a.dataExpected) {
      put("run-length stream", std::to_string(a.dataPresent) + " bytes, expanding to " +
                                   std::to_string(a.expandedSize));
      put("compression ratio", ratio(a));
    }
  }
  // Appended straight to out rather than through put, whose 256-byte line would cut a long text.
  for (const RasProblem& p : a.problems) out += std::string("  ") + severityName(p.severity) + ": " + p.text + "\n";
  return out;
}

std::string problemsJson(const RasAnalysis& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.problems.size(); ++i) {
    const RasProblem& p = a.problems[i];
    // Only the text is escaped; a code goes in raw and so must hold no quote or backslash.
    out += std::string(i ? ", " : "") + "{\"severity\": \"" + severityName(p.severity) + "\", \"code\": \"" + p.code +
           "\", \"text\": " + jsonString(p.text) + "}";
  }
  return out + "]";
}

std::string verboseJson(const RasAnalysis& a) {
  std::string out = "\"header\": {";
  for (int i = 0; i < a.fieldCount; ++i)
    out += std::string(i ? ", " : "") + "\"" + kRasFieldNames[i] + "\": " + std::to_string(a.stored[i]);
  out += "}";
  // Without a whole header there is no layout member, and with a negative rowLength its three row
  // members are absent, so a reader must not count on either.
  if (a.wholeHeader) {
    out += ", \"layout\": {\"fileSize\": " + std::to_string(a.fileSize);
    if (a.rowLength >= 0)
      out += ", \"rowLength\": " + std::to_string(a.rowLength) + ", \"paddedRowLength\": " +
             std::to_string(a.paddedRowLength) + ", \"rowsPadded\": " + (a.rowsPadded ? "true" : "false");
    out += std::string(", \"mapRead\": ") + (a.mapRead ? "true" : "false") +
           ", \"mapEntries\": " + std::to_string(a.mapEntries) + ", \"mapGray\": " + (a.mapGray ? "true" : "false") +
           ", \"mapGrayRamp\": " + (a.mapGrayRamp ? "true" : "false");
    // Given whenever it is set, even with a map read, whereas verboseText names it only when none
    // was.
    if (a.builtInMap) out += ", \"builtInMap\": " + jsonString(a.builtInMap);
    out += ", \"dataStart\": " + std::to_string(a.dataStart) + ", \"dataPresent\": " + std::to_string(a.dataPresent) +
           ", \"dataExpected\": " + std::to_string(a.dataExpected);
    if (a.encoded && a.dataExpected) {
      char r[32];
      // null when the stream makes nothing.
      if (a.compressionRatio() > 0) snprintf(r, sizeof r, "%.4f", a.compressionRatio());
      else snprintf(r, sizeof r, "null");
      out += ", \"expandedSize\": " + std::to_string(a.expandedSize) +
             ", \"streamForImage\": " + std::to_string(a.streamForImage) + ", \"compressionRatio\": " + r;
    }
    out += "}";
  }
  return out + ", \"problems\": " + problemsJson(a);
}

// The format appears twice, as the number and as the name from formatCodeName. The Python module's
// info puts the braces round these members and, when verbose, adds those of verboseJson after a
// comma.
std::string fltInfoJson(const RasInfo& info) {
  return "\"width\": " + std::to_string(info.width) + ", \"height\": " + std::to_string(info.height) +
         ", \"depth\": " + std::to_string(info.depth) + ", \"format\": " + std::to_string(info.format) +
         ", \"compression\": " + jsonString(info.compression) +
         ", \"formatName\": " + jsonString(formatCodeName(info.format)) +
         ", \"imageSize\": " + std::to_string(info.imageSize);
}

}  // namespace rasconv
