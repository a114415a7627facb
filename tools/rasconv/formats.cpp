// Picks a format's reader by a file's first bytes and its writer by name or
// extension (see formats.h).
#include "formats.h"

#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "image_kinds.h"
#include "input.h"

namespace rasconv {

namespace {

// Built on the first call, so a FormatRegistration in another file can add its format during
// static initialization, whose order across files is not fixed.
std::vector<const Format*>& table() {
  static std::vector<const Format*> formats;
  return formats;
}

}  // namespace

void registerFormat(const Format* format) { table().push_back(format); }

const std::vector<const Format*>& allFormats() { return table(); }

// The name is lowercased before comparing, so "PNG" finds "png"; table names must therefore be
// lower case. When two writable formats claim one extension, the first registered wins.
const Format* formatByName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  for (const Format* f : table())
    if (f->createWriter && (lower == f->name || inWordList(f->extensions, lower))) return f;
  return nullptr;
}

const Format* formatFromFileName(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return nullptr;
  return formatByName(path.substr(dot + 1));
}

const char* formatExtension(const Format* format) { return format->name; }

// Indexed and RGB both fall to the default, since a PPM holds palette images as full color.
const Format* pnmFormatFor(OutKind kind) {
  switch (kind) {
    case OutKind::Bilevel: return formatByName("pbm");
    case OutKind::Gray: return formatByName("pgm");
    case OutKind::RGBA: return formatByName("pam");
    default: return formatByName("ppm");
  }
}

// ---------------------------------------------------------------- reading

namespace {

// Formats are tried in registration order, and one without a reader is passed over even if its
// sniff would match.
const Format* sniffFormat(const uint8_t* head, size_t size) {
  for (const Format* f : table())
    if (f->sniff && f->read && f->sniff(head, size)) return f;
  return nullptr;
}

// Returns false in every case, so a caller can set the message and fail in one statement.
bool notAnImage(const uint8_t* head, size_t size, std::string* error) {
  if (size >= 4 && head[0] == 0x59 && head[1] == 0xA6 && head[2] == 0x6A && head[3] == 0x95)
    *error = "this is a Sun Raster file; encode takes PNG, PNM, JPEG or TIFF (use decode)";
  else
    *error = "not a PNG, PNM, JPEG or TIFF file";
  return false;
}

// The bound of a stream whose format gives none: what the largest image
// within the pixel limit could take at 16 bits in four channels.
uint64_t unboundedStreamLimit() {
  // Eight bytes a pixel plus 16 MiB for everything else: a limit of 1,000,000 pixels allows
  // 24,777,216 bytes. A pixel limit of 0 means no bound.
  return maxPixels() ? maxPixels() * 8 + (uint64_t(16) << 20) : UINT64_MAX;
}

}  // namespace

bool decodeImage(Buffer&& file, Image* image, std::string* error) {
  const Format* f = sniffFormat(file.data(), file.size());
  if (!f) return notAnImage(file.data(), file.size(), error);
  return f->read(std::move(file), image, error);
}

// Grows the head until the format's judge is satisfied, checks the claimed size against the
// limits, and only then reads the rest and decodes it.
bool readImage(Input& input, Image* image, std::string* error) {
  constexpr size_t kHead = 64 << 10;
  constexpr size_t kMaxHead = 1 << 20;
  Buffer buf;
  size_t want = kHead;
  size_t have = 0;
  const Format* format = nullptr;
  ImageShape shape;
  bool complete = false;
  while (true) {
    if (!buf.resize(want)) {
      *error = "out of memory";
      return false;
    }
    // A regular file's head is read again from its start each round, while a stream's bytes come
    // only once, so new ones go after the `have` already held.
    uint8_t* at = buf.data() + (input.regular() ? 0 : have);
    const size_t asked = input.regular() ? want : want - have;
    const size_t got = input.readHead(at, asked, error);
    if (got == size_t(-1)) return false;
    have = input.regular() ? got : have + got;
    // Fewer bytes than asked for means the input has ended, and the judge may no longer ask for
    // more.
    complete = got < asked;
    if (!format) format = sniffFormat(buf.data(), have);
    if (!format) return notAnImage(buf.data(), have, error);
    if (!format->judge) break;
    const Judged j = format->judge(buf.data(), have, complete, &shape, error);
    if (j == Judged::Bad) return false;
    if (j == Judged::Ok) break;
    // The head doubles from 64 KiB through 128, 256 and 512 KiB to 1 MiB; a header still
    // unfinished there is refused.
    if (complete || want >= kMaxHead) {
      *error = std::string(shape.what ? shape.what : format->name) + ": the header is longer than " + std::to_string(kMaxHead) + " bytes";
      return false;
    }
    want *= 2;
  }
  // The size passed is -1 for a stream that has not ended, as its length is unknown.
  if (format->judge &&
      !checkImageFits(shape.what ? shape.what : format->name, shape.width, shape.height, shape.minBytes,
                      input.regular() ? input.size() : (complete ? int64_t(have) : -1), error))
    return false;
  if (input.regular()) {
    if (!input.readFile(&buf, error)) return false;
  } else if (!complete) {
    // A little past the image, to see whether another follows it.
    const uint64_t limit = shape.maxBytes ? shape.maxBytes + 4096 : unboundedStreamLimit();
    // Cuts the buffer to the bytes received, so that the stream continues right after them.
    buf.resize(have);
    if (!input.readStream(&buf, have, limit, error)) return false;
  } else {
    buf.resize(have);
  }
  return format->read(std::move(buf), image, error);
}

// format must not be null. It is also passed to its own function, so one function can serve
// several variants.
RowWriter* createWriter(const Format* format, const RowLayout& layout, int fd, std::string* error) {
  return format->createWriter(*format, layout, fd, error);
}

// An existing file is emptied on opening, before the writer can refuse the layout. Each pointer in
// rows must give layoutRowBytes(layout) readable bytes.
bool writeImageFile(const std::string& path, const Format* format, const RowLayout& layout,
                    const std::vector<const uint8_t*>& rows, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  RowWriter* w = createWriter(format, layout, fd, error);
  bool ok = w != nullptr;
  const size_t rowBytes = layoutRowBytes(layout);
  for (size_t r = 0; ok && r < rows.size(); ++r) {
    uint8_t* space = w->rowSpace();
    ok = space != nullptr;
    if (ok) {
      memcpy(space, rows[r], rowBytes);
      ok = w->commitRow();
    }
  }
  if (ok) ok = w->finish();
  // With no writer, createWriter has already set the message; otherwise it is copied before the
  // writer is deleted.
  if (!ok && w) *error = w->error();
  delete w;
  // The descriptor is closed even after a failure, but a close error is reported only if nothing
  // failed earlier, which keeps the first message.
  if (close(fd) != 0 && ok) {
    *error = strerror(errno);
    ok = false;
  }
  return ok;
}

// The copy lets the stored write options replace those in the caller's const layout.
RowWriter* FormatWriters::make(const RowLayout& layout, std::string* error) {
  RowLayout l = layout;
  l.options = options_;
  return createWriter(pnmByKind_ ? pnmFormatFor(l.kind) : format_, l, fd_, error);
}

}  // namespace rasconv
