// Files fltSave writes, decoded by independent Sun Raster readers (netpbm,
// GraphicsMagick, ImageMagick, Pillow), must show the pixels we meant: the
// map applied, 24-bit bytes blue green red, 32-bit bytes pad blue green red.
// Each reader converts to a netpbm file (PNM or PAM), which the test parses itself.
// Faults of the readers themselves are listed by name below and skipped for
// that reader only; a reader that is not installed is skipped by name.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "save_host.h"

using namespace savehost;

namespace {

// Each reader is a recipe for the shell. The name does double duty: knownFaults compares it letter
// for letter with the fault table, and it becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct Reader {
  const char* name;
  // Only the exit status counts. installed appends one redirection at the end, so the probe should
  // be a single command, or the output of its earlier parts would reach the test log.
  const char* probe;    // shell test: succeeds when the reader is installed
  // Must exit with a nonzero status on failure, because decode takes status 0 to mean that the
  // output file is there. decode appends the redirection of the error stream at the end. The
  // placeholders stand inside single quotes, so the paths put there must hold none themselves.
  const char* command;  // %1 the .ras file, %2 the netpbm file to write
};

// The test parameter is an index into this table, so a new row brings its own 32 cases without
// other changes.
const Reader kReaders[] = {
    {"netpbm", "command -v rasttopnm", "rasttopnm '%1' > '%2'"},
    // Always red, green, blue and alpha at 8 bits, so that an alpha channel
    // the reader makes up shows and no writer quantizes a two-color image.
    {"GraphicsMagick", "command -v gm", "gm convert '%1' -depth 8 -type TrueColorMatte 'pam:%2'"},
    // /usr/bin/convert, not a convert found first on the path.
    {"ImageMagick", "test -x /usr/bin/convert",
     "/usr/bin/convert '%1' -depth 8 -type TrueColorMatte 'pam:%2'"},
    // Debian's python3, which has Pillow; a python3 first on the path may not.
    // Written as PAM, with the alpha channel when the reader made one.
    {"Pillow", "/usr/bin/python3 -c 'import PIL'",
     "/usr/bin/python3 -c 'import sys; from PIL import Image\n"
     "im = Image.open(sys.argv[1]); a = \"A\" in im.getbands(); im = im.convert(\"RGBA\" if a else \"RGB\")\n"
     "head = \"P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH %d\\nMAXVAL 255\\nTUPLTYPE %s\\nENDHDR\\n\" % "
     "(im.width, im.height, 4 if a else 3, \"RGB_ALPHA\" if a else \"RGB\")\n"
     "open(sys.argv[2], \"wb\").write(head.encode() + im.tobytes())' '%1' '%2'"},
};

// The values index the strings in Case::name and enter the seed in imageFor. A kind put in the
// middle therefore shifts the names unless they are moved too, and gives the kinds after it other
// pictures. A new kind also needs its place in depth, imageFor and allCases.
enum Kind { kOneBit, kOneBitNoMap, kFourBit, kPalette, kGrayMap, kNoMap, kTrue24, kTrue32 };

struct Case {
  Kind kind;
  bool encoded;
  int32_t width;
  // The default stands for the three 8-bit kinds: with a palette, with a gray map and without a
  // map.
  int32_t depth() const {
    switch (kind) {
      case kOneBit:
      case kOneBitNoMap:
        return 1;
      case kFourBit:
        return 4;
      case kTrue24:
        return 24;
      case kTrue32:
        return 32;
      default:
        return 8;
    }
  }
  // A row with an odd byte count gets a pad byte in the file. At width 17 a row takes 3, 9, 17, 51
  // or 68 bytes at depths 1, 4, 8, 24 and 32, so there only the 32-bit rows are even; at width 16
  // all are.
  bool oddRows() const { return rowBytes(width, depth()) % 2 != 0; }
  // Becomes the end of the test's name, as in 8bitPalette_rle_w17, so it keeps to letters, digits
  // and underscores, which is what GoogleTest allows there.
  std::string name() const {
    static const char* kinds[] = {"1bit",        "1bitNoMap", "4bit",  "8bitPalette",
                                  "8bitGrayMap", "8bitNoMap", "24bit", "32bit"};
    return std::string(kinds[kind]) + (encoded ? "_rle" : "_plain") + "_w" + std::to_string(width);
  }
  // kGrayMap is not among these: imageFor also starts it with 0 colors but then gives it 256
  // entries.
  bool withoutColors() const { return kind == kOneBitNoMap || kind == kNoMap; }
};

