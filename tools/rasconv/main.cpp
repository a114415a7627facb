// rasconv: Sun Raster to and from PNG and PNM through the filter module.
//
//   rasconv info FILE... [--json]
//   rasconv decode IN.ras OUT | IN.ras... --out-dir DIR [--format png|ppm|...] [--alpha] [--partial]
//   rasconv encode IN OUT.ras | IN... --out-dir DIR [--depth N] [--rle] [--exact]
//
// Every output is checked before any input is read: none may be one of the
// inputs, whatever its name. Regular files are written to a temporary file
// beside the target and renamed into place on success, so a failed
// conversion leaves nothing behind and an existing file untouched; devices,
// FIFOs and standard output are written into.
//
// Exit status: 0 success, 1 a file could not be read, converted or written,
// 2 bad usage.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "formats.h"
#include "host.h"
#include "image_kinds.h"
#include "image.h"
#include "input.h"
#include "jobs.h"
#include "kv_control.h"
#include "output.h"
#include "check.h"
#include "report.h"

#ifndef RASCONV_VERSION
// Used unless the build defines the macro itself; it must be a string literal, since --version
// prints it with %s.
#define RASCONV_VERSION "0.1.0"
#endif

using namespace rasconv;

namespace {

// Exit codes must stay zero or above: parseOptions returns -1 to mean "go on", and the commands
// take any early value >= 0 as the status to exit with.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// ---------------------------------------------------------------- help

const char* const kUsage =
    "usage: rasconv COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Sun Raster (.ras) to and from PNG, PNM, JPEG and TIFF, through the Kfrasu filter module.\n"
    "\n"
    "commands:\n"
    "  info FILE...            what the module reports for each file (--verbose: every header field)\n"
    "  check FILE...           the problems of each file, one line each (exit 1 for an error)\n"
    "  decode IN.ras OUT       Sun Raster to PNG, PBM, PGM, PPM, PAM, JPEG or TIFF (by OUT's extension)\n"
    "  encode IN OUT.ras       PNG, PNM, JPEG or TIFF to Sun Raster\n"
    "\n"
    "  rasconv COMMAND --help  options of a command\n"
    "  rasconv --version       the version\n"
    "\n"
    "'-' is standard input or output. Several inputs go with --out-dir DIR.\n"
    "\n"
    "Exit status: 0 success, 1 a file could not be read, converted or written,\n"
    "2 bad usage.\n";

const char* const kInfoHelp =
    "usage: rasconv info [--verbose] [--json] FILE...\n"
    "\n"
    "Prints what the module's fltInfo reports for each file: width, height,\n"
    "depth, format (RAS (55) plain, RAS_RLE (288) run-length), compression and\n"
    "the bytes of the host's bitmap (BITMAP BYTES: rows rounded up to 4 bytes).\n"
    "'-' reads standard input.\n"
    "\n"
    "  -v, --verbose  also every header field as stored and what follows from\n"
    "                 them: row length and padding, image data expected and\n"
    "                 present, the color map, and for run-length files the\n"
    "                 expanded size and the compression ratio; then the problems\n"
    "                 that check reports\n"
    "  --json         one JSON array instead of the table\n"
    "\n"
    "Exit status: 0 success, 1 a file could not be read or described (or\n"
    "standard output written), 2 bad usage.\n";

// Batches of decode and encode alike.
#define RASCONV_BATCH_HELP                                                          \
  "Batches (several inputs with --out-dir):\n"                                     \
  "  -j, --jobs N      convert N files at once (default: one per processor);\n"    \
  "                    results, messages and the summary stay in input order\n"    \
  "  --memory SIZE     memory budget of the whole batch (512M, 4G; default half\n" \
  "                    the memory available): a file waits while it would pass it\n" \
  "Workers end with rasconv, even when it is killed; a worker that is killed\n"  \
  "has its temporary file removed and its input named. Number options take\n"    \
  "digits only (no space or sign), within their range.\n"

const char* const kDecodeHelp =
    "usage: rasconv decode [OPTIONS] IN.ras OUT\n"
    "       rasconv decode [OPTIONS] IN.ras... --out-dir DIR\n"
    "\n"
    "Decodes Sun Raster files through the module's fltLoad. OUT's extension picks\n"
    "the format: .png, .pbm, .pgm, .ppm (.pnm), .pam, .jpg (.jpeg) or .tif (.tiff).\n"
    "OUT '-' (or a device or FIFO without one of those extensions) gets PNM,\n"
    "whichever of PBM, PGM, PPM or PAM fits; IN '-' reads standard input.\n"
    "Black-and-white images stay 1-bit, gray ones gray, palette images become\n"
    "palette PNGs and palette TIFFs; PBM and PGM outputs refuse images they cannot\n"
    "hold exactly, JPEG refuses alpha. --quality, --png-level, --threads and\n"
    "--compression act on JPEG, PNG and TIFF outputs only (warned of and ignored\n"
    "for others).\n"
    "\n"
    "  -o, --out-dir DIR   write each IN as DIR/NAME.EXT\n"
    "  -f, --format EXT    format for --out-dir or '-' (png, pbm, pgm, ppm, pam, jpg,\n"
    "                      tif; default png, PNM for '-'); must agree with OUT's extension\n"
    "  --quality N         JPEG quality, 1 to 100 (default 90)\n"
    "  --compression C     TIFF compression: none (default) or deflate\n"
    "  --alpha             read the pad byte of 32-bit files as alpha (else it is ignored)\n"
    "  --partial           decode files whose image data is cut short (missing bytes as 0)\n"
    "  --png-level N       PNG compression 0 to 9: 0 stores, 9 writes the smallest\n"
    "                      files, slowest (from 5 on the filter is chosen row by row);\n"
    "                      the default is fast and as small as other tools' PNGs\n"
    "  --threads N         threads coding each PNG, 1 to 1024 (default: the processors\n"
    "                      available, shared among the files -j converts at once);\n"
    "                      the PNG's bytes are the same for every N\n"
    "  --max-pixels N      refuse images of more than N pixels (default 268435456,\n"
    "                      16384 x 16384; 0: no limit)\n"
    "  -n, --no-clobber    keep every existing output (the conversion fails)\n"
    "  --force             write into a name or over a file of another image format\n"
    "                      (see the list in docs/rasconv.md), or to a terminal\n"
    "  -q, --quiet         no warnings, progress or summary\n"
    "\n" RASCONV_BATCH_HELP "\n"
    "Exit status: 0 success, 1 a file could not be read, converted or written,\n"
    "2 bad usage.\n";

const char* const kEncodeHelp =
    "usage: rasconv encode [OPTIONS] IN OUT.ras\n"
    "       rasconv encode [OPTIONS] IN... --out-dir DIR\n"
    "\n"
    "Encodes PNG, PNM (PBM, PGM, PPM, PAM), JPEG or TIFF (the first page) files\n"
    "as Sun Raster through the\n"
    "module's fltSave. IN '-' reads standard input; OUT '-' writes standard output.\n"
    "\n"
    "  -d, --depth N     1, 4, 8, 24 or 32. Default: the smallest that loses nothing:\n"
    "                    1 for black and white, 8 when the colors fit 256, 24 for other\n"
    "                    opaque images, 32 when there is alpha\n"
    "  --rle             run-length encoded (type 2) instead of plain (type 1)\n"
    "  --exact           refuse rather than quantize colors, drop alpha or reduce\n"
    "                    16-bit samples to 8 bits\n"
    "  -o, --out-dir DIR write each IN as DIR/NAME.ras\n"
    "  --max-pixels N    refuse images of more than N pixels (default 268435456,\n"
    "                    16384 x 16384; 0: no limit)\n"
    "  -n, --no-clobber  keep every existing output (the conversion fails)\n"
    "  --force           write into a name or over a file of another image format,\n"
    "                    or to a terminal\n"
    "  -q, --quiet       no warnings, progress or summary\n"
    "\n" RASCONV_BATCH_HELP "\n"
    "At 8 bits or less the palette is exact when the colors fit, else\n"
    "libimagequant picks one. At 32 bits the pad byte holds the alpha (255\n"
    "when the image has none).\n"
    "\n"
    "Exit status: 0 success, 1 a file could not be read, converted or written,\n"
    "2 bad usage.\n";

// ---------------------------------------------------------------- messages

// How a file is named in messages: "standard input" / "standard output" for "-".
std::string shown(const std::string& path, bool output) {
  // Only for messages. The "-" itself stays in Job and Options, because the code that opens and
  // plans files tests for it.
  if (path == "-") return output ? "standard output" : "standard input";
  return path;
}

// Not silenced by --quiet: only warnings, progress and the summary are. It prints a message and
// leaves the exit status to the caller.
void fail(const std::string& file, const std::string& what) {
  fprintf(stderr, "rasconv: %s: %s\n", file.c_str(), what.c_str());
}

// What a failed write to an output says: a pipe whose reader has gone was
// closed, not full.
std::string writeFailure(const std::string& shownName, int err) {
  if (err == EPIPE) return shownName + " was closed (" + strerror(EPIPE) + ")";
  return shownName + ": cannot write: " + strerror(err ? err : EIO);
}

// Standard output, flushed, with a message when it could not be written.
int finishStdout(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "rasconv: %s\n", writeFailure("standard output", errno).c_str());
    return kFailed;
  }
  return status;
}

