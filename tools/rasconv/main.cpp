// rasconv: Sun Raster to and from PNG and PNM through the filter module.
//
//   rasconv info FILE... [--json]
//   rasconv decode IN.ras OUT | IN.ras... --out-dir DIR [--format png|ppm|...] [--alpha] [--partial]
//   rasconv encode IN OUT.ras | IN... --out-dir DIR [--depth N] [--rle] [--exact]
//
// Outputs are written to a temporary file beside the target and renamed into
// place on success, so a failed conversion leaves nothing behind and an
// existing file untouched.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "formats.h"
#include "host.h"
#include "image.h"
#include "kv_control.h"
#include "output.h"

#ifndef RASCONV_VERSION
#define RASCONV_VERSION "0.1.0"
#endif

using namespace rasconv;

namespace {

const char* const kStdinName = "rasconv:standard-input";
const char* const kStdoutName = "rasconv:standard-output";

// ---------------------------------------------------------------- help

const char* const kUsage =
    "usage: rasconv COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Sun Raster (.ras) to and from PNG and PNM, through the Kfrasu filter module.\n"
    "\n"
    "commands:\n"
    "  info FILE...            what the module reports for each file\n"
    "  decode IN.ras OUT       Sun Raster to PNG, PBM, PGM, PPM or PAM (by OUT's extension)\n"
    "  encode IN OUT.ras       PNG or PNM to Sun Raster\n"
    "\n"
    "  rasconv COMMAND --help  options of a command\n"
    "  rasconv --version       the version\n"
    "\n"
    "'-' is standard input or output. Several inputs go with --out-dir DIR.\n";

const char* const kInfoHelp =
    "usage: rasconv info [--json] FILE...\n"
    "\n"
    "Prints what the module's fltInfo reports for each file: width, height,\n"
    "depth, format code (55 plain, 288 run-length), compression and image size\n"
    "(rows rounded up to 4 bytes). '-' reads standard input.\n"
    "\n"
    "  --json   one JSON array instead of the table\n"
    "\n"
    "Exit status 1 when any file could not be described.\n";

const char* const kDecodeHelp =
    "usage: rasconv decode [OPTIONS] IN.ras OUT\n"
    "       rasconv decode [OPTIONS] IN.ras... --out-dir DIR\n"
    "\n"
    "Decodes Sun Raster files through the module's fltLoad. OUT's extension picks\n"
    "the format: .png, .pbm, .pgm, .ppm (.pnm) or .pam. OUT '-' writes PNM to\n"
    "standard output (PBM, PGM, PPM or PAM, whichever fits); IN '-' reads standard input.\n"
    "Black-and-white images stay 1-bit, gray ones gray, palette images become\n"
    "palette PNGs; PBM and PGM outputs refuse images they cannot hold exactly.\n"
    "\n"
    "  --out-dir DIR     write each IN as DIR/NAME.EXT\n"
    "  --format EXT      format for --out-dir or '-' (png, pbm, pgm, ppm, pam; default png,\n"
    "                    PNM for '-')\n"
    "  --alpha           read the pad byte of 32-bit files as alpha (else it is ignored)\n"
    "  --partial         decode files whose image data is cut short (missing bytes as 0)\n"
    "  --png-level N     zlib level 0 to 9 with the filter chosen row by row: smaller\n"
    "                    PNGs (9 the smallest), slower; the default is fast (level 1)\n"
    "  -q, --quiet       no progress or summary\n";

const char* const kEncodeHelp =
    "usage: rasconv encode [OPTIONS] IN OUT.ras\n"
    "       rasconv encode [OPTIONS] IN... --out-dir DIR\n"
    "\n"
    "Encodes PNG or PNM (PBM, PGM, PPM, PAM) files as Sun Raster through the\n"
    "module's fltSave. IN '-' reads standard input; OUT '-' writes standard output.\n"
    "\n"
    "  --depth N   1, 4, 8, 24 or 32. Default: the smallest that loses nothing:\n"
    "              1 for black and white, 8 when the colors fit 256, 24 for other\n"
    "              opaque images, 32 when there is alpha\n"
    "  --rle       run-length encoded (type 2) instead of plain (type 1)\n"
    "  --exact     refuse rather than quantize colors or drop alpha\n"
    "  --out-dir DIR  write each IN as DIR/NAME.ras\n"
    "  -q, --quiet    no progress or summary\n"
    "\n"
    "At 8 bits or less the palette is exact when the colors fit, else\n"
    "libimagequant picks one. At 32 bits the pad byte holds the alpha (255\n"
    "when the image has none).\n";

// ---------------------------------------------------------------- helpers

void fail(const std::string& file, const std::string& what) {
  fprintf(stderr, "rasconv: %s: %s\n", file.c_str(), what.c_str());
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// A kernel name for an input: a memory file for standard input.
bool inputName(const std::string& path, std::u16string* name, std::string* error) {
  if (path == "-") {
    Buffer data;
    if (!readWholeFile("-", &data, error)) return false;
    toKernelName(kStdinName, name);
    kvcAddMemoryFile(name->c_str(), data.data(), data.size());
    return true;
  }
  if (!toKernelName(path, name)) {
    *error = "the file name is not UTF-8";
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory";
    return false;
  }
  return true;
}

struct Progress {
  bool show = false;
  size_t total = 0;
  void at(size_t i, const std::string& name) {
    if (!show) return;
    fprintf(stderr, "\r\033[K[%zu/%zu] %s", i + 1, total, name.c_str());
    fflush(stderr);
  }
  void done() {
    if (show) fprintf(stderr, "\r\033[K");
  }
};

struct Common {
  std::vector<std::string> inputs;
  std::string outDir;
  bool quiet = false;
  bool help = false;
};

bool isOption(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// ---------------------------------------------------------------- info

int cmdInfo(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kInfoHelp, stdout);
      return 0;
    }
    if (a == "--json") json = true;
    else if (isOption(a)) {
      fprintf(stderr, "rasconv info: unknown option %s (see rasconv info --help)\n", a.c_str());
      return 2;
    } else files.push_back(a);
  }
  if (files.empty()) {
    fputs("rasconv info: no files (see rasconv info --help)\n", stderr);
    return 2;
  }
  struct Row {
    std::string file;
    bool ok;
    RasInfo info;
    std::string error;
  };
  std::vector<Row> rows;
  int failures = 0;
  for (const std::string& f : files) {
    Row r{f, false, RasInfo(), ""};
    std::u16string name;
    if (inputName(f, &name, &r.error)) r.ok = probeRas(name, &r.info, &r.error);
    if (!r.ok) ++failures;
    rows.push_back(r);
  }
  if (json) {
    std::string out = "[\n";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      out += "  {\"file\": " + jsonString(r.file);
      if (r.ok) {
        out += ", \"width\": " + std::to_string(r.info.width) + ", \"height\": " + std::to_string(r.info.height) +
               ", \"depth\": " + std::to_string(r.info.depth) + ", \"format\": " + std::to_string(r.info.format) +
               ", \"compression\": " + jsonString(r.info.compression) +
               ", \"imageSize\": " + std::to_string(r.info.imageSize) + "}";
      } else {
        out += ", \"error\": " + jsonString(r.error) + "}";
      }
      out += i + 1 < rows.size() ? ",\n" : "\n";
    }
    out += "]\n";
    fputs(out.c_str(), stdout);
  } else {
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"FILE", "WIDTH", "HEIGHT", "DEPTH", "FORMAT", "COMPRESSION", "IMAGE SIZE"});
    for (const Row& r : rows) {
      if (!r.ok) continue;
      cells.push_back({r.file, std::to_string(r.info.width), std::to_string(r.info.height),
                       std::to_string(r.info.depth), std::to_string(r.info.format), r.info.compression,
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
          const bool left = c == 0 || c == 5;
          const std::string pad(widths[c] - row[c].size(), ' ');
          line += left ? row[c] + pad : pad + row[c];
          if (c + 1 < row.size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        puts(line.c_str());
      }
    }
    for (const Row& r : rows)
      if (!r.ok) fail(r.file, r.error);
  }
  return failures ? 1 : 0;
}