// GoogleTest finds this through the argument's namespace, so it must stay beside Case. Without it
// a failing test would show the case as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name(); }

// The readers' own faults, seen by running them on files of this shape.
struct KnownFault {
  // Must equal a Reader name exactly; a misspelled one matches no reader, and the case is then
  // judged as if no fault were known.
  const char* reader;
  const char* fault;
  // A plain function pointer, so the lambdas in the table can capture nothing and decide from the
  // case alone.
  bool (*applies)(const Case&);
};

// Several rows may match one case. What the table leaves open matters as much: at 32 bits only
// netpbm is still judged, and at 4 bits only Pillow, on both plain files and on the run-length
// file of width 16. A further row for one of these could leave a depth without an independent
// check.
const KnownFault kKnownFaults[] = {
    {"ImageMagick", "reads 24- and 32-bit run-length pixels as red, green, blue",
     [](const Case& c) { return c.encoded && c.depth() >= 24; }},
    {"GraphicsMagick", "reads 24- and 32-bit run-length pixels as red, green, blue",
     [](const Case& c) { return c.encoded && c.depth() >= 24; }},
    {"ImageMagick", "takes the 32-bit pad byte as alpha", [](const Case& c) { return c.depth() == 32; }},
    {"GraphicsMagick", "takes the 32-bit pad byte as alpha", [](const Case& c) { return c.depth() == 32; }},
    {"ImageMagick", "inverts 1-bit files that carry a map", [](const Case& c) { return c.kind == kOneBit; }},
    {"GraphicsMagick", "inverts 1-bit files that carry a map",
     [](const Case& c) { return c.kind == kOneBit; }},
    {"ImageMagick", "cuts run-length output at the unpadded size",
     [](const Case& c) { return c.encoded && c.oddRows(); }},
    {"ImageMagick", "refuses most 1-bit run-length files",
     [](const Case& c) { return c.encoded && c.depth() == 1; }},
    {"ImageMagick", "refuses an equal-RGB map of length 0", [](const Case& c) { return c.withoutColors(); }},
    {"GraphicsMagick", "refuses an equal-RGB map of length 0",
     [](const Case& c) { return c.withoutColors(); }},
    {"netpbm", "refuses a 1-bit file with an equal-RGB map of length 0",
     [](const Case& c) { return c.kind == kOneBitNoMap; }},
    {"Pillow", "drops the pad byte of odd run-length rows",
     [](const Case& c) { return c.encoded && c.oddRows(); }},
    {"Pillow", "reads 32-bit pixels with the pad byte last", [](const Case& c) { return c.depth() == 32; }},
    {"Pillow", "refuses 1-bit files that carry a map", [](const Case& c) { return c.kind == kOneBit; }},
    {"netpbm", "takes no 4-bit files", [](const Case& c) { return c.depth() == 4; }},
    {"GraphicsMagick", "takes no 4-bit files", [](const Case& c) { return c.depth() == 4; }},
    {"ImageMagick", "takes no 4-bit files", [](const Case& c) { return c.depth() == 4; }},
};

// The reader's known faults that apply to the case, joined; "" when none.
std::string knownFaults(const Reader& r, const Case& c) {
  // The whole table is walked, so a 32-bit run-length file under GraphicsMagick yields two faults
  // with "; " between them.
  std::string text;
  for (const KnownFault& f : kKnownFaults) {
    if (strcmp(f.reader, r.name) == 0 && f.applies(c))
      text += (text.empty() ? "" : "; ") + std::string(f.fault);
  }
  return text;
}