int printHelp(const char* text) {
  fputs(text, stdout);
  return finishStdout(kOk);
}

// ---------------------------------------------------------------- progress

double now() {
  // The monotonic clock does not jump when the system time is set, so the differences taken in
  // Progress stay meaningful. The value itself is not a time of day.
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A progress line on a terminal for a conversion that takes more than a
// second; nothing when standard error is not a terminal. Warnings clear it first.
class Progress : public RowProgress {
 public:
  // Whether to show anything is decided once, here: rows() returns at once under --quiet or when
  // descriptor 2 is not a terminal.
  Progress(bool quiet, size_t total) : show_(!quiet && isatty(2)), total_(total) {}
  // Must be called before each conversion, since the one-second delay in rows() counts from
  // started_. Resetting last_ to 0 lets the first line appear as soon as that second is over.
  void start(size_t index, const std::string& name) {
    index_ = index;
    name_ = name;
    started_ = now();
    last_ = 0;
  }
  void rows(int64_t done, int64_t total) override {
    if (!show_) return;
    const double t = now();
    // Two brakes: nothing in the first second of a conversion, then at most one line each 0.1 s.
    // With a line drawn 2.00 s after the start, a call at 2.05 s is dropped and one at 2.12 s is
    // drawn.
    if (t - started_ < 1.0 || t - last_ < 0.1) return;
    last_ = t;
    // The multiplication comes first to keep the fraction: 150 of 400 rows gives 15000 / 400 = 37.
    // A total of 0 shows 0% instead of dividing by it.
    const int percent = total > 0 ? int(done * 100 / total) : 0;
    // The escape sequence returns to the first column and erases the line, so a shorter text
    // leaves no remains of a longer one. No newline is written, which is why clear() has to run
    // before other output.
    if (total_ > 1) fprintf(stderr, "\r\033[K[%zu/%zu] %s %d%%", index_ + 1, total_, name_.c_str(), percent);
    else fprintf(stderr, "\r\033[K%s %d%%", name_.c_str(), percent);
    fflush(stderr);
    shown_ = true;
  }
  void clear() {
    // Erases only when a line is really on the screen, so calling it repeatedly, or with progress
    // switched off, writes no escape codes into a redirected stream.
    if (shown_) fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  bool show_;
  size_t total_;
  size_t index_ = 0;
  std::string name_;
  double started_ = 0;
  double last_ = 0;
  bool shown_ = false;
};

// ---------------------------------------------------------------- options

struct Options {
  std::vector<std::string> files;
  std::string outDir;
  bool quiet = false;
  bool noClobber = false;
  bool json = false;
  bool verbose = false;
  int jobs = 0;           // 0: one per processor
  uint64_t memory = 0;    // 0: half the memory available
  int quality = 90;
  bool qualityGiven = false;
  bool deflate = false;
  bool compressionGiven = false;
  bool force = false;
  bool alpha = false;
  bool partial = false;
  bool rle = false;
  bool exact = false;
  int depth = 0;
  int pngLevel = -1;
  int threads = 0;     // --threads; 0: not given
  int pngThreads = 1;  // what each PNG takes (the processors shared among the files converted at once)
  const Format* format = nullptr;
};

// An option: its long and short names, whether it takes a value, and what it sets.
struct OptionSpec {
  const char* name;
  // Null when the option has no short form; parseOptions checks for that before comparing.
  const char* shortName;
  bool takesValue;
  // Returns an empty string when the value is taken, else the complaint.
  std::string (*apply)(Options& o, const std::string& value);
};

std::string setOutDir(Options& o, const std::string& v) {
  if (v.empty()) return "--out-dir needs a directory";
  o.outDir = v;
  return "";
}
std::string setQuiet(Options& o, const std::string&) { return o.quiet = true, ""; }
std::string setNoClobber(Options& o, const std::string&) { return o.noClobber = true, ""; }
std::string setJson(Options& o, const std::string&) { return o.json = true, ""; }
std::string setAlpha(Options& o, const std::string&) { return o.alpha = true, ""; }
std::string setPartial(Options& o, const std::string&) { return o.partial = true, ""; }
std::string setRle(Options& o, const std::string&) { return o.rle = true, ""; }
std::string setExact(Options& o, const std::string&) { return o.exact = true, ""; }
std::string setVerbose(Options& o, const std::string&) { return o.verbose = true, ""; }
std::string setForce(Options& o, const std::string&) { return o.force = true, ""; }
// A whole number from low to high for option name, by the one rule of every
// number option (parseWholeNumber); the complaint, or "" when *out is set.
std::string takeNumber(const char* name, const std::string& v, int low, int high, int* out) {
  uint64_t n = 0;
  if (!parseWholeNumber(v, uint64_t(high), &n) || n < uint64_t(low))
    return std::string(name) + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
           ", not '" + v + "'";
  *out = int(n);
  return "";
}
std::string setJobs(Options& o, const std::string& v) { return takeNumber("--jobs", v, 1, 1024, &o.jobs); }
std::string setQuality(Options& o, const std::string& v) {
  o.qualityGiven = true;
  return takeNumber("--quality", v, 1, 100, &o.quality);
}
std::string setMemory(Options& o, const std::string& v) {
  if (!parseByteSize(v, &o.memory)) return "--memory takes a size such as 512M or 4G, not '" + v + "'";
  return "";
}
std::string setCompression(Options& o, const std::string& v) {
  if (v != "none" && v != "deflate") return "--compression takes none or deflate, not " + v;
  o.deflate = v == "deflate";
  o.compressionGiven = true;
  return "";
}
std::string setFormat(Options& o, const std::string& v) {
  o.format = formatByName(v);
  if (!o.format) return "unknown format " + v + " (png, pbm, pgm, ppm, pam, jpg, tif)";
  return "";
}
std::string setDepth(Options& o, const std::string& v) {
  const int d = atoi(v.c_str());
  if ((d != 1 && d != 4 && d != 8 && d != 24 && d != 32) || std::to_string(d) != v)
    return "depth " + v + " is not 1, 4, 8, 24 or 32";
  o.depth = d;
  return "";
}
std::string setPngLevel(Options& o, const std::string& v) { return takeNumber("--png-level", v, 0, 9, &o.pngLevel); }
std::string setThreads(Options& o, const std::string& v) { return takeNumber("--threads", v, 1, 1024, &o.threads); }
std::string setMaxPixelsOption(Options&, const std::string& v) {
  uint64_t n = 0;
  if (!parseWholeNumber(v, UINT64_MAX, &n)) return "--max-pixels takes a count of pixels (0: no limit), not '" + v + "'";
  setMaxPixels(n);
  return "";
}

const OptionSpec kCommonOptions[] = {{"--out-dir", "-o", true, &setOutDir},
                                     {"--quiet", "-q", false, &setQuiet},
                                     {"--no-clobber", "-n", false, &setNoClobber},
                                     {"--max-pixels", nullptr, true, &setMaxPixelsOption},
                                     {"--jobs", "-j", true, &setJobs},
                                     {"--memory", nullptr, true, &setMemory},
                                     {"--force", nullptr, false, &setForce}};
const OptionSpec kInfoOptions[] = {{"--json", nullptr, false, &setJson}, {"--verbose", "-v", false, &setVerbose}};
const OptionSpec kDecodeOptions[] = {{"--format", "-f", true, &setFormat},
                                     {"--quality", nullptr, true, &setQuality},
                                     {"--compression", nullptr, true, &setCompression},
                                     {"--alpha", nullptr, false, &setAlpha},
                                     {"--partial", nullptr, false, &setPartial},
                                     {"--png-level", nullptr, true, &setPngLevel},
                                     {"--threads", nullptr, true, &setThreads}};
const OptionSpec kEncodeOptions[] = {{"--depth", "-d", true, &setDepth},
                                     {"--rle", nullptr, false, &setRle},
                                     {"--exact", nullptr, false, &setExact}};

// The array size N is deduced from the argument, so a table can grow without a count to keep in
// step. The command's own options come first, then the common ones if asked for.
template <size_t N>
std::vector<OptionSpec> optionTable(const OptionSpec (&own)[N], bool common) {
  std::vector<OptionSpec> all(own, own + N);
  if (common) all.insert(all.end(), std::begin(kCommonOptions), std::end(kCommonOptions));
  return all;
}

// Parses argv: "--opt value", "--opt=value", "-o value"; "--" ends the
// options. Returns -1 to go on, else an exit status.
int parseOptions(const char* cmd, int argc, char** argv, const std::vector<OptionSpec>& known, const char* help,
                 Options* o) {
  // argv starts after the command word here, so index 0 is already an option or a file. Options
  // and files may be mixed in any order.
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // Acts as soon as it is met: later arguments are not looked at, while a bad option before it
    // has already ended the parse with a usage error.
    if (a == "--help" || a == "-h") return printHelp(help);
    if (a == "--") {
      // Everything after "--" is a file, even when it begins with a dash, so a file called
      // "-x.ras" can be named.
      for (++i; i < argc; ++i) o->files.push_back(argv[i]);
      break;
    }
    // A lone "-" is shorter than two characters and so counts as a file, standing for standard
    // input or output.
    if (a.size() < 2 || a[0] != '-') {
      o->files.push_back(a);
      continue;
    }
    // Only long options are split at "=", and at the first one: "--out-dir=a=b" gives the name
    // "--out-dir" and the value "a=b". "-o=dir" is looked up whole and is unknown, as is a joined
    // form such as "-j4".
    const size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    const std::string name = eq == std::string::npos ? a : a.substr(0, eq);
    // The search does not stop at a match, so if two entries shared a name the later one would
    // win. Names have to be unique across a command's own table and the common one.
    const OptionSpec* option = nullptr;
    for (const OptionSpec& s : known)
      if (name == s.name || (s.shortName && name == s.shortName)) option = &s;
    if (!option) {
      fprintf(stderr, "rasconv %s: unknown option %s (see rasconv %s --help)\n", cmd, name.c_str(), cmd);
      return kUsageError;
    }
    std::string value;
    if (option->takesValue) {
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, so in "-o -q" the directory is "-q".
        // The increment keeps the loop from reading it again as an option or file.
        value = argv[++i];
      } else {
        fprintf(stderr, "rasconv %s: %s needs a value (see rasconv %s --help)\n", cmd, name.c_str(), cmd);
        return kUsageError;
      }
    } else if (eq != std::string::npos) {
      fprintf(stderr, "rasconv %s: %s takes no value\n", cmd, name.c_str());
      return kUsageError;
    }
    // Setters run in command-line order, so for a repeated option the last value stands.
    const std::string complaint = option->apply(*o, value);
    if (!complaint.empty()) {
      fprintf(stderr, "rasconv %s: %s\n", cmd, complaint.c_str());
      return kUsageError;
    }
  }
  return -1;
}

