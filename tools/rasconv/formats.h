// The image formats rasconv reads and writes besides Sun Raster. Each format
// lives in its own file under formats/ and registers one Format record (or
// several, as PNM does for PBM, PGM, PPM and PAM); this file picks a reader
// by a file's first bytes and a writer by name or extension.
#ifndef RASCONV_FORMATS_H
#define RASCONV_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host.h"
#include "image.h"
#include "image_limits.h"

namespace rasconv {

// What a file's first bytes say of its image, for the checks made before
// the rest is read.
struct ImageShape {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t minBytes = 0;  // the least a file that holds the whole image can be
  uint64_t maxBytes = 0;  // the most of a stream the image can need (0: no bound known)
  const char* what = nullptr;  // the kind messages name ("PNG", "PPM"); null: the format's name
};
enum class Judged { Ok, NeedMore, Bad };

struct Format {
  const char* name;        // "png", "ppm": what --format takes
  const char* extensions;  // file-name extensions, space-separated ("ppm pnm")
  // Reading (both null when the format is written only). sniff judges the
  // first bytes of a file; read decodes the whole file into 8-bit samples.
  bool (*sniff)(const uint8_t* head, size_t size);
  bool (*read)(Buffer&& file, Image* image, std::string* error);
  // Writing (null when the format is read only). The writer streams rows to
  // fd; it is null, with a message, when the layout cannot go to the format
  // without loss.
  RowWriter* (*createWriter)(const Format& format, const RowLayout& layout, int fd, std::string* error);
  // Which member of a family this is (PNM: the output kind), for the writer.
  int variant;
  // Judges the first size bytes of a file (complete: they are all of it)
  // before the rest is read: the image's shape, NeedMore when the header
  // goes on past them, Bad with a message. Null: the whole file is read
  // before the reader judges it.
  Judged (*judge)(const uint8_t* head, size_t size, bool complete, ImageShape* shape, std::string* error);
};

// Adds a format to the table; formats/*.cpp call it through a static
// FormatRegistration, so that a format is added by adding one file.
void registerFormat(const Format* format);
struct FormatRegistration {
  explicit FormatRegistration(const Format* format) { registerFormat(format); }
};

// Every registered format, in registration order.
const std::vector<const Format*>& allFormats();

// A writable format by its --format name or an extension; null when unknown.
const Format* formatByName(const std::string& name);
// A writable format by a file name's extension; null when unknown.
const Format* formatFromFileName(const std::string& path);
// The extension written for a format ("png", "ppm").
const char* formatExtension(const Format* format);
// The PNM format that holds an image of this kind as it is (PBM, PGM, PPM or PAM).
const Format* pnmFormatFor(OutKind kind);

// Reads an image in any registered format, recognised by its first bytes.
bool decodeImage(Buffer&& file, Image* image, std::string* error);

class Input;
// Reads the input's image: judged from its first bytes, a stream read no
// further than the image can need, a file mapped or read whole.
bool readImage(Input& input, Image* image, std::string* error);

// A writer of format for rows of layout, streaming to fd.
RowWriter* createWriter(const Format* format, const RowLayout& layout, int fd, std::string* error);

// The writers of a decode's rows (host.h): format, or the PNM format that
// holds the image as it is (PBM, PGM, PPM or PAM) when pnmByKind, streaming
// to fd with the write options.
class FormatWriters : public RowWriterMaker {
 public:
  FormatWriters(const Format* format, bool pnmByKind, int fd, const WriteOptions& options)
      : format_(format), pnmByKind_(pnmByKind), fd_(fd), options_(options) {}
  RowWriter* make(const RowLayout& layout, std::string* error) override;

 private:
  const Format* format_;
  bool pnmByKind_;
  int fd_;
  WriteOptions options_;
};

// Writes a whole image (the sample maker and tests use it).
bool writeImageFile(const std::string& path, const Format* format, const RowLayout& layout,
                    const std::vector<const uint8_t*>& rows, std::string* error);

}  // namespace rasconv

#endif  // RASCONV_FORMATS_H
