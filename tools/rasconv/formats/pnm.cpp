// PNM through our own parser and writer: PBM, PGM, PPM (P1 to P6) and PAM
// (P7) read into 8-bit samples, and rows written as PBM, PGM, PPM or PAM.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "formats.h"
#include "output.h"
#include "pixels.h"

namespace rasconv {

namespace {

// Format::variant of the four PNM formats.
enum PnmVariant { kPbm = 1, kPgm, kPpm, kPam };

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What a PNM header says. kind is the digit of the magic number.
struct PnmHeader {
  char kind = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 1;   // samples per pixel in the file
  uint32_t maxval = 1;
  uint32_t used = 1;    // planes the image takes (further PAM planes are skipped)
  int channels = 1;     // what the image becomes: 1 gray, 3 RGB, 4 RGBA (gray and alpha widened)
  bool bilevel = false; // samples are 0 black, 1 white (PAM BLACKANDWHITE), or bits (PBM)
  bool alpha = false;
  size_t dataOffset = 0;
  bool plain() const { return kind >= '1' && kind <= '3'; }
  uint64_t samples() const { return uint64_t(width) * height * depth; }
  // Bytes of the raster of a binary file.
  uint64_t rasterBytes() const {
    if (kind == '4') return (uint64_t(width) + 7) / 8 * height;
    return samples() * (maxval > 255 ? 2 : 1);
  }
};

// Reads header tokens as netpbm does: a comment runs from '#' to the end of
// its line, and a number ends at the first byte that is not a digit, which
// is taken with it (a comment there is taken whole).
struct PnmScanner {
  const uint8_t* p;
  const uint8_t* end;
  void skipSpaceAndComments() {
    while (p < end) {
      if (*p == '#') skipComment();
      else if (isSpace(*p)) ++p;
      else break;
    }
  }
  // False when the data ends inside the comment.
  bool skipComment() {
    while (p < end && *p != '\n' && *p != '\r') ++p;
    if (p >= end) return false;
    ++p;
    return true;
  }
  enum Result { kOk, kEnd, kBad };
  // The number and its terminating byte.
  Result number(uint32_t* value) {
    skipSpaceAndComments();
    if (p >= end) return kEnd;
    if (*p < '0' || *p > '9') return kBad;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p - '0');
      if (v > 0xFFFFFFFFu) return kBad;
      ++p;
    }
    if (p >= end) return kEnd;
    if (*p == '#') {
      if (!skipComment()) return kEnd;
    } else {
      ++p;
    }
    *value = uint32_t(v);
    return kOk;
  }
};

// One line of a PAM header, without its end ('\n'); false at the end of the data.
bool pamLine(PnmScanner& s, const uint8_t** begin, const uint8_t** end) {
  const uint8_t* nl = static_cast<const uint8_t*>(memchr(s.p, '\n', size_t(s.end - s.p)));
  if (!nl) return false;
  *begin = s.p;
  *end = nl;
  s.p = nl + 1;
  return true;
}

std::string trimmed(const uint8_t* b, const uint8_t* e) {
  while (b < e && isSpace(*b)) ++b;
  while (e > b && isSpace(e[-1])) --e;
  return std::string(reinterpret_cast<const char*>(b), size_t(e - b));
}

bool pamNumber(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = uint32_t(v);
  return true;
}

// What messages call a file by its magic number: PBM, PGM, PPM or PAM.
const char* pnmName(char kind) {
  switch (kind) {
    case '1':
    case '4': return "PBM";
    case '2':
    case '5': return "PGM";
    case '3':
    case '6': return "PPM";
    default: return "PAM";
  }
}

Judged badHeader(const std::string& what, std::string* error) {
  *error = what;
  return Judged::Bad;
}