// ---------------------------------------------------------------- info

// The header analysis of an input whose probe has succeeded: the bytes are
// read again from the start (a stream has been spooled by then).
bool analyseInput(Input& input, RasAnalysis* analysis, std::string* error) {
  // The analysis is computed while data is still alive; the buffer is released on return, so the
  // bytes of one file are not kept while the next is handled.
  Buffer data;
  if (!input.readFile(&data, error)) return false;
  *analysis = analyseRas(data.data(), data.size());
  return true;
}

int cmdInfo(int argc, char** argv) {
  Options o;
  const int early = parseOptions("info", argc, argv, optionTable(kInfoOptions, false), kInfoHelp, &o);
  if (early >= 0) return early;
  if (o.files.empty()) {
    fputs("rasconv info: no files (see rasconv info --help)\n", stderr);
    return kUsageError;
  }
  struct Row {
    std::string file;
    bool ok;
    RasInfo info;
    std::string error;
    RasAnalysis analysis;
  };
  std::vector<Row> rows;
  int failures = 0;
  for (const std::string& f : o.files) {
    Row r{f, false, RasInfo(), "", RasAnalysis()};
    Input input;
    // A stream is held whole for --verbose, else only its header.
    if (input.open(f, &r.error) && prepareRasInput(input, !o.verbose, &r.error))
      r.ok = probeRas(input.kernelName(), &r.info, &r.error);
    if (r.ok && o.verbose) r.ok = analyseInput(input, &r.analysis, &r.error);
    if (!r.ok) ++failures;
    rows.push_back(std::move(r));
  }
  if (o.json) {
    std::string out = "[\n";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      out += "  {\"file\": " + jsonString(r.file);
      if (r.ok) {
        out += ", " + fltInfoJson(r.info);
        if (o.verbose) out += ", " + verboseJson(r.analysis);
        out += "}";
      } else {
        out += ", \"error\": " + jsonString(r.error) + "}";
      }
      out += i + 1 < rows.size() ? ",\n" : "\n";
    }
    out += "]\n";
    fputs(out.c_str(), stdout);
  } else if (o.verbose) {
    for (const Row& r : rows) {
      if (!r.ok) continue;
      printf("%s\n  %-22s %d x %d, %d bits, %s, %s, %llu bitmap bytes\n%s", shown(r.file, false).c_str(), "fltInfo",
             r.info.width, r.info.height, r.info.depth, formatCodeName(r.info.format).c_str(),
             r.info.compression.c_str(), (unsigned long long)r.info.imageSize, verboseText(r.analysis).c_str());
    }
    for (const Row& r : rows)
      if (!r.ok) fail(shown(r.file, false), r.error);
  } else {
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"FILE", "WIDTH", "HEIGHT", "DEPTH", "FORMAT", "COMPRESSION", "BITMAP BYTES"});
    for (const Row& r : rows) {
      if (!r.ok) continue;
      cells.push_back({r.file, std::to_string(r.info.width), std::to_string(r.info.height),
                       std::to_string(r.info.depth), formatCodeName(r.info.format), r.info.compression,
                       std::to_string(r.info.imageSize)});
    }
    std::vector<size_t> widths(7, 0);
    for (const auto& row : cells)
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    if (cells.size() > 1) {
      for (const auto& row : cells) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
          // Names and words to the left, numbers to the right.
          const bool left = c == 0 || c == 4 || c == 5;
          const std::string pad(widths[c] - row[c].size(), ' ');
          line += left ? row[c] + pad : pad + row[c];
          if (c + 1 < row.size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        puts(line.c_str());
      }
    }
    for (const Row& r : rows)
      if (!r.ok) fail(shown(r.file, false), r.error);
  }
  return finishStdout(failures ? kFailed : kOk);
}

