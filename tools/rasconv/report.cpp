// info --verbose and check (see report.h).
#include "report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "host.h"
#include "image.h"
#include "input.h"
#include "ras_host.h"

namespace rasconv {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Stays 0 for a byte that cannot start a sequence, which makes it invalid below.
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
    // The length is checked before the following bytes are read, so a sequence cut off by the end
    // of the string is invalid.
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      valid = (d & 0xC0) == 0x80;
      // Each following byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = cp << 6 | (d & 0x3F);
    }
    // Smallest code point for each length, indexed by n. It rejects overlong forms such as C0 80,
    // which decodes to 0 but would need at least 0x80.
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kLeast[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      // Bytes below 0x80 are always valid, so c has exactly two hex digits here and the six
      // characters fit buf.
      snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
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

// Every severity other than Error reads as a note.
const char* severityName(Severity s) { return s == Severity::Error ? "error" : "note"; }

std::string mapDescription(const RasAnalysis& a) {
  // Without a map in the file the entry count and gray flags are not mentioned, only the built-in
  // map if there is one.
  if (!a.mapRead) {
    std::string s = "none in the file";
    if (a.builtInMap) s += std::string("; built in: ") + a.builtInMap;
    return s;
  }
  std::string s = std::to_string(a.mapEntries) + (a.mapEntries == 1 ? " entry" : " entries");
  if (a.mapEntries > 256) s += " (the first 256 are used)";
  // A ramp is the more telling description, so it is tested first and "all gray" is left for the
  // other gray maps.
  if (a.mapGrayRamp) s += a.mapRampDown ? ", a gray ramp from white to black" : ", a gray ramp";
  else if (a.mapGray) s += ", all gray";
  return s;
}

std::string ratio(uint64_t expanded, uint64_t stream) {
  // Avoids a division by zero when no stream bytes were counted. Otherwise 3000 to 1200 gives
  // "2.50:1".
  if (stream == 0) return "-";
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f:1", double(expanded) / double(stream));
  return buf;
}

}  // namespace

std::string verboseText(const RasAnalysis& a) {
  std::string out;
  char line[256];
  // Formats into the shared 256-byte line buffer, which cuts longer lines, so it is meant for
  // short values. Problem texts are appended directly instead.
  auto put = [&](const char* name, const std::string& value) {
    snprintf(line, sizeof line, "  %-22s %s\n", name, value.c_str());
    out += line;
  };
  // Only the fields counted in fieldCount are shown, so a header that breaks off still gets a
  // partial dump.
  for (int i = 0; i < a.fieldCount; ++i) {
    std::string v;
    if (i == 0) {
      snprintf(line, sizeof line, "0x%08x", a.stored[0]);
      // Copied out of line at once, because put overwrites that buffer.
      v = line;
    } else {
      v = std::to_string(a.stored[i]);
      // Fields 5 and 6 are codes; the name is added only when the lookup returns one, so an
      // unknown code stays a bare number.
      if (i == 5 && rasTypeName(a.stored[i])) v += std::string(" (") + rasTypeName(a.stored[i]) + ")";
      if (i == 6 && rasMapTypeName(a.stored[i])) v += std::string(" (") + rasMapTypeName(a.stored[i]) + ")";
    }
    put(kRasFieldNames[i], v);
  }
  // Everything in this block is derived from the header fields, so it is left out unless all of
  // them were there.
  if (a.wholeHeader) {
    put("file size", std::to_string(a.fileSize) + " bytes");
    // A negative length means there is none to report. A length of 5 with a padded length of 6
    // reads "5 bytes, padded to 6" or, if rowsPadded is false, "5 bytes, not padded".
    if (a.rowLength >= 0)
      put("row length", std::to_string(a.rowLength) + " bytes" +
                            (a.rowLength == a.paddedRowLength ? ", no padding needed"
                             : a.rowsPadded ? ", padded to " + std::to_string(a.paddedRowLength)
                                            : ", not padded (the file is exactly that long)"));
    put("color map", mapDescription(a));
    // A dataExpected of 0 stands for no known need, and the "needed" part is dropped.
    put("image data", "from offset " + std::to_string(a.dataStart) + ": " + std::to_string(a.dataPresent) +
                          " bytes present" +
                          (a.dataExpected ? ", " + std::to_string(a.dataExpected) + " needed" : std::string()));
    if (a.encoded && a.dataExpected) {
      put("run-length stream", std::to_string(a.dataPresent) + " bytes, expanding to " +
                                   std::to_string(a.expandedSize));
      // Divides by streamForImage, not by the dataPresent printed above, so the two lines need not
      // agree when the counts differ.
      put("compression ratio", ratio(a.dataExpected, a.streamForImage) + " (image bytes to stream bytes)");
    }
  }
  // Outside the header check, so a file with a broken header still gets its problems listed.
  for (const RasProblem& p : a.problems) out += std::string("  ") + severityName(p.severity) + ": " + p.text + "\n";
  return out;
}

std::string problemsJson(const RasAnalysis& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.problems.size(); ++i) {
    const RasProblem& p = a.problems[i];
    // The code goes in unescaped and must therefore hold no quotes, backslashes or control
    // characters; the text may hold anything.
    out += std::string(i ? ", " : "") + "{\"severity\": \"" + severityName(p.severity) + "\", \"code\": \"" + p.code +
           "\", \"text\": " + jsonString(p.text) + "}";
  }
  return out + "]";
}

