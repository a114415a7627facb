// The decoding side of the kfrasu extension, without Python: what a load
// makes (from a file's header and map), and the load into a Pillow image's
// own rows or into packed rows. The extension calls it with the GIL
// released; kfrasu_rows_fuzzer drives it on its own.
#ifndef KFRASU_PILLOW_ROWS_H
#define KFRASU_PILLOW_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "host.h"
#include "image.h"

namespace kfrasu {

// The kinds of image.h, numbered for Python.
inline int kindNumber(rasconv::OutKind kind) { return static_cast<int>(kind); }

// Bytes a pixel takes in a Pillow image of the kind: 1 (modes 1, L, P) or 4 (RGB, RGBA).
inline size_t pillowPixelBytes(rasconv::OutKind kind) {
  return kind == rasconv::OutKind::RGB || kind == rasconv::OutKind::RGBA ? 4 : 1;
}

struct Described {
  rasconv::RasInfo info;      // what fltInfo says
  bool probed = false;        // false: over the pixel limit, layout not asked for
  rasconv::RowLayout layout;  // what a load makes: kind, size, palette (Indexed)
};

// What a load of the file makes, from its header and map: the module reads
// the map and hands over a first row (of zeros past the end of what the file
// holds), and the layout of that row is the image's. An image of more than
// maxPixels (0: no limit) is described by fltInfo alone: a load allocates
// for the whole image it claims, and such a file is refused by its size.
// False, with the module's status and message, for a file it refuses.
bool describeFile(rasconv::RasSource& file, bool alpha, uint64_t maxPixels, Described* out, std::string* error);

// Loads the file into rows, a table of height row pointers of a Pillow image
// of the described kind and size (each row width * pillowPixelBytes(kind)
// bytes), or, rows null, into packed in the layout's own form (image.h). A
// file whose description is no longer width, height and kind is refused.
bool decodeFile(rasconv::RasSource& file, bool alpha, bool partial, uint8_t** rows, int32_t width, int32_t height,
                int kind, std::string* packed, rasconv::DecodeSummary* summary, std::string* error);

}  // namespace kfrasu

#endif  // KFRASU_PILLOW_ROWS_H