// ---------------------------------------------------------------- decode and encode

// An --out-dir this command made: removed at the end when it is still empty
// (nothing was converted into it).
std::string g_madeOutDir;

// One conversion of a command: its input and its checked output.
struct Job {
  // Filled in stages: pairUp sets the two names, planOutputs plans the output or sets planError,
  // and runJobs converts, which opens and commits the output.
  std::string in;
  std::string out;
  Output output;
  std::string planError;  // set: the output was refused before any work
};

// Pairs of (input, output) from the command line; false with a usage error.
bool pairUp(const char* cmd, const Options& o, const char* ext, std::vector<std::unique_ptr<Job>>* jobs, int* status) {
  *status = kUsageError;
  if (o.outDir.empty()) {
    if (o.files.size() != 2) {
      fprintf(stderr, "rasconv %s: give IN OUT, or IN... --out-dir DIR (see rasconv %s --help)\n", cmd, cmd);
      return false;
    }
    jobs->emplace_back(new Job{o.files[0], o.files[1], Output(), ""});
    return true;
  }
  if (o.files.empty()) {
    fprintf(stderr, "rasconv %s: no input files\n", cmd);
    return false;
  }
  if (o.outDir == "-") {
    fprintf(stderr, "rasconv %s: --out-dir -: a batch cannot go to standard output (./- names a directory '-')\n",
            cmd);
    return false;
  }
  struct stat st;
  if (stat(o.outDir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      fprintf(stderr, "rasconv %s: %s: not a directory (--out-dir takes a directory)\n", cmd, o.outDir.c_str());
      *status = kFailed;
      return false;
    }
  } else {
    if (mkdir(o.outDir.c_str(), 0777) != 0) {
      fprintf(stderr, "rasconv %s: %s: cannot make the directory: %s\n", cmd, o.outDir.c_str(), strerror(errno));
      *status = kFailed;
      return false;
    }
    // Removed again at the end if nothing was written into it.
    g_madeOutDir = o.outDir;
  }
  for (const std::string& in : o.files) {
    std::string base = in == "-" ? "stdin" : baseOf(in);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    jobs->emplace_back(new Job{in, o.outDir + "/" + base + "." + ext, Output(), ""});
  }
  return true;
}