Image imageFor(const Case& c) {
  // Every reader gets the same picture for the same case, and each case has its own seed: kPalette
  // is 3, so its run-length file of width 17 has 3 * 1000 + 17 + 500 = 3517.
  const uint32_t seed = static_cast<uint32_t>(c.kind * 1000 + c.width + (c.encoded ? 500 : 0));
  switch (c.kind) {
    case kOneBit:
      return makeImage(c.width, 5, 1, 2, seed);
    case kOneBitNoMap:
      return makeImage(c.width, 5, 1, 0, seed);
    case kFourBit:
      return makeImage(c.width, 5, 4, 16, seed);
    case kPalette:
      return makeImage(c.width, 5, 8, 200, seed);
    case kNoMap:
      return makeImage(c.width, 5, 8, 0, seed);
    case kGrayMap: {
      // Made with 0 colors and then given the full ramp, so index v must show as gray v. The
      // fourth byte of an entry, 0xEE, has no place in the file's map, which holds three bytes per
      // color.
      Image im = makeImage(c.width, 5, 8, 0, seed);
      for (int i = 0; i < 256; ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        im.entries.insert(im.entries.end(), {v, v, v, 0xEE});
      }
      return im;
    }
    case kTrue24:
      return makeImage(c.width, 5, 24, 0, seed);
    case kTrue32:
      return makeImage(c.width, 5, 32, 0, seed);
  }
  // Reached only by a value outside the enum, since each kind returns above.
  return Image();
}

// A decoded image as red, green, blue triplets, and alpha when the reader made one.
struct Decoded {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Empty when the file had no alpha channel, else one byte for each pixel in the order of rgb.
  std::vector<uint8_t> alpha;
  // When set, the other fields must not be relied on: a file cut short leaves the width and height
  // filled in but no pixels.
  std::string error;
};