Judged parsePam(PnmScanner& s, bool complete, PnmHeader* h, std::string* error) {
  // The magic number's line ends the first line.
  const uint8_t *b, *e;
  if (!pamLine(s, &b, &e)) return complete ? badHeader("PAM: truncated header", error) : Judged::NeedMore;
  if (!trimmed(b, e).empty()) return badHeader("PAM: bad header (text after P7)", error);
  bool width = false, height = false, depth = false, maxval = false;
  std::string tuple;
  while (true) {
    if (!pamLine(s, &b, &e)) return complete ? badHeader("PAM: truncated header (no ENDHDR)", error) : Judged::NeedMore;
    const std::string line = trimmed(b, e);
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find_first_of(" \t\r\v\f");
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : trimmed(reinterpret_cast<const uint8_t*>(line.data()) + space,
                                                                        reinterpret_cast<const uint8_t*>(line.data()) + line.size());
    if (key == "ENDHDR") break;
    if (key == "TUPLTYPE") {
      if (value.empty()) return badHeader("PAM: TUPLTYPE without a type", error);
      if (!tuple.empty()) tuple += ' ';
      tuple += value;
      continue;
    }
    uint32_t v = 0;
    bool* seen = key == "WIDTH" ? &width : key == "HEIGHT" ? &height : key == "DEPTH" ? &depth : key == "MAXVAL" ? &maxval : nullptr;
    if (!seen) return badHeader("PAM: unknown header line " + key.substr(0, 40), error);
    if (!pamNumber(value, &v)) return badHeader("PAM: " + key + " is not a number", error);
    *seen = true;
    if (key == "WIDTH") h->width = v;
    else if (key == "HEIGHT") h->height = v;
    else if (key == "DEPTH") h->depth = v;
    else h->maxval = v;
  }
  if (!width || !height || !depth || !maxval)
    return badHeader(std::string("PAM: no ") + (!width ? "WIDTH" : !height ? "HEIGHT" : !depth ? "DEPTH" : "MAXVAL") +
                         " line in the header", error);
  struct Tuple {
    const char* name;
    uint32_t depth;
    int channels;
    bool bilevel, alpha;
  };
  static const Tuple kTuples[] = {{"BLACKANDWHITE", 1, 1, true, false},      {"GRAYSCALE", 1, 1, false, false},
                                  {"RGB", 3, 3, false, false},               {"BLACKANDWHITE_ALPHA", 2, 4, true, true},
                                  {"GRAYSCALE_ALPHA", 2, 4, false, true},    {"RGB_ALPHA", 4, 4, false, true}};
  const Tuple* t = nullptr;
  for (const Tuple& k : kTuples)
    if (tuple == k.name) t = &k;
  if (!t)
    return badHeader(tuple.empty() ? std::string("PAM: no TUPLTYPE (BLACKANDWHITE, GRAYSCALE, RGB or their _ALPHA forms)")
                                   : "PAM: TUPLTYPE " + tuple.substr(0, 40) +
                                         " is not read (BLACKANDWHITE, GRAYSCALE, RGB or their _ALPHA forms)",
                     error);
  // As netpbm: further planes past the type's own are not looked at.
  if (h->depth < t->depth)
    return badHeader("PAM: DEPTH " + std::to_string(h->depth) + " is too small for TUPLTYPE " + tuple, error);
  if (t->bilevel && h->maxval != 1)
    return badHeader("PAM: MAXVAL of a BLACKANDWHITE image is " + std::to_string(h->maxval) + ", not 1", error);
  h->used = t->depth;
  h->channels = t->channels;
  h->bilevel = t->bilevel;
  h->alpha = t->alpha;
  return Judged::Ok;
}

Judged parsePnmHeader(const uint8_t* data, size_t size, bool complete, PnmHeader* h, std::string* error) {
  if (size < 2) return complete ? badHeader("PNM: truncated header", error) : Judged::NeedMore;
  if (data[0] != 'P' || data[1] < '1' || data[1] > '7') return badHeader("PNM: bad magic number", error);
  h->kind = char(data[1]);
  const std::string name = pnmName(h->kind);
  PnmScanner s{data + 2, data + size};
  if (h->kind == '7') {
    const Judged j = parsePam(s, complete, h, error);
    if (j != Judged::Ok) return j;
  } else {
    uint32_t* fields[3] = {&h->width, &h->height, &h->maxval};
    const int count = h->kind == '1' || h->kind == '4' ? 2 : 3;
    for (int i = 0; i < count; ++i) {
      const PnmScanner::Result r = s.number(fields[i]);
      // A plain file may end right after its last sample, never in the header.
      if (r == PnmScanner::kEnd) return complete ? badHeader(name + ": truncated header", error) : Judged::NeedMore;
      if (r == PnmScanner::kBad) return badHeader(name + ": bad header", error);
    }
    h->depth = h->kind == '3' || h->kind == '6' ? 3 : 1;
    h->used = h->depth;
    h->channels = int(h->depth);
    h->bilevel = h->kind == '1' || h->kind == '4';
    if (h->bilevel) h->maxval = 1;
  }
  if (h->width == 0 || h->height == 0 || h->width > 65535 || h->height > 65535)
    return badHeader(name + ": size " + std::to_string(h->width) + "x" + std::to_string(h->height) + " is not 1 to 65535", error);
  if (h->maxval < 1 || h->maxval > 65535)
    return badHeader(name + ": maxval " + std::to_string(h->maxval) + " is not 1 to 65535", error);
  h->dataOffset = size_t(s.p - data);
  return Judged::Ok;
}