// The format an existing output holds, when it is an image of a kind other
// than the one written into it (null: none, or the same).
const ImageKind* otherKindIn(const Output& output, const ImageKind* written) {
  if (!output.existingRegular()) return nullptr;
  const int fd = open(output.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const ImageKind* held = imageKindOfFile(fd);
  close(fd);
  return held && held != written ? held : nullptr;
}

// Checks every output before any input is read. An output that is one of
// the inputs (by device and inode, whatever the name), or that two inputs
// would both write, refuses the whole command; other refusals (among them
// an existing file of another image format, without --force) fail their
// own conversion only. written: the kind of file the command writes.
bool planOutputs(const char* cmd, const Options& o, std::vector<std::unique_ptr<Job>>& jobs,
                 const ImageKind* written) {
  std::vector<std::pair<std::string, FileIdentity>> inputs;
  for (const auto& j : jobs) inputs.emplace_back(j->in, identityOf(j->in, 0));
  bool clash = false;
  std::set<std::string> keys;
  for (auto& j : jobs) {
    if (!j->output.plan(j->out, o.noClobber, &j->planError)) continue;
    if (!o.force) {
      if (const ImageKind* held = otherKindIn(j->output, written))
        j->planError = std::string("holds ") + held->name + " data; rasconv does not write " + written->name +
                       " over a file of another format (--force does)";
      else if (j->output.isStandardOutput() && isatty(1))
        j->planError = "is a terminal; image data is not written to one (redirect it, or --force)";
    }
    if (j->output.existingRegular()) {
      for (const auto& in : inputs) {
        if (in.second.exists && in.second.regular && in.second.dev == j->output.dev() &&
            in.second.ino == j->output.ino()) {
          fprintf(stderr, "rasconv %s: %s: is the input %s; nothing was converted\n", cmd,
                  shown(j->out, true).c_str(), shown(in.first, false).c_str());
          clash = true;
          break;
        }
      }
    }
    if (j->output.key() != "-" && !keys.insert(j->output.key()).second) {
      fprintf(stderr, "rasconv %s: %s: two inputs would write it; nothing was converted\n", cmd,
              shown(j->out, true).c_str());
      clash = true;
    }
  }
  return !clash;
}

// Prefixes an error that arose writing the output with the output's name; a
// pipe whose reader has gone is said to be closed.
void nameOutput(const std::string& out, std::string* error) {
  if (error->rfind("cannot write", 0) == 0 || error->rfind("FLT_ERR_WRITE", 0) == 0 ||
      error->rfind("FLT_ERR_CREATE", 0) == 0) {
    if (error->find(strerror(EPIPE)) != std::string::npos) *error = writeFailure(shown(out, true), EPIPE);
    else *error = shown(out, true) + ": " + *error;
  }
}

// Runs each job, with a summary at the end of a batch. With -j above 1 the
// jobs of a batch run in processes of their own (jobs.h), within one memory
// budget, their messages passed on in input order.
template <typename Convert>
int runJobs(const Options& o, std::vector<std::unique_ptr<Job>>& jobs, const char* verb, Convert convert,
            uint64_t (*estimate)(const std::string&)) {
  Progress progress(o.quiet, jobs.size());
  auto runOne = [&](size_t i) {
    Job& j = *jobs[i];
    std::string error = j.planError;
    bool ok = error.empty();
    if (!ok) {
      error = shown(j.out, true) + ": " + error;
    } else {
      progress.start(i, j.in == "-" ? "standard input" : j.in);
      ok = convert(j, progress, &error);
      progress.clear();
      if (!ok) {
        j.output.discard();
        nameOutput(j.out, &error);
      }
    }
    if (!ok) fail(shown(j.in, false), error);
    return ok;
  };
  size_t failed = 0;
  const int parallel = o.jobs ? o.jobs : processorCount();
  if (parallel > 1 && jobs.size() > 1) {
    std::vector<uint64_t> cost;
    std::vector<std::string> names;
    for (const auto& j : jobs) {
      cost.push_back(j->planError.empty() && j->in != "-" ? estimate(j->in) : 0);
      names.push_back(j->in);
    }
    failed = runInParallel(jobs.size(), parallel, o.memory ? o.memory : defaultMemoryBudget(), cost, names, runOne,
                           !o.quiet && isatty(2));
  } else {
    for (size_t i = 0; i < jobs.size(); ++i)
      if (!runOne(i)) ++failed;
  }
  if (!o.quiet && jobs.size() > 1)
    fprintf(stderr, "rasconv: %s %zu of %zu files into %s%s\n", verb, jobs.size() - failed, jobs.size(),
            o.outDir.c_str(), failed ? " (see the errors above)" : "");
  return failed ? kFailed : kOk;
}

void warn(const Options& o, Progress& progress, const std::string& file, const std::string& what) {
  if (o.quiet) return;
  // A warning can come while a percentage is on the screen, so the line is erased first.
  progress.clear();
  fprintf(stderr, "rasconv: %s: %s\n", shown(file, false).c_str(), what.c_str());
}

// Opens a job's output; a terminal (a device such as /dev/tty) is refused
// as standard output is, unless --force.
bool openOutput(Job& j, const Options& o, std::string* error) {
  if (!j.output.open(error)) return false;
  if (!o.force && !j.output.isStandardOutput() && isatty(j.output.fd())) {
    *error = "cannot write: it is a terminal; image data is not written to one (--force writes it)";
    return false;
  }
  return true;
}

// The options that do not act on the format written, warned about once.
void warnInapplicable(const char* cmd, const Options& o, const char* written) {
  if (o.quiet) return;
  const struct {
    bool given;
    const char* option;
    const char* format;
  } rules[] = {{o.qualityGiven, "--quality", "JPEG"}, {o.pngLevel >= 0, "--png-level", "PNG"},
               {o.threads > 0, "--threads", "PNG"},
               {o.compressionGiven, "--compression", "TIFF"}};
  for (const auto& r : rules)
    if (r.given && strcmp(r.format, written) != 0)
      fprintf(stderr, "rasconv %s: %s applies to %s output only; ignored for %s\n", cmd, r.option, r.format, written);
}

bool decodeOne(Job& j, const Options& o, Progress& progress, std::string* error) {
  DecodeOptions options;
  options.alpha = o.alpha;
  options.partial = o.partial;
  WriteOptions write;
  write.pngLevel = o.pngLevel;
  write.pngThreads = o.pngThreads;
  const Format* format = o.format ? o.format : formatByName("png");
  bool pnmByKind = false;
  options.progress = &progress;
  write.quality = o.quality;
  write.deflate = o.deflate;
  if (j.out == "-" || (!j.output.existingRegular() && !formatFromFileName(j.out) && o.outDir.empty())) {
    // PNM of whatever kind the image is, unless a format was asked for.
    pnmByKind = !o.format;
  } else if (const Format* byName = o.format ? nullptr : formatFromFileName(j.out)) {
    format = byName;
  }
  Input input;
  if (!input.open(j.in, error) || !prepareRasInput(input, false, error)) return false;
  if (!openOutput(j, o, error)) return false;
  DecodeSummary summary;
  FormatWriters writers(format, pnmByKind, j.output.fd(), write);
  if (!decodeRas(input, options, writers, &summary, error)) return false;
  if (summary.pastMapPixels)
    warn(o, progress, j.in,
         std::to_string(summary.pastMapPixels) + (summary.pastMapPixels == 1 ? " pixel indexes" : " pixels index") +
             " past the " + std::to_string(summary.colorCount) + "-entry color map (the first in row " +
             std::to_string(summary.pastMapRow) + ", index " + std::to_string(summary.pastMapIndex) +
             "), read as black; other readers differ on them");
  return j.output.commit(error);
}

int cmdDecode(int argc, char** argv) {
  Options o;
  const int early = parseOptions("decode", argc, argv, optionTable(kDecodeOptions, true), kDecodeHelp, &o);
  if (early >= 0) return early;
  std::vector<std::unique_ptr<Job>> jobs;
  int status;
  if (!pairUp("decode", o, formatExtension(o.format ? o.format : formatByName("png")), &jobs, &status)) return status;
  const Format* pnm = nullptr;  // set: PNM of the image's kind
  if (o.outDir.empty()) {
    const std::string& out = jobs[0]->out;
    const Format* byName = out == "-" ? nullptr : formatFromFileName(out);
    const ImageKind* named = out == "-" ? nullptr : imageKindByName(out);
    if (byName && o.format && byName != o.format && !o.force) {
      fprintf(stderr, "rasconv decode: --format %s disagrees with the extension of %s (--force writes it)\n",
              o.format->name, out.c_str());
      return kUsageError;
    }
    if (named && !byName && !o.force) {
      fprintf(stderr,
              "rasconv decode: %s: the extension says %s, which decode does not write (name it .png, .pbm, .pgm, .ppm, "
              ".pnm, .pam, .jpg or .tif; --force writes into it)\n",
              out.c_str(), named->name);
      return kUsageError;
    }
    struct stat st;
    const bool device = stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (out != "-" && !byName && !o.format && !device) {
      fprintf(stderr,
              "rasconv decode: %s: unknown output extension (use .png, .pbm, .pgm, .ppm, .pnm, .pam, .jpg or .tif, or "
              "--format)\n",
              out.c_str());
      return kUsageError;
    }
    if (out == "-" || (device && !byName)) pnm = o.format ? nullptr : formatByName("ppm");
  }
  // What decodeOne writes: PNM of the image's kind, the format asked for, the one OUT names, or PNG.
  const Format* byName = o.outDir.empty() ? formatFromFileName(jobs[0]->out) : nullptr;
  const Format* written = pnm ? pnm : o.format ? o.format : byName ? byName : formatByName("png");
  const ImageKind* writtenKind = imageKindByExtension(formatExtension(written));
  warnInapplicable("decode", o, writtenKind->name);
  // Each of the files converted at once takes its share of the processors.
  const size_t running = std::min<size_t>(jobs.size(), size_t(o.jobs ? o.jobs : processorCount()));
  o.pngThreads = o.threads ? o.threads : std::max(1, processorCount() / int(std::max<size_t>(running, 1)));
  if (!planOutputs("decode", o, jobs, writtenKind)) return kFailed;
  return runJobs(o, jobs, "decoded", [&](Job& j, Progress& progress, std::string* error) {
    return decodeOne(j, o, progress, error);
  }, &decodeMemoryEstimate);
}

bool encodeOne(Job& j, const Options& o, Progress& progress, std::string* error) {
  EncodeOptions options;
  options.depth = o.depth;
  options.rle = o.rle;
  options.exact = o.exact;
  options.progress = &progress;
  Input input;
  if (!input.open(j.in, error)) return false;
  Image image;
  // Alpha is read only where the file can keep it (or --exact must see it).
  image.alphaNeeded = o.depth == 0 || o.depth == 32 || o.exact;
  if (!readImage(input, &image, error)) return false;
  if (inputShrank()) {
    *error = "read error: the file shrank while it was read";
    return false;
  }
  if (o.exact && image.sourceBits > 8) {
    *error = "the image has 16-bit samples, which a Sun Raster file holds as 8 bits (--exact)";
    return false;
  }
  if (o.exact && image.moreImages) {
    *error = "the file holds more than one image; a Sun Raster file holds one (--exact)";
    return false;
  }
  if (!openOutput(j, o, error)) return false;
  EncodeSummary summary;
  if (!encodeRas(image, options, j.output.kernelName(), &summary, error)) return false;
  if (inputShrank()) {
    *error = "read error: the file shrank while it was read";
    return false;
  }
  if (!j.output.commit(error)) return false;
  if (image.moreImages) warn(o, progress, j.in, "holds more than one image; only the first was converted");
  if (image.sourceBits > 8) warn(o, progress, j.in, "16-bit samples reduced to 8 bits");
  if (summary.quantized)
    warn(o, progress, j.in,
         std::to_string(summary.colorCount) + " colors chosen by libimagequant for " + std::to_string(summary.depth) +
             " bits");
  if (summary.alphaDropped || image.alphaDropped)
    warn(o, progress, j.in,
         "alpha dropped (" + bitsWithArticle(summary.depth) + " file has none; --depth 32 keeps it)");
  return true;
}

int cmdEncode(int argc, char** argv) {
  Options o;
  const int early = parseOptions("encode", argc, argv, optionTable(kEncodeOptions, true), kEncodeHelp, &o);
  if (early >= 0) return early;
  std::vector<std::unique_ptr<Job>> jobs;
  int status;
  if (!pairUp("encode", o, "ras", &jobs, &status)) return status;
  if (o.outDir.empty() && !o.force) {
    const std::string& out = jobs[0]->out;
    const ImageKind* named = out == "-" ? nullptr : imageKindByName(out);
    if (named && named != sunRasterKind()) {
      fprintf(stderr,
              "rasconv encode: %s: the extension says %s, but encode writes Sun Raster (name it .ras; --force writes "
              "into it)\n",
              out.c_str(), named->name);
      return kUsageError;
    }
  }
  if (!planOutputs("encode", o, jobs, sunRasterKind())) return kFailed;
  return runJobs(o, jobs, "encoded", [&](Job& j, Progress& progress, std::string* error) {
    return encodeOne(j, o, progress, error);
  }, &encodeMemoryEstimate);
}

}  // namespace