// ---------------------------------------------------------------- decode and encode

// Parses the options shared by decode and encode; returns -1 to go on, else an exit status.
int parseCommon(const char* cmd, int argc, char** argv, Common* c,
                bool (*own)(const std::string&, int&, int, char**, void*), void* ownState, const char* help) {
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(help, stdout);
      return 0;
    }
    if (a == "--out-dir" || a == "-o") {
      if (i + 1 >= argc) {
        fprintf(stderr, "rasconv %s: %s needs a directory\n", cmd, a.c_str());
        return 2;
      }
      c->outDir = argv[++i];
    } else if (a == "-q" || a == "--quiet") {
      c->quiet = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) c->inputs.push_back(argv[i]);
    } else if (isOption(a)) {
      int before = i;
      if (!own(a, i, argc, argv, ownState)) {
        if (i == before) fprintf(stderr, "rasconv %s: unknown option %s (see rasconv %s --help)\n", cmd, a.c_str(), cmd);
        return 2;
      }
    } else {
      c->inputs.push_back(a);
    }
  }
  return -1;
}

// Pairs of (input, output) from the command line.
bool planOutputs(const char* cmd, const Common& c, const char* ext, std::vector<std::string>* outputs) {
  if (c.outDir.empty()) {
    if (c.inputs.size() != 2) {
      fprintf(stderr, "rasconv %s: give IN OUT, or IN... --out-dir DIR (see rasconv %s --help)\n", cmd, cmd);
      return false;
    }
    outputs->push_back(c.inputs[1]);
    return true;
  }
  if (c.inputs.empty()) {
    fprintf(stderr, "rasconv %s: no input files\n", cmd);
    return false;
  }
  struct stat st;
  if (stat(c.outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (mkdir(c.outDir.c_str(), 0777) != 0) {
      fprintf(stderr, "rasconv %s: %s: cannot make the directory: %s\n", cmd, c.outDir.c_str(), strerror(errno));
      return false;
    }
  }
  for (const std::string& in : c.inputs) {
    std::string base = in == "-" ? "stdin" : baseOf(in);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    outputs->push_back(c.outDir + "/" + base + "." + ext);
  }
  return true;
}

struct DecodeState {
  DecodeState() { options.format = formatByName("png"); }
  DecodeOptions options;
  bool formatGiven = false;
};

bool decodeOption(const std::string& a, int& i, int argc, char** argv, void* state) {
  DecodeState& s = *static_cast<DecodeState*>(state);
  if (a == "--alpha") return s.options.alpha = true;
  if (a == "--partial") return s.options.partial = true;
  if (a == "--format" || a == "-f") {
    if (i + 1 >= argc) {
      fprintf(stderr, "rasconv decode: --format needs png, pbm, pgm, ppm or pam\n");
      ++i;
      return false;
    }
    const std::string f = argv[++i];
    s.options.format = formatByName(f);
    if (!s.options.format) {
      fprintf(stderr, "rasconv decode: unknown format %s (png, pbm, pgm, ppm, pam)\n", f.c_str());
      return false;
    }
    s.formatGiven = true;
    return true;
  }
  std::string level;
  if (a == "--png-level") {
    if (i + 1 >= argc) {
      fprintf(stderr, "rasconv decode: --png-level needs 0 to 9\n");
      ++i;
      return false;
    }
    level = argv[++i];
  } else if (a.rfind("--png-level=", 0) == 0) {
    level = a.substr(12);
  } else {
    return false;
  }
  if (level.size() != 1 || level[0] < '0' || level[0] > '9') {
    fprintf(stderr, "rasconv decode: --png-level %s is not 0 to 9\n", level.c_str());
    ++i;
    return false;
  }
  s.options.pngLevel = level[0] - '0';
  return true;
}

bool decodeOne(const std::string& in, const std::string& out, DecodeState& s, std::string* error) {
  std::u16string name;
  if (!inputName(in, &name, error)) return false;
  DecodeOptions options = s.options;
  DecodeSummary summary;
  if (out == "-") {
    // PNM of whatever kind the image is, unless a format was asked for.
    options.pnmByKind = !s.formatGiven;
    return decodeRas(name, options, 1, &summary, error);
  }
  if (const Format* byName = formatFromFileName(out)) {
    options.format = byName;
  } else if (!s.formatGiven) {
    *error = "unknown output extension (use .png, .pbm, .pgm, .ppm, .pnm or .pam, or --format)";
    return false;
  }
  TempFile temp;
  if (!temp.create(out, error)) return false;
  if (!decodeRas(name, options, temp.fd(), &summary, error)) return false;
  return temp.commit(error);
}

// Converts each input to its output, with a progress line on a terminal for
// batches and a summary at the end; convert(i, quiet, error) does one file.
template <typename Convert>
int runBatch(const Common& c, const std::vector<std::string>& outputs, const char* verb, Convert convert) {
  Progress progress;
  progress.show = !c.quiet && c.inputs.size() > 1 && isatty(2);
  progress.total = c.inputs.size();
  size_t failed = 0;
  std::set<std::string> seen;
  const size_t count = c.outDir.empty() ? 1 : c.inputs.size();
  for (size_t i = 0; i < count; ++i) {
    progress.at(i, c.inputs[i]);
    std::string error;
    bool ok;
    if (!c.outDir.empty() && !seen.insert(outputs[i]).second) {
      error = "another input already writes " + outputs[i];
      ok = false;
    } else {
      ok = convert(i, c.quiet || progress.show, &error);
    }
    if (!ok) {
      progress.done();
      fail(c.inputs[i], error);
      ++failed;
    }
  }
  progress.done();
  if (!c.quiet && count > 1)
    fprintf(stderr, "rasconv: %s %zu of %zu files into %s%s\n", verb, count - failed, count, c.outDir.c_str(),
            failed ? " (see the errors above)" : "");
  return failed ? 1 : 0;
}

int cmdDecode(int argc, char** argv) {
  Common c;
  DecodeState s;
  const int early = parseCommon("decode", argc, argv, &c, &decodeOption, &s, kDecodeHelp);
  if (early >= 0) return early;
  std::vector<std::string> outputs;
  if (!planOutputs("decode", c, formatExtension(s.options.format), &outputs)) return 2;
  return runBatch(c, outputs, "decoded", [&](size_t i, bool, std::string* error) {
    return decodeOne(c.inputs[i], outputs[i], s, error);
  });
}

struct EncodeState {
  EncodeOptions options;
};

bool encodeOption(const std::string& a, int& i, int argc, char** argv, void* state) {
  EncodeState& s = *static_cast<EncodeState*>(state);
  if (a == "--rle") return s.options.rle = true;
  if (a == "--exact") return s.options.exact = true;
  std::string value;
  if (a == "--depth" || a == "-d") {
    if (i + 1 >= argc) {
      fprintf(stderr, "rasconv encode: --depth needs 1, 4, 8, 24 or 32\n");
      ++i;
      return false;
    }
    value = argv[++i];
  } else if (a.rfind("--depth=", 0) == 0) {
    value = a.substr(8);
  } else {
    return false;
  }
  const int d = atoi(value.c_str());
  if ((d != 1 && d != 4 && d != 8 && d != 24 && d != 32) || std::to_string(d) != value) {
    fprintf(stderr, "rasconv encode: depth %s is not 1, 4, 8, 24 or 32\n", value.c_str());
    ++i;
    return false;
  }
  s.options.depth = d;
  return true;
}

bool encodeOne(const std::string& in, const std::string& out, const EncodeState& s, bool quiet, std::string* error) {
  Buffer data;
  if (!readWholeFile(in, &data, error)) return false;
  Image image;
  if (!decodeImage(std::move(data), &image, error)) return false;
  EncodeSummary summary;
  if (out == "-") {
    std::u16string name;
    toKernelName(kStdoutName, &name);
    kvcAddMemoryFile(name.c_str(), nullptr, 0);
    if (!encodeRas(image, s.options, name, &summary, error)) return false;
    Buffer bytes;
    const size_t size = kvcGetMemoryFile(name.c_str(), nullptr, 0);
    if (!bytes.resize(size)) {
      *error = "out of memory";
      return false;
    }
    kvcGetMemoryFile(name.c_str(), bytes.data(), size);
    kvcAddMemoryFile(name.c_str(), nullptr, 0);
    if (!writeAll(1, bytes.data(), size)) {
      *error = std::string("standard output: ") + strerror(errno);
      return false;
    }
  } else {
    TempFile temp;
    if (!temp.create(out, error)) return false;
    temp.closeFd();  // the kernel opens it by name; it is empty, so nothing old survives
    std::u16string name;
    if (!toKernelName(temp.path(), &name)) {
      *error = "the output name is not UTF-8";
      return false;
    }
    if (!encodeRas(image, s.options, name, &summary, error)) return false;
    if (!temp.commit(error)) return false;
  }
  if (!quiet) {
    if (summary.quantized)
      fprintf(stderr, "rasconv: %s: %d colors chosen by libimagequant for %d bits\n", in.c_str(), summary.colorCount,
              summary.depth);
    if (summary.alphaDropped)
      fprintf(stderr, "rasconv: %s: alpha dropped (a %d-bit file has none; --depth 32 keeps it)\n", in.c_str(),
              summary.depth);
  }
  return true;
}

int cmdEncode(int argc, char** argv) {
  Common c;
  EncodeState s;
  const int early = parseCommon("encode", argc, argv, &c, &encodeOption, &s, kEncodeHelp);
  if (early >= 0) return early;
  std::vector<std::string> outputs;
  if (!planOutputs("encode", c, "ras", &outputs)) return 2;
  return runBatch(c, outputs, "encoded", [&](size_t i, bool quiet, std::string* error) {
    return encodeOne(c.inputs[i], outputs[i], s, quiet, error);
  });
}

}  // namespace

int main(int argc, char** argv) {
  installOutputCleanup();
  signal(SIGPIPE, SIG_IGN);
  // The stand-in kernel's fast mode (plain heap blocks); RASCONV_CHECKED_KERNEL=1
  // keeps its checked mode, which fills and guards every block (for benchmarks).
  const char* checked = getenv("RASCONV_CHECKED_KERNEL");
  kvcSetChecked(checked && strcmp(checked, "1") == 0);
  kvcSetJournal(0);

  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "--version" || cmd == "-V") {
    printf("rasconv %s\n", RASCONV_VERSION);
    return 0;
  }
  if (cmd == "info") return cmdInfo(argc - 2, argv + 2);
  if (cmd == "decode") return cmdDecode(argc - 2, argv + 2);
  if (cmd == "encode") return cmdEncode(argc - 2, argv + 2);
  fprintf(stderr, "rasconv: unknown command %s\n\n%s", cmd.c_str(), kUsage);
  return 2;
}