// The least a file of this header can be: the binary raster, or one
// character per plain bit and two per plain sample (less the last separator).
uint64_t pnmMinBytes(const PnmHeader& h) {
  if (!h.plain()) return h.dataOffset + h.rasterBytes();
  if (h.kind == '1') return h.dataOffset + h.samples();
  return h.dataOffset + 2 * h.samples() - 1;
}

Judged judgePnm(const uint8_t* head, size_t size, bool complete, ImageShape* shape, std::string* error) {
  PnmHeader h;
  const Judged j = parsePnmHeader(head, size, complete, &h, error);
  if (j != Judged::Ok) return j;
  shape->what = pnmName(h.kind);
  shape->width = h.width;
  shape->height = h.height;
  shape->minBytes = pnmMinBytes(h);
  // Plain samples take at most six characters; comments are given a mebibyte.
  shape->maxBytes = h.plain() ? h.dataOffset + 7 * h.samples() + (1 << 20) : h.dataOffset + h.rasterBytes();
  return Judged::Ok;
}

// Whether the bytes after an image start another one (whitespace between
// images is allowed; other trailing bytes are ignored, as netpbm's
// single-image converters do).
bool anotherImage(const uint8_t* p, const uint8_t* end) {
  while (p < end && isSpace(*p)) ++p;
  return end - p >= 2 && p[0] == 'P' && p[1] >= '1' && p[1] <= '7';
}

bool sampleTooBig(const char* what, uint32_t v, uint32_t maxval, std::string* error) {
  *error = std::string(what) + ": a sample is " + std::to_string(v) + ", over the maxval of " + std::to_string(maxval);
  return false;
}

