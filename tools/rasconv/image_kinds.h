// Image formats by name and by content, rasconv's own and others': an output
// is never written into a file named for another format, nor over a file
// that holds another format, unless --force says so. The table is the one
// listed in docs/rasconv.md ("Outputs of another format").
#ifndef RASCONV_IMAGE_KINDS_H
#define RASCONV_IMAGE_KINDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace rasconv {

struct ImageKind {
  const char* name;        // "GIF": how messages name it
  const char* extensions;  // space-separated, lower case ("jpg jpeg jpe jfif")
};

// Whether word is one of the space-separated words of list.
bool inWordList(const char* list, const std::string& word);

// The kind a file name's extension names (case ignored); null for none.
const ImageKind* imageKindByName(const std::string& path);
// The kind an extension or a --format name stands for ("ppm": PNM); null for none.
const ImageKind* imageKindByExtension(const std::string& extension);
// The kind a file's bytes are, from its first bytes (head) and its last
// (tail, for formats marked at the end); null when no signature matches.
const ImageKind* imageKindOfBytes(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize);
// The same for an open regular file.
const ImageKind* imageKindOfFile(int fd);

// The kinds rasconv writes.
const ImageKind* sunRasterKind();

}  // namespace rasconv

#endif  // RASCONV_IMAGE_KINDS_H
