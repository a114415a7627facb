// Picks a format's reader by a file's first bytes and its writer by name or
// extension (see formats.h).
#include "formats.h"

#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace rasconv {

namespace {

std::vector<const Format*>& table() {
  static std::vector<const Format*> formats;
  return formats;
}

// Whether word is one of the space-separated words of list.
bool inList(const char* list, const std::string& word) {
  const size_t n = word.size();
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ' ');
    const size_t len = end ? size_t(end - p) : strlen(p);
    if (len == n && memcmp(p, word.data(), n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

void registerFormat(const Format* format) { table().push_back(format); }

const std::vector<const Format*>& allFormats() { return table(); }

const Format* formatByName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  for (const Format* f : table())
    if (f->createWriter && (lower == f->name || inList(f->extensions, lower))) return f;
  return nullptr;
}

const Format* formatFromFileName(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return nullptr;
  return formatByName(path.substr(dot + 1));
}

const char* formatExtension(const Format* format) { return format->name; }

const Format* pnmFormatFor(OutKind kind) {
  switch (kind) {
    case OutKind::Bilevel: return formatByName("pbm");
    case OutKind::Gray: return formatByName("pgm");
    case OutKind::RGBA: return formatByName("pam");
    default: return formatByName("ppm");
  }
}

bool decodeImage(Buffer&& file, Image* image, std::string* error) {
  for (const Format* f : table())
    if (f->sniff && f->read && f->sniff(file.data(), file.size())) return f->read(std::move(file), image, error);
  if (file.size() >= 4 && file.data()[0] == 0x59 && file.data()[1] == 0xA6)
    *error = "this is a Sun Raster file; encode takes PNG or PNM (use decode)";
  else
    *error = "not a PNG or PNM file";
  return false;
}

RowWriter* createWriter(const Format* format, const RowLayout& layout, int fd, std::string* error) {
  return format->createWriter(*format, layout, fd, error);
}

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
  if (!ok && w) *error = w->error();
  delete w;
  if (close(fd) != 0 && ok) {
    *error = strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace rasconv