bool decodePnm(Buffer&& file, Image* image, std::string* error) {
  PnmHeader h;
  if (parsePnmHeader(file.data(), file.size(), true, &h, error) != Judged::Ok) return false;
  const char* what = pnmName(h.kind);
  if (!checkImageFits(what, h.width, h.height, pnmMinBytes(h), int64_t(file.size()), error)) return false;
  const uint8_t* begin = file.data();
  const uint8_t* end = begin + file.size();
  const uint8_t* data = begin + h.dataOffset;
  const size_t pixels = size_t(h.width) * h.height;
  const int channels = h.channels;
  image->width = int32_t(h.width);
  image->height = int32_t(h.height);
  image->channels = channels;
  image->sourceBits = h.maxval > 255 ? 16 : 8;

  if (h.kind == '4') {
    // The rows are 1-bit indices as they stand: 0 white, 1 black.
    const size_t rowBytes = (h.width + 7) / 8;
    image->moreImages = anotherImage(data + rowBytes * h.height, end);
    image->indexBits = 1;
    image->indexStride = rowBytes;
    image->palette = {RGBEntry{255, 255, 255}, RGBEntry{0, 0, 0}};
    image->storage = std::move(file);
    image->indexRows = image->storage.data() + h.dataOffset;
    return true;
  }
  if (!h.plain() && h.maxval == 255 && !h.bilevel && uint32_t(channels) == h.depth) {
    // 8-bit gray, RGB or RGBA as the file holds it: used in place.
    image->moreImages = anotherImage(data + h.rasterBytes(), end);
    image->storage = std::move(file);
    image->pixels = image->storage.data() + h.dataOffset;
    return true;
  }
  // Everything else: sample by sample, scaled to 0..255.
  Buffer out;
  if (!out.resize(pixels * size_t(channels))) {
    *error = "out of memory";
    return false;
  }
  const uint32_t maxval = h.maxval;
  const bool wide = maxval > 255;
  uint8_t lut[256];
  for (uint32_t v = 0; v < 256; ++v)
    lut[v] = h.bilevel ? (v ? 255 : 0) : uint8_t(std::min<uint32_t>(255, (v * 255 + maxval / 2) / maxval));
  PnmScanner s{data, end};
  const uint8_t* p = data;
  uint8_t* o = out.data();
  const uint32_t planes = h.depth;
  const uint32_t used = h.used;
  const bool grayAlpha = h.alpha && used == 2;
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t v[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < planes; ++k) {
      uint32_t sample;
      if (!h.plain()) {
        sample = wide ? (uint32_t(p[0]) << 8 | p[1]) : p[0];
        p += wide ? 2 : 1;
      } else if (h.kind == '1') {
        s.skipSpaceAndComments();
        if (s.p >= s.end) {
          *error = std::string(what) + ": truncated";
          return false;
        }
        if (*s.p != '0' && *s.p != '1') {
          *error = std::string(what) + ": junk where bits should be";
          return false;
        }
        sample = *s.p++ == '1' ? 0 : 1;  // 1 is black; as a PAM sample 0 is black
      } else {
        s.skipSpaceAndComments();
        if (s.p >= s.end) {
          *error = std::string(what) + ": truncated";
          return false;
        }
        uint64_t n = 0;
        if (*s.p < '0' || *s.p > '9') {
          *error = std::string(what) + ": junk where a sample should be";
          return false;
        }
        while (s.p < s.end && *s.p >= '0' && *s.p <= '9') {
          n = n * 10 + uint64_t(*s.p++ - '0');
          if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
        }
        sample = uint32_t(n);
      }
      if (sample > maxval) return sampleTooBig(what, sample, maxval, error);
      if (k < 4) v[k] = sample;
    }
    uint8_t b[4];
    for (uint32_t k = 0; k < used; ++k) b[k] = wide ? uint8_t((uint64_t(v[k]) * 255 + maxval / 2) / maxval) : lut[v[k]];
    if (grayAlpha) {
      o[0] = o[1] = o[2] = b[0];
      o[3] = b[1];
    } else {
      for (int k = 0; k < channels; ++k) o[k] = b[k];
    }
    o += channels;
  }
  image->moreImages = h.plain() ? anotherImage(s.p, end) : anotherImage(p, end);
  image->storage = std::move(out);
  image->pixels = image->storage.data();
  return true;
}

class PnmWriter : public RowWriter {
 public:
  PnmWriter(PnmVariant format, const RowLayout& layout, int fd) : format_(format), layout_(layout), sink_(fd) {}

  bool init() {
    const int32_t w = layout_.width;
    std::string header;
    int outChannels = 1;
    switch (format_) {
      case kPbm:
        header = "P4\n" + std::to_string(w) + " " + std::to_string(layout_.height) + "\n";
        break;
      case kPgm:
        header = "P5\n" + std::to_string(w) + " " + std::to_string(layout_.height) + "\n255\n";
        break;
      case kPpm:
        header = "P6\n" + std::to_string(w) + " " + std::to_string(layout_.height) + "\n255\n";
        outChannels = 3;
        break;
      default: {
        const char* tuple = "RGB";
        int maxval = 255;
        outChannels = 3;
        if (layout_.kind == OutKind::Bilevel) {
          tuple = "BLACKANDWHITE";
          maxval = 1;
          outChannels = 1;
        } else if (layout_.kind == OutKind::Gray) {
          tuple = "GRAYSCALE";
          outChannels = 1;
        } else if (layout_.kind == OutKind::RGBA) {
          tuple = "RGB_ALPHA";
          outChannels = 4;
        }
        header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(layout_.height) + "\nDEPTH " +
                 std::to_string(outChannels) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple +
                 "\nENDHDR\n";
      }
    }
    outRowBytes_ = format_ == kPbm ? (size_t(w) + 7) / 8 : size_t(w) * size_t(outChannels);
    // Rows that need no conversion are written straight into the output buffer.
    direct_ = (format_ == kPbm && layout_.kind == OutKind::Bilevel) ||
              (format_ == kPgm && layout_.kind == OutKind::Gray) ||
              (layout_.kind == OutKind::RGB && (format_ == kPpm || format_ == kPam)) ||
              (layout_.kind == OutKind::RGBA && format_ == kPam) ||
              (layout_.kind == OutKind::Gray && format_ == kPam);
    if (!sink_.init(outRowBytes_) || !staging_.resize(layoutRowBytes(layout_) + 8)) return false;
    // Every other row goes through a table from the row's bytes to the output samples.
    uint8_t entries[256 * 3] = {};
    if (layout_.kind == OutKind::Bilevel) {
      // Index 1 is black. PAM BLACKANDWHITE: 1 = white; PGM and PPM: 0 or 255.
      const uint8_t white = format_ == kPam ? 1 : 255;
      memset(entries, white, size_t(outChannels));
      table_.build(1, outChannels, entries);
    } else if (layout_.kind == OutKind::Gray) {  // to PPM
      for (int i = 0; i < 256; ++i) memset(entries + 3 * i, i, 3);
      table_.build(8, 3, entries);
    } else if (layout_.kind == OutKind::Indexed) {  // to PPM or PAM
      for (size_t i = 0; i < layout_.palette.size() && i < 256; ++i) {
        entries[3 * i] = layout_.palette[i].r;
        entries[3 * i + 1] = layout_.palette[i].g;
        entries[3 * i + 2] = layout_.palette[i].b;
      }
      table_.build(layout_.indexBits, 3, entries);
    }
    return sink_.put(header.data(), header.size());
  }