int main(int argc, char** argv) {
  installOutputCleanup();
  // A closed pipe is a write error (EPIPE), reported as one.
  signal(SIGPIPE, SIG_IGN);
  // The stand-in kernel's fast mode (plain heap blocks); RASCONV_CHECKED_KERNEL=1
  // keeps its checked mode, which fills and guards every block (for benchmarks).
  const char* checked = getenv("RASCONV_CHECKED_KERNEL");
  kvcSetChecked(checked && strcmp(checked, "1") == 0);
  kvcSetJournal(0);

  if (argc < 2) {
    fputs(kUsage, stderr);
    return kUsageError;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return printHelp(kUsage);
  if (cmd == "--version" || cmd == "-V") {
    printf("rasconv %s\n", RASCONV_VERSION);
    return finishStdout(kOk);
  }
  if (cmd == "info") return cmdInfo(argc - 2, argv + 2);
  if (cmd == "check") return cmdCheck(argc - 2, argv + 2);
  if (cmd == "decode" || cmd == "encode") {
    const int status = cmd == "decode" ? cmdDecode(argc - 2, argv + 2) : cmdEncode(argc - 2, argv + 2);
    // An --out-dir made for a batch that wrote nothing into it goes again.
    if (!g_madeOutDir.empty()) rmdir(g_madeOutDir.c_str());
    return status;
  }
  fprintf(stderr, "rasconv: unknown command %s\n\n%s", cmd.c_str(), kUsage);
  return kUsageError;
}