// Reads binary PBM, PGM, PPM and PAM (gray or RGB, with or without alpha).
Decoded readNetpbm(const std::string& path) {
  Decoded d;
  const std::vector<uint8_t> f = rastest::readFile(path);
  size_t at = 2;
  // A comment runs from # to the end of its line. Its newline is left for the next turn of the
  // loop, so comments and blanks may follow each other in any number.
  auto skipSpace = [&]() {
    while (at < f.size() && (isspace(f[at]) || f[at] == '#')) {
      if (f[at] == '#') {
        while (at < f.size() && f[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
  };
  // Stops on the white space after the word without passing it, and gives "" at the end of the
  // file. The PAM loop ends on that empty word, and the step to the pixel data relies on where it
  // stops.
  auto word = [&]() {
    skipSpace();
    std::string w;
    while (at < f.size() && !isspace(f[at])) w += static_cast<char>(f[at++]);
    return w;
  };
  // Anything but plain digits gives -1, which the header check below refuses; a missing number and
  // "-5" end the same way.
  auto number = [&]() {
    const std::string w = word();
    return !w.empty() && w.find_first_not_of("0123456789") == std::string::npos ? atol(w.c_str()) : -1L;
  };
  // The size is tested first so that the two bytes may be read. P4 to P7 are the binary forms; the
  // text forms P1 to P3 are refused.
  if (f.size() < 2 || f[0] != 'P' || f[1] < '4' || f[1] > '7') {
    d.error = "not a binary netpbm file (" + std::to_string(f.size()) + " bytes)";
    return d;
  }
  const char type = static_cast<char>(f[1]);
  // Starting at -1 makes a PAM header without a width, height or maximum fail the check below.
  long w = -1, h = -1, maxval = -1, depth = type == '6' ? 3 : 1;
  std::string tuple;
  if (type == '7') {
    for (std::string key = word(); key != "ENDHDR" && !key.empty(); key = word()) {
      if (key == "WIDTH")
        w = number();
      else if (key == "HEIGHT")
        h = number();
      else if (key == "DEPTH")
        depth = number();
      else if (key == "MAXVAL")
        maxval = number();
      else if (key == "TUPLTYPE")
        tuple = word();
    }
  } else {
    w = number();
    h = number();
    maxval = type == '4' ? 1 : number();
  }
  // A maximum of 0 would divide by zero in value, and one above 65535 would not fit two bytes. The
  // tuple type is compared by its start, so RGB also admits RGB_ALPHA, and GRAYSCALE also
  // GRAYSCALE_ALPHA.
  if (w < 0 || h < 0 || maxval <= 0 || maxval > 65535 || depth < 1 || depth > 4 ||
      (type == '7' && tuple.compare(0, 3, "RGB") != 0 && tuple.compare(0, 9, "GRAYSCALE") != 0)) {
    d.error = "netpbm header not understood" + (tuple.empty() ? std::string() : ": " + tuple);
    return d;
  }
  // Exactly one byte is passed, not a run of blanks, because the first pixel bytes may themselves
  // look like white space.
  ++at;  // the single white space after the header
  d.width = static_cast<int32_t>(w);
  d.height = static_cast<int32_t>(h);
  const size_t sample = maxval > 255 ? 2 : 1;
  const size_t channels = static_cast<size_t>(depth);
  const bool hasAlpha = channels == 2 || channels == 4;
  // PBM packs eight pixels to a byte and starts each row on a new byte, so 17 pixels take 3 bytes.
  // The other forms have no row padding: 17 RGBA pixels of one byte a sample take 68.
  const size_t rowSize =
      type == '4' ? static_cast<size_t>((w + 7) / 8) : static_cast<size_t>(w) * channels * sample;
  // Checked once here so that the loops below can index without tests. Bytes beyond the image are
  // let pass.
  if (f.size() < at + rowSize * static_cast<size_t>(h)) {
    d.error = "netpbm data cut short";
    return d;
  }
  // Scales a sample to 0..255, rounded to the nearest. Two-byte samples have the high byte first:
  // 80 00 with maximum 65535 is 32768, and (32768 * 255 + 32767) / 65535 gives 128. With maximum
  // 255 the sample comes out unchanged.
  auto value = [&](const uint8_t* row, size_t k) {
    const uint32_t v = sample == 2 ? (uint32_t{row[2 * k]} << 8 | row[2 * k + 1]) : row[k];
    return static_cast<uint8_t>((v * 255 + static_cast<uint32_t>(maxval) / 2) /
                                static_cast<uint32_t>(maxval));
  };
  for (long y = 0; y < h; ++y) {
    const uint8_t* row = f.data() + at + rowSize * static_cast<size_t>(y);
    for (long x = 0; x < w; ++x) {
      const size_t k = static_cast<size_t>(x) * channels;
      // Gray files repeat their one sample for red, green and blue. In PBM the leftmost pixel is
      // the highest bit, so pixel 10 is bit 5 of byte 1.
      for (size_t ch = 0; ch < 3; ++ch) {
        if (type == '4')
          d.rgb.push_back((row[x / 8] >> (7 - x % 8)) & 1u ? 0 : 255);  // 1 is black
        else
          d.rgb.push_back(value(row, channels >= 3 ? k + ch : k));
      }
      if (hasAlpha) d.alpha.push_back(value(row, k + channels - 1));
    }
  }
  return d;
}

// "" when the decoded image shows the image's pixels, opaque; else the first difference.
std::string difference(const Decoded& d, const Image& im) {
  if (!d.error.empty()) return d.error;
  // The sizes must agree before the pixels are compared, since the index below is computed from
  // the wanted width alone.
  if (d.width != im.width || d.height != im.height) {
    return "have " + std::to_string(d.width) + "x" + std::to_string(d.height) + ", want " +
           std::to_string(im.width) + "x" + std::to_string(im.height);
  }
  int wrong = 0;
  std::string first;
  for (int32_t y = 0; y < im.height; ++y) {
    for (int32_t x = 0; x < im.width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(im.width) + static_cast<size_t>(x);
      uint8_t want[3];
      im.rgb(x, y, want);
      const uint8_t* have = d.rgb.data() + 3 * i;
      const int alpha = d.alpha.empty() ? 255 : d.alpha[i];
      // An alpha other than 255 counts as wrong even when the colors match. The counter steps only
      // on a wrong pixel, so the text is made once, for the first of them.
      if ((memcmp(have, want, 3) != 0 || alpha != 255) && wrong++ == 0) {
        char text[160];
        snprintf(text, sizeof text, "pixel (%d,%d): have %d,%d,%d alpha %d, want %d,%d,%d opaque", x, y,
                 have[0], have[1], have[2], alpha, want[0], want[1], want[2]);
        first = text;
      }
    }
  }
  if (wrong == 0) return "";
  return first + " (" + std::to_string(wrong) + " of " + std::to_string(im.width * im.height) +
         " pixels differ)";
}

// Each loop searches again from the start until nothing is left, so a path that itself held the
// placeholder would never let it end. The %d and %s in the Pillow command are not touched.
std::string substitute(std::string s, const std::string& in, const std::string& out) {
  for (size_t at; (at = s.find("%1")) != std::string::npos;) s.replace(at, 2, in);
  for (size_t at; (at = s.find("%2")) != std::string::npos;) s.replace(at, 2, out);
  return s;
}

bool installed(const Reader& r) { return system((std::string(r.probe) + " > /dev/null 2>&1").c_str()) == 0; }

// Runs the reader; "" and the decoded image, or why it gave none.
std::string decode(const Reader& r, const std::string& dir, const std::string& ras, Decoded* d) {
  // The name is fixed whatever the reader writes; readNetpbm tells the form from the file's first
  // two bytes.
  const std::string pnm = dir + "/out.pam";
  const std::string err = dir + "/err.txt";
  const std::string command = substitute(r.command, ras, pnm) + " 2> '" + err + "'";
  const int rc = system(command.c_str());
  // system gives a wait status, not an exit code, hence the macros; a reader killed by a signal
  // shows as -1. Only the first line of its error output is kept. A file that cannot be parsed is
  // not reported here but through the error field of Decoded.
  if (rc != 0) {
    const std::vector<uint8_t> e = rastest::readFile(err);
    std::string text(e.begin(), e.end());
    if (text.find('\n') != std::string::npos) text.resize(text.find('\n'));
    return "exit status " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1) + ": " + text;
  }
  *d = readNetpbm(pnm);
  return "";
}

class Interop : public ::testing::TestWithParam<std::tuple<int, Case>> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/ras_interop_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    kvcReset();
  }
  void TearDown() override {
    // The end check comes before the reset, so that it looks at the state the test left behind.
    EXPECT_EQ(rastest::endCheckProblems(), "");
    kvcReset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_P(Interop, ReaderShowsThePixelsWeMeant) {
  const Reader& reader = kReaders[std::get<0>(GetParam())];
  const Case& c = std::get<1>(GetParam());
  if (!installed(reader)) GTEST_SKIP() << reader.name << " is not installed";

  const Image im = imageFor(c);
  const std::string ras = dir_ + "/in.ras";
  SaveHost host(im, c.encoded ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS);
  // The reader is a process of its own and needs the file on disk.
  host.memoryFile = false;
  host.fileName = rastest::u16(ras);
  // Asserted before any reader runs, so a failing save is reported even for cases that are skipped
  // afterwards for a known fault.
  ASSERT_EQ(host.save(), FLT_OK);

  Decoded d;
  std::string problem = decode(reader, dir_, ras, &d);
  if (problem.empty()) problem = difference(d, im);
  // Looked up only after decoding, so that the skip message can tell what the reader did this
  // time. "decoded right" there is the sign that a row of the table no longer holds for the case.
  const std::string faults = knownFaults(reader, c);
  if (!faults.empty()) {
    GTEST_SKIP() << reader.name << " " << faults
                 << " (here: " << (problem.empty() ? "decoded right" : problem) << ")";
  }
  EXPECT_EQ(problem, "") << reader.name << " on " << c.name() << ": "
                         << substitute(reader.command, ras, "out.pam");
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (Kind k : {kOneBit, kOneBitNoMap, kFourBit, kPalette, kGrayMap, kNoMap, kTrue24, kTrue32}) {
    for (bool encoded : {false, true}) {
      // Width 16 gives even row sizes at each depth, and width 17 gives odd ones except at 32
      // bits, so both padded and unpadded rows are tried.
      for (int32_t width : {16, 17}) cases.push_back(Case{k, encoded, width});
    }
  }
  return cases;
}

// Every reader is paired with every case: 4 readers and 32 cases make 128 tests.
INSTANTIATE_TEST_SUITE_P(
    Readers, Interop,
    ::testing::Combine(::testing::Range(0, static_cast<int>(sizeof kReaders / sizeof kReaders[0])),
                       ::testing::ValuesIn(allCases())),
    [](const ::testing::TestParamInfo<std::tuple<int, Case>>& info) {
      return std::string(kReaders[std::get<0>(info.param)].name) + "_" + std::get<1>(info.param).name();
    });

}  // namespace
