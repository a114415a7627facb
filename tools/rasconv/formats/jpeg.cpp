// JPEG through libjpeg-turbo: the reader (gray or color JPEG to 8-bit gray
// or RGB) and the row writer (gray or RGB at --quality). libjpeg-turbo does
// all the coding and the color conversion; this file only feeds it. Errors
// leave libjpeg through error_exit, which jumps back here.
#include <errno.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>

#include "formats.h"
#include "output.h"
#include "pixels.h"

namespace rasconv {

namespace {

// A JPEG with more scans than this is refused: progressive files of
// thousands of tiny scans cost minutes of work for a few pixels, and no
// encoder writes more than a few dozen.
constexpr int kMaxScans = 1000;
// libjpeg-turbo's own bound on the memory of one decoder or encoder, raised
// for a Huffman-coded file to what its image needs (decodingMemory).
constexpr long kMaxLibraryMemory = 1L << 30;

struct ErrorJump {
  jpeg_error_mgr manager;  // first, so that the library's pointer is ours
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
  ErrorJump* e = reinterpret_cast<ErrorJump*>(info->err);
  (*info->err->format_message)(info, e->message);
  longjmp(e->jump, 1);
}

// Warnings (a corrupt stream libjpeg can go on with) are errors here: a
// damaged JPEG is refused, as pngtopnm refuses a damaged PNG, rather than
// converted with gray blocks.
void onMessage(j_common_ptr info, int level) {
  if (level < 0) onError(info);
}

void setUpErrors(jpeg_common_struct* info, ErrorJump* e) {
  info->err = jpeg_std_error(&e->manager);
  e->manager.error_exit = &onError;
  e->manager.emit_message = &onMessage;
  e->message[0] = '\0';
}

struct ScanLimit {
  jpeg_progress_mgr progress;  // first, for the same reason
  ErrorJump* errors;
};

void onProgress(j_common_ptr info) {
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->is_decompressor && d->input_scan_number > kMaxScans) {
    ErrorJump* e = reinterpret_cast<ScanLimit*>(info->progress)->errors;
    snprintf(e->message, sizeof e->message, "more than %d scans", kMaxScans);
    longjmp(e->jump, 1);
  }
}

// Every scan codes every block of its components, and the first coefficient
// of each block takes a Huffman code of at least one bit: a Huffman-coded
// file holds at least one bit per block of its smallest component. (An
// arithmetic-coded file can code a block in less; it has no such bound.)
uint64_t leastJpegBytes(const jpeg_decompress_struct& d) {
  if (d.arith_code || d.num_components < 1) return 0;
  uint64_t least = UINT64_MAX;
  for (int c = 0; c < d.num_components; ++c)
    least = std::min(least, uint64_t(d.comp_info[c].width_in_blocks) * d.comp_info[c].height_in_blocks / 8);
  return least;
}

// What libjpeg-turbo holds for the image: a progressive file's coefficients,
// every block of every component (rounded up to whole sampling groups, 64
// coefficients of 2 bytes), kept whole while its scans are read.
uint64_t coefficientBytes(const jpeg_decompress_struct& d) {
  if (!d.progressive_mode) return 0;
  uint64_t bytes = 0;
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& k = d.comp_info[c];
    const uint64_t across = (uint64_t(k.width_in_blocks) + k.h_samp_factor - 1) / k.h_samp_factor * k.h_samp_factor;
    const uint64_t down = (uint64_t(k.height_in_blocks) + k.v_samp_factor - 1) / k.v_samp_factor * k.v_samp_factor;
    bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
  }
  return bytes;
}

