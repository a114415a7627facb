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

struct PnmScanner {
  const uint8_t* p;
  const uint8_t* end;
  void skipSpaceAndComments() {
    while (p < end) {
      if (*p == '#') {
        while (p < end && *p != '\n' && *p != '\r') ++p;
      } else if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        ++p;
      } else {
        break;
      }
    }
  }
  bool number(uint32_t* value) {
    skipSpaceAndComments();
    if (p >= end || *p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p - '0');
      if (v > 0xFFFFFFFFu) return false;
      ++p;
    }
    *value = uint32_t(v);
    return true;
  }
  std::string word() {
    skipSpaceAndComments();
    std::string w;
    while (p < end && !(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) w += char(*p++);
    return w;
  }
  void restOfLine() {
    while (p < end && *p != '\n') ++p;
    if (p < end) ++p;
  }
};

bool decodePnm(Buffer&& file, Image* image, std::string* error) {
  const uint8_t* begin = file.data();
  PnmScanner s{begin + 2, begin + file.size()};
  const char kind = char(begin[1]);
  uint32_t width = 0, height = 0, maxval = 1, depth = 1;
  std::string tuple;
  if (kind == '7') {
    bool sawEnd = false;
    while (s.p < s.end) {
      std::string key = s.word();
      if (key.empty()) break;
      if (key == "ENDHDR") {
        s.restOfLine();
        sawEnd = true;
        break;
      }
      if (key == "TUPLTYPE") {
        tuple = s.word();
        continue;
      }
      uint32_t v;
      if (!s.number(&v)) break;
      if (key == "WIDTH") width = v;
      else if (key == "HEIGHT") height = v;
      else if (key == "DEPTH") depth = v;
      else if (key == "MAXVAL") maxval = v;
    }
    if (!sawEnd) {
      *error = "PAM: bad header";
      return false;
    }
    if (depth < 1 || depth > 4) {
      *error = "PAM: depth " + std::to_string(depth) + " is not 1 to 4";
      return false;
    }
  } else {
    if (!s.number(&width) || !s.number(&height)) {
      *error = "PNM: bad header";
      return false;
    }
    if (kind != '1' && kind != '4' && !s.number(&maxval)) {
      *error = "PNM: bad header";
      return false;
    }
    depth = (kind == '3' || kind == '6') ? 3 : 1;
    if (kind >= '4') {
      // Exactly one whitespace byte ends the header of a binary file.
      if (s.p >= s.end) {
        *error = "PNM: truncated";
        return false;
      }
      ++s.p;
    }
  }
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    *error = "PNM: size " + std::to_string(width) + "x" + std::to_string(height) + " is not 1 to 65535";
    return false;
  }
  if (maxval < 1 || maxval > 65535) {
    *error = "PNM: maxval " + std::to_string(maxval) + " is not 1 to 65535";
    return false;
  }
  const bool grayAlpha = depth == 2;
  const int channels = grayAlpha ? 4 : int(depth);
  const size_t samples = size_t(width) * height * depth;
  const size_t dataOffset = size_t(s.p - begin);
  const size_t available = file.size() - dataOffset;
  image->width = int32_t(width);
  image->height = int32_t(height);
  image->channels = channels;

  if (kind == '4') {
    const size_t rowBytes = (width + 7) / 8;
    if (available < rowBytes * height) {
      *error = "PNM: truncated";
      return false;
    }
    // The rows are 1-bit indices as they stand: 0 white, 1 black.
    image->indexBits = 1;
    image->indexStride = rowBytes;
    image->palette = {RGBEntry{255, 255, 255}, RGBEntry{0, 0, 0}};
    image->storage = std::move(file);
    image->indexRows = image->storage.data() + dataOffset;
    return true;
  }
  const bool binary = kind >= '4';
  const bool bitmapTuple = kind == '1' || (kind == '7' && tuple.rfind("BLACKANDWHITE", 0) == 0);
  if (binary && maxval == 255 && !grayAlpha) {
    if (available < samples) {
      *error = "PNM: truncated";
      return false;
    }
    image->storage = std::move(file);
    image->pixels = image->storage.data() + dataOffset;
    return true;
  }
  // Everything else: read samples one by one and scale them to 0..255.
  Buffer out;
  if (!out.resize(size_t(width) * height * channels)) {
    *error = "out of memory";
    return false;
  }
  uint8_t lut[256];
  for (uint32_t v = 0; v < 256; ++v) lut[v] = uint8_t(std::min<uint32_t>(255, (v * 255 + maxval / 2) / maxval));
  const bool wide = maxval > 255;
  uint8_t* o = out.data();
  if (binary) {
    const size_t need = samples * (wide ? 2 : 1);
    if (available < need) {
      *error = "PNM: truncated";
      return false;
    }
  }
  const uint8_t* p = s.p;
  for (size_t i = 0; i < samples; ++i) {
    uint32_t v;
    if (binary) {
      v = wide ? (uint32_t(p[0]) << 8 | p[1]) : p[0];
      p += wide ? 2 : 1;
    } else if (kind == '1') {
      s.skipSpaceAndComments();
      if (s.p >= s.end || (*s.p != '0' && *s.p != '1')) {
        *error = "PNM: truncated or bad sample";
        return false;
      }
      v = *s.p++ == '1' ? 0 : 1;  // 1 is black
    } else if (!s.number(&v)) {
      *error = "PNM: truncated or bad sample";
      return false;
    }
    if (v > maxval) v = maxval;
    uint8_t b = (wide || maxval < 255) ? uint8_t((uint64_t(v) * 255 + maxval / 2) / maxval) : uint8_t(v);
    if (!wide && maxval < 255) b = lut[v];
    if (bitmapTuple) b = v ? 255 : 0;
    if (grayAlpha) {
      if (i % 2 == 0) {
        o[0] = o[1] = o[2] = b;
      } else {
        o[3] = b;
        o += 4;
      }
    } else {
      *o++ = b;
    }
  }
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
    if (!p) error_ = strerror(errno);
    return p;
  }

  bool commitRow() override {
    if (direct_) {
      sink_.commit(outRowBytes_);
      return true;
    }
    uint8_t* out = sink_.reserve(outRowBytes_);
    if (!out) {
      error_ = strerror(errno);
      return false;
    }
    table_.expand(staging_.data(), layout_.width, out);
    sink_.commit(outRowBytes_);
    return true;
  }

  bool finish() override {
    if (!sink_.flush()) {
      error_ = strerror(errno);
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
    *error = strerror(errno);
    delete w;
    return nullptr;
  }
  return w;
}

// One reader (any of P1 to P7) goes with the first; the others only write.
const Format kPbm_ = {"pbm", "pbm", &sniffPnm, &decodePnm, &createPnmWriter, kPbm};
const Format kPgm_ = {"pgm", "pgm", nullptr, nullptr, &createPnmWriter, kPgm};
const Format kPpm_ = {"ppm", "ppm pnm", nullptr, nullptr, &createPnmWriter, kPpm};
const Format kPam_ = {"pam", "pam", nullptr, nullptr, &createPnmWriter, kPam};
const FormatRegistration registrations[] = {FormatRegistration(&kPbm_), FormatRegistration(&kPgm_),
                                            FormatRegistration(&kPpm_), FormatRegistration(&kPam_)};

}  // namespace

}  // namespace rasconv