  uint8_t* rowSpace() override {
    if (!direct_) return staging_.data();
    uint8_t* p = sink_.reserve(outRowBytes_);
    if (!p) error_ = std::string("cannot write: ") + strerror(errno);
    return p;
  }

  bool commitRow() override {
    if (direct_) {
      sink_.commit(outRowBytes_);
      return true;
    }
    uint8_t* out = sink_.reserve(outRowBytes_);
    if (!out) {
      error_ = std::string("cannot write: ") + strerror(errno);
      return false;
    }
    table_.expand(staging_.data(), layout_.width, out);
    sink_.commit(outRowBytes_);
    return true;
  }

  bool finish() override {
    if (!sink_.flush()) {
      error_ = std::string("cannot write: ") + strerror(errno);
      return false;
    }
    return true;
  }

 private:
  PnmVariant format_;
  RowLayout layout_;
  FdSink sink_;
  size_t outRowBytes_ = 0;
  bool direct_ = false;
  Buffer staging_;
  SampleTable table_;
};

bool sniffPnm(const uint8_t* head, size_t size) {
  return size >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7';
}

RowWriter* createPnmWriter(const Format& format, const RowLayout& layout, int fd, std::string* error) {
  const OutKind k = layout.kind;
  const char* refusal = nullptr;
  if (format.variant == kPbm && k != OutKind::Bilevel)
    refusal = "the image is not black and white; PBM would lose colors (use .pgm, .ppm or .png)";
  else if (format.variant == kPgm && k != OutKind::Gray && k != OutKind::Bilevel)
    refusal = "the image has colors; PGM would lose them (use .ppm or .png)";
  else if (format.variant == kPpm && k == OutKind::RGBA)
    refusal = "the image has alpha; PPM would lose it (use .pam or .png)";
  if (refusal) {
    *error = refusal;
    return nullptr;
  }
  PnmWriter* w = new PnmWriter(PnmVariant(format.variant), layout, fd);
  if (!w->init()) {
    *error = std::string("cannot write: ") + strerror(errno);
    delete w;
    return nullptr;
  }
  return w;
}

// One reader (any of P1 to P7) goes with the first; the others only write.
const Format kPbm_ = {"pbm", "pbm", &sniffPnm, &decodePnm, &createPnmWriter, kPbm, &judgePnm};
const Format kPgm_ = {"pgm", "pgm", nullptr, nullptr, &createPnmWriter, kPgm, nullptr};
const Format kPpm_ = {"ppm", "ppm pnm", nullptr, nullptr, &createPnmWriter, kPpm, nullptr};
const Format kPam_ = {"pam", "pam", nullptr, nullptr, &createPnmWriter, kPam, nullptr};
const FormatRegistration registrations[] = {FormatRegistration(&kPbm_), FormatRegistration(&kPgm_),
                                            FormatRegistration(&kPpm_), FormatRegistration(&kPam_)};

}  // namespace

}  // namespace rasconv