bool sniffJpeg(const uint8_t* head, size_t size) {
  return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// The frame header gives the image's size; a stream is read no further for it.
Judged judgeJpeg(const uint8_t* head, size_t size, bool complete, ImageShape* shape, std::string* error) {
  shape->what = "JPEG";
  jpeg_decompress_struct d;
  ErrorJump errors;
  memset(&d, 0, sizeof d);
  setUpErrors(reinterpret_cast<jpeg_common_struct*>(&d), &errors);
  if (setjmp(errors.jump)) {
    const bool ranOut = d.err->msg_code == JWRN_JPEG_EOF;
    jpeg_destroy_decompress(&d);
    if (ranOut && !complete) return Judged::NeedMore;
    *error = std::string("JPEG: ") + errors.message;
    return Judged::Bad;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, head, static_cast<unsigned long>(size));
  jpeg_read_header(&d, TRUE);
  shape->width = d.image_width;
  shape->height = d.image_height;
  shape->minBytes = leastJpegBytes(d);
  jpeg_destroy_decompress(&d);
  return Judged::Ok;
}

bool decodeJpeg(Buffer&& file, Image* image, std::string* error) {
  jpeg_decompress_struct d;
  ErrorJump errors;
  ScanLimit limit;
  memset(&d, 0, sizeof d);
  setUpErrors(reinterpret_cast<jpeg_common_struct*>(&d), &errors);
  if (setjmp(errors.jump)) {
    if (d.err->msg_code == JERR_NO_BACKING_STORE)
      *error = "JPEG: the image needs more than the " + std::to_string(d.mem->max_memory_to_use >> 20) +
               " MiB libjpeg-turbo may use here (an arithmetic-coded progressive file is held whole while its scans "
               "are read); re-encode it with Huffman coding (jpegtran) to read it";
    else
      *error = std::string("JPEG: ") + errors.message;
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  d.mem->max_memory_to_use = kMaxLibraryMemory;
  limit.progress.progress_monitor = &onProgress;
  limit.errors = &errors;
  d.progress = &limit.progress;
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  int channels;
  switch (d.jpeg_color_space) {
    case JCS_GRAYSCALE:
      d.out_color_space = JCS_GRAYSCALE;
      channels = 1;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      d.out_color_space = JCS_RGB;
      channels = 3;
      break;
    default:
      *error = "JPEG: CMYK and YCCK images are not read (convert them to RGB first)";
      jpeg_destroy_decompress(&d);
      return false;
  }
  // A Huffman-coded file must be big enough for its blocks; the pixel limit bounds the rest.
  if (!checkImageFits("JPEG", d.image_width, d.image_height, leastJpegBytes(d), int64_t(file.size()), error)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  // A Huffman-coded progressive file may have what its coefficients need
  // (1.5 GiB for 16384 x 16384 in full color): its size holds it to what a
  // file of that many blocks can be; an arithmetic-coded one keeps the bound.
  const uint64_t coefficients = coefficientBytes(d);
  if (!d.arith_code && coefficients + (64u << 20) > uint64_t(kMaxLibraryMemory))
    d.mem->max_memory_to_use = long(coefficients + (64u << 20));
  jpeg_start_decompress(&d);
  const size_t stride = size_t(d.output_width) * size_t(channels);
  if (!image->storage.resize(stride * d.output_height)) {
    *error = "out of memory";
    jpeg_destroy_decompress(&d);
    return false;
  }
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = image->storage.data() + size_t(d.output_scanline) * stride;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  image->width = int32_t(d.output_width);
  image->height = int32_t(d.output_height);
  image->channels = channels;
  image->pixels = image->storage.data();
  jpeg_destroy_decompress(&d);
  return true;
}

// Streams rows to the descriptor through an 256 KiB buffer (FdSink).
struct SinkDestination {
  jpeg_destination_mgr manager;  // first
  FdSink* sink;
  int writeError;  // errno of the write that failed, or 0
  uint8_t buffer[64 << 10];
};

void initDestination(j_compress_ptr c) {
  SinkDestination* s = reinterpret_cast<SinkDestination*>(c->dest);
  s->manager.next_output_byte = s->buffer;
  s->manager.free_in_buffer = sizeof s->buffer;
}

boolean emptyBuffer(j_compress_ptr c) {
  SinkDestination* s = reinterpret_cast<SinkDestination*>(c->dest);
  if (!s->sink->put(s->buffer, sizeof s->buffer)) {
    s->writeError = errno ? errno : EIO;
    ERREXIT(c, JERR_FILE_WRITE);
  }
  s->manager.next_output_byte = s->buffer;
  s->manager.free_in_buffer = sizeof s->buffer;
  return TRUE;
}

void termDestination(j_compress_ptr c) {
  SinkDestination* s = reinterpret_cast<SinkDestination*>(c->dest);
  const size_t used = sizeof s->buffer - s->manager.free_in_buffer;
  if (!s->sink->put(s->buffer, used) || !s->sink->flush()) {
    s->writeError = errno ? errno : EIO;
    ERREXIT(c, JERR_FILE_WRITE);
  }
}

class JpegWriter : public RowWriter {
 public:
  JpegWriter(const RowLayout& layout, int fd) : layout_(layout), sink_(fd) { memset(&c_, 0, sizeof c_); }
  ~JpegWriter() override {
    if (created_) jpeg_destroy_compress(&c_);
  }

  bool init() {
    const int32_t w = layout_.width;
    gray_ = layout_.kind == OutKind::Bilevel || layout_.kind == OutKind::Gray;
    outRowBytes_ = size_t(w) * (gray_ ? 1 : 3);
    if (!sink_.init(outRowBytes_) || !staging_.resize(layoutRowBytes(layout_) + 8) ||
        !converted_.resize(outRowBytes_ + 8) || !indices_.resize(size_t(w) + 8)) {
      error_ = "out of memory";
      return false;
    }
    dest_.sink = &sink_;
    dest_.writeError = 0;
    dest_.manager.init_destination = &initDestination;
    dest_.manager.empty_output_buffer = &emptyBuffer;
    dest_.manager.term_destination = &termDestination;
    setUpErrors(reinterpret_cast<jpeg_common_struct*>(&c_), &errors_);
    if (setjmp(errors_.jump)) return failed();
    jpeg_create_compress(&c_);
    created_ = true;
    c_.mem->max_memory_to_use = kMaxLibraryMemory;
    c_.dest = &dest_.manager;
    c_.image_width = JDIMENSION(w);
    c_.image_height = JDIMENSION(layout_.height);
    c_.input_components = gray_ ? 1 : 3;
    c_.in_color_space = gray_ ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c_);
    jpeg_set_quality(&c_, layout_.options.quality, TRUE);
    c_.optimize_coding = TRUE;
    jpeg_start_compress(&c_, TRUE);
    return true;
  }

  uint8_t* rowSpace() override { return staging_.data(); }

  bool commitRow() override {
    row_ = convertRow();
    if (setjmp(errors_.jump)) return failed();
    jpeg_write_scanlines(&c_, &row_, 1);
    return true;
  }

  bool finish() override {
    if (setjmp(errors_.jump)) return failed();
    jpeg_finish_compress(&c_);
    return true;
  }

 private:
  // The staged row as 8-bit gray or RGB.
  uint8_t* convertRow() {
    const uint8_t* in = staging_.data();
    uint8_t* out = converted_.data();
    const int32_t w = layout_.width;
    switch (layout_.kind) {
      case OutKind::Bilevel:
        for (int32_t x = 0; x < w; ++x) out[x] = ((in[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 255;
        break;
      case OutKind::Indexed: {
        uint8_t* idx = indices_.data();
        unpackIndices(in, layout_.indexBits, w, idx);
        for (int32_t x = 0; x < w; ++x) {
          const RGBEntry& e = layout_.palette[idx[x]];
          out[3 * x] = e.r;
          out[3 * x + 1] = e.g;
          out[3 * x + 2] = e.b;
        }
        break;
      }
      default:  // Gray, RGB: as they are
        out = staging_.data();
        break;
    }
    return out;
  }

  bool failed() {
    if (dest_.writeError) error_ = std::string("cannot write: ") + strerror(dest_.writeError);
    else error_ = errors_.message[0] ? std::string("JPEG: ") + errors_.message : "JPEG: cannot write";
    return false;
  }

  RowLayout layout_;
  FdSink sink_;
  jpeg_compress_struct c_;
  ErrorJump errors_;
  SinkDestination dest_;
  bool created_ = false;
  bool gray_ = false;
  size_t outRowBytes_ = 0;
  JSAMPROW row_ = nullptr;
  Buffer staging_;
  Buffer converted_;
  Buffer indices_;
};

RowWriter* createJpegWriter(const Format&, const RowLayout& layout, int fd, std::string* error) {
  if (layout.kind == OutKind::RGBA) {
    *error = "the image has alpha, which JPEG cannot hold (use .png or .tif, or leave out --alpha)";
    return nullptr;
  }
  JpegWriter* w = new JpegWriter(layout, fd);
  if (!w->init()) {
    *error = w->error().empty() ? "cannot start the JPEG" : w->error();
    delete w;
    return nullptr;
  }
  return w;
}

const Format kJpeg = {"jpg", "jpg jpeg jpe", &sniffJpeg, &decodeJpeg, &createJpegWriter, 0, &judgeJpeg};
const FormatRegistration registration(&kJpeg);

}  // namespace

}  // namespace rasconv