std::string verboseJson(const RasAnalysis& a) {
  std::string out = "\"header\": {";
  // All fields are decimal here, the first one too, since JSON has no hexadecimal numbers.
  for (int i = 0; i < a.fieldCount; ++i)
    out += std::string(i ? ", " : "") + "\"" + kRasFieldNames[i] + "\": " + std::to_string(a.stored[i]);
  out += "}";
  if (a.wholeHeader) {
    out += ", \"layout\": {\"fileSize\": " + std::to_string(a.fileSize);
    // These three members are missing, not null, when there is no row length; builtInMap below is
    // handled the same way. Readers of the JSON have to allow for that.
    if (a.rowLength >= 0)
      out += ", \"rowLength\": " + std::to_string(a.rowLength) + ", \"paddedRowLength\": " +
             std::to_string(a.paddedRowLength) + ", \"rowsPadded\": " + (a.rowsPadded ? "true" : "false");
    out += std::string(", \"mapRead\": ") + (a.mapRead ? "true" : "false") +
           ", \"mapEntries\": " + std::to_string(a.mapEntries) + ", \"mapGray\": " + (a.mapGray ? "true" : "false") +
           ", \"mapGrayRamp\": " + (a.mapGrayRamp ? "true" : "false");
    if (a.builtInMap) out += ", \"builtInMap\": " + jsonString(a.builtInMap);
    out += ", \"dataStart\": " + std::to_string(a.dataStart) + ", \"dataPresent\": " + std::to_string(a.dataPresent) +
           ", \"dataExpected\": " + std::to_string(a.dataExpected);
    if (a.encoded && a.dataExpected) {
      char r[32];
      // A stream count of 0 gives 0.0000 here, where the text form prints "-", so that the member
      // stays a number.
      snprintf(r, sizeof r, "%.4f", a.streamForImage ? double(a.dataExpected) / double(a.streamForImage) : 0.0);
      out += ", \"expandedSize\": " + std::to_string(a.expandedSize) +
             ", \"streamForImage\": " + std::to_string(a.streamForImage) + ", \"compressionRatio\": " + r;
    }
    out += "}";
  }
  return out + ", \"problems\": " + problemsJson(a);
}

// ---------------------------------------------------------------- check

namespace {

const char* const kCheckHelp =
    "usage: rasconv check [--json] [-q] FILE...\n"
    "\n"
    "Checks Sun Raster files and prints one line per problem, FILE: error: ...\n"
    "or FILE: note: ... Errors are what makes readers lose data, misread the\n"
    "file or refuse it: data or map cut short, run-length codes cut off,\n"
    "ras_length that disagrees with the data, map lengths that are not a\n"
    "multiple of 3 or longer than 768 bytes, a map on a 24- or 32-bit file, map\n"
    "bytes of another map type, unpadded rows, header fields above 65535, types\n"
    "and depths that are not decoded. Notes harm no reader: data past the last\n"
    "row, ras_length 0 in an old-type file, types some readers do not take.\n"
    "'-' reads standard input.\n"
    "\n"
    "  --json       one JSON array: file, status (ok, problems, unreadable), problems\n"
    "  -q, --quiet  print nothing; the exit status says it all\n"
    "\n"
    "Exit status: 0 no file has an error, 1 a file has an error, 2 bad usage or\n"
    "a file that cannot be read.\n";

}  // namespace

// Expects the arguments after the command name, since it reads from argv[0]. Options are all
// parsed before the first file is opened, so they may also follow file names.
int cmdCheck(int argc, char** argv) {
  bool json = false, quiet = false;
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kCheckHelp, stdout);
      return 0;
    }
    if (a == "--json") json = true;
    else if (a == "-q" || a == "--quiet") quiet = true;
    else if (a == "--") {
      // After "--" the rest are file names, even those starting with a dash.
      for (++i; i < argc; ++i) files.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here: the size test lets it through as a file name.
      fprintf(stderr, "rasconv check: unknown option %s (see rasconv check --help)\n", a.c_str());
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    fputs("rasconv check: no files (see rasconv check --help)\n", stderr);
    return 2;
  }
  bool anyError = false, unreadable = false;
  std::string jsonOut = "[\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    Buffer data;
    std::string error;
    std::string entry = "  {\"file\": " + jsonString(f);
    // Opening, preparing and reading run in that order and stop at the first failure, whose
    // message is then in error. The file is marked unreadable and the loop goes on with the next
    // one.
    Input input;
    // A stream is held in a memory file first, no further than its header says the image needs.
    if (!input.open(f, &error) || !prepareRasInput(input, false, &error) || !input.readFile(&data, &error)) {
      unreadable = true;
      if (!json && !quiet) fprintf(stderr, "rasconv: %s: %s\n", f.c_str(), error.c_str());
      entry += ", \"status\": \"unreadable\", \"error\": " + jsonString(error) + "}";
    } else {
      const RasAnalysis a = analyseRas(data.data(), data.size());
      // Notes alone leave the status at "ok", though they still appear in the problems list.
      const bool bad = a.hasError();
      anyError = anyError || bad;
      if (!json && !quiet)
        for (const RasProblem& p : a.problems)
          printf("%s: %s: %s\n", f.c_str(), p.severity == Severity::Error ? "error" : "note", p.text.c_str());
      entry += std::string(", \"status\": \"") + (bad ? "problems" : "ok") + "\", \"problems\": " + problemsJson(a) + "}";
    }
    // No comma after the last entry, as JSON requires.
    jsonOut += entry + (i + 1 < files.size() ? ",\n" : "\n");
  }
  // The array is written in one go after the loop. With -q even --json prints nothing.
  if (json && !quiet) fputs((jsonOut + "]\n").c_str(), stdout);
  // Output is buffered, so a full disk or closed pipe may show only at this flush. It gives 2
  // whatever the files were like.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "rasconv check: standard output: %s\n", strerror(errno));
    return 2;
  }
  // An unreadable file outranks an error: one of each gives 2, not 1.
  return unreadable ? 2 : anyError ? 1 : 0;
}

}  // namespace rasconv
