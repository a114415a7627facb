// Image formats by name and by content (see image_kinds.h).
#include "image_kinds.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rasconv {

namespace {

// The length is tested before memcmp, so a short head gives no match instead of a read past its
// end.
bool startsWith(const uint8_t* p, size_t n, const char* magic, size_t m, size_t at = 0) {
  return n >= at + m && memcmp(p + at, magic, m) == 0;
}
// sizeof counts zero bytes inside the literal, which strlen would stop at, and the 1 taken off is
// the terminator. The argument must therefore be a string literal, and the macro expects h and n
// in the calling function.
#define STARTS(magic) startsWith(h, n, magic, sizeof(magic) - 1)
#define AT(offset, magic) startsWith(h, n, magic, sizeof(magic) - 1, offset)

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. Callers
// check the length first.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

bool sunRaster(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("\x59\xA6\x6A\x95"); }
bool png(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("\x89PNG\r\n\x1A\n"); }
// P1 to P7 and a white-space byte, as every netpbm header begins.
bool pnm(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  return n >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7' && isspace(h[2]);
}
bool jpeg(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("\xFF\xD8\xFF"); }
// Classic and big TIFF, both byte orders.
bool tiff(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  return STARTS("II*\0") || STARTS("MM\0*") || STARTS("II+\0") || STARTS("MM\0+");
}
bool gif(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("GIF87a") || STARTS("GIF89a"); }
// "BM" alone is too common a start: the info header that follows must have one of its known sizes.
bool bmp(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  // 18 bytes are the 14-byte file header and the 4-byte size field that opens the info header;
  // le32 below reads up to the last of them.
  if (!STARTS("BM") || n < 18) return false;
  const uint32_t info = le32(h + 14);
  return info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124;
}
// RIFF also wraps sound and video, so the form type at offset 8 decides. The four bytes between
// are the chunk size and vary by file.
bool webp(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("RIFF") && AT(8, "WEBP"); }
// A TGA has no signature at its start: the footer of version 2, or a
// header whose every field has one of its few allowed values.
bool tga(const uint8_t* h, size_t n, const uint8_t* t, size_t tn) {
  // The footer ends the file, and its 18 bytes include the closing zero. It is tested before the
  // head, so it suffices whatever the header says.
  if (tn >= 18 && memcmp(t + tn - 18, "TRUEVISION-XFILE.\0", 18) == 0) return true;
  if (n < 18) return false;
  const uint8_t mapType = h[1], type = h[2], bits = h[16], descriptor = h[17];
  // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3, so 1 and 9 are the two that use a
  // color map.
  const bool mapped = type == 1 || type == 9;
  const bool knownType = mapped || type == 2 || type == 3 || type == 10 || type == 11;
  const uint8_t mapBits = h[7];
  // The map's entry size counts only for mapped types; the others must declare no map. A type 2
  // header with map type 0, 24 bits, a nonzero width and height and descriptor 0x20 passes.
  return knownType && mapType == (mapped ? 1 : 0) && (!mapped || mapBits == 15 || mapBits == 16 || mapBits == 24 ||
                                                      mapBits == 32) &&
         (bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32) && le16(h + 12) != 0 &&
         le16(h + 14) != 0 && (descriptor & 0xC0) == 0;
}
// Icons and cursors: a reserved 0, type 1 or 2, at least one image, an entry whose reserved byte is 0.
bool ico(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  // 22 bytes are the 6-byte directory header and one 16-byte entry; h[9] is the fourth byte of
  // that entry.
  return n >= 22 && h[0] == 0 && h[1] == 0 && (h[2] == 1 || h[2] == 2) && h[3] == 0 && le16(h + 4) != 0 && h[9] == 0;
}
bool xpm(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("/* XPM */") || STARTS("! XPM2"); }
// The JP2 signature box, or a bare codestream (SOC then SIZ).
bool jp2(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  return STARTS("\0\0\0\x0CjP  \r\n\x87\n") || STARTS("\xFF\x4F\xFF\x51");
}
// ISO media files: a "ftyp" box whose major brand says what the file holds.
bool ftypBrand(const uint8_t* h, size_t n, const char* const* brands) {
  // Bytes 0 to 3 hold the box size, so the type is sought at offset 4. Only the major brand at
  // offset 8 is compared, not the compatible brands after it.
  if (!AT(4, "ftyp") || n < 12) return false;
  for (const char* const* b = brands; *b; ++b)
    if (memcmp(h + 8, *b, 4) == 0) return true;
  return false;
}
bool heic(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  // The null ends the loop in ftypBrand. mif1 and msf1 are general brands, so a file with one of
  // them as its major brand is reported as HEIF whatever codec it uses.
  static const char* const brands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", nullptr};
  return ftypBrand(h, n, brands);
}
bool avif(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  static const char* const brands[] = {"avif", "avis", nullptr};
  return ftypBrand(h, n, brands);
}
bool exr(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("\x76\x2F\x31\x01"); }
// The version is a big-endian 16-bit number: 1 for PSD, 2 for the large-document PSB.
bool psd(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("8BPS\0\x01") || STARTS("8BPS\0\x02"); }
bool xcf(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("gimp xcf "); }
bool jxl(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  return STARTS("\xFF\x0A") || STARTS("\0\0\0\x0CJXL \r\n\x87\n");
}
bool qoi(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("qoif"); }
// PCX: the maker byte 10, a version of 0 to 5, run-length coding 1, 1 to 8 bits.
bool pcx(const uint8_t* h, size_t n, const uint8_t*, size_t) {
  return n >= 128 && h[0] == 0x0A && h[1] <= 5 && h[2] == 1 && (h[3] == 1 || h[3] == 2 || h[3] == 4 || h[3] == 8);
}
// Two magic bytes are weak evidence, so a full 512-byte header is required too. imageKindOfFile
// reads exactly that much; a smaller head buffer there would stop SGI files from being recognised.
bool sgi(const uint8_t* h, size_t n, const uint8_t*, size_t) { return n >= 512 && h[0] == 0x01 && h[1] == 0xDA && h[2] <= 1; }
// 0x7C is 124, the little-endian size of the header that follows the magic.
bool dds(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("DDS \x7C\0\0\0"); }
bool radiance(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("#?RADIANCE\n") || STARTS("#?RGBE\n"); }
bool fits(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("SIMPLE  =                    T"); }
bool farbfeld(const uint8_t* h, size_t n, const uint8_t*, size_t) { return STARTS("farbfeld"); }
// For kinds known by name alone, XBM and SVG: their entries still need a callable signature.
bool none(const uint8_t*, size_t, const uint8_t*, size_t) { return false; }

// Every signature takes head and tail, though only tga looks at the tail, so that the table can
// hold them all as one pointer type.
struct Entry {
  ImageKind kind;
  bool (*signature)(const uint8_t* head, size_t size, const uint8_t* tail, size_t tailSize);
};

// rasconv's own formats first, then every other, in the order of docs/rasconv.md.
const Entry kTable[] = {
    {{"Sun Raster", "ras rs sun rast im1 im8 im24 im32"}, &sunRaster},
    {{"PNG", "png apng"}, &png},
    {{"PNM", "pnm pbm pgm ppm pam pfm"}, &pnm},
    {{"JPEG", "jpg jpeg jpe jfif jfi"}, &jpeg},
    {{"TIFF", "tif tiff"}, &tiff},
    {{"GIF", "gif"}, &gif},
    {{"BMP", "bmp dib"}, &bmp},
    {{"WebP", "webp"}, &webp},
    {{"TGA", "tga icb vda vst"}, &tga},
    {{"ICO", "ico cur"}, &ico},
    {{"XPM", "xpm"}, &xpm},
    {{"XBM", "xbm"}, &none},
    {{"JPEG 2000", "jp2 j2k j2c jpc jpx jpf jph"}, &jp2},
    {{"HEIF", "heic heif heics heifs hif"}, &heic},
    {{"AVIF", "avif avifs"}, &avif},
    {{"OpenEXR", "exr"}, &exr},
    {{"PSD", "psd psb"}, &psd},
    {{"XCF", "xcf"}, &xcf},
    {{"JPEG XL", "jxl"}, &jxl},
    {{"QOI", "qoi"}, &qoi},
    {{"PCX", "pcx"}, &pcx},
    {{"SGI", "sgi"}, &sgi},
    {{"DDS", "dds"}, &dds},
    {{"Radiance HDR", "hdr"}, &radiance},
    {{"FITS", "fits fit fts"}, &fits},
    {{"farbfeld", "ff"}, &farbfeld},
    {{"SVG", "svg svgz"}, &none},
};

}  // namespace

bool inWordList(const char* list, const std::string& word) {
  const size_t n = word.size();
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ' ');
    const size_t len = end ? size_t(end - p) : strlen(p);
    // Lengths must agree as well as bytes, so "jp" does not match "jpg". Case matters here;
    // imageKindByExtension lowers the word first.
    if (len == n && memcmp(p, word.data(), n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

const ImageKind* imageKindByExtension(const std::string& extension) {
  std::string lower = extension;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which it does not
  // accept.
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  for (const Entry& e : kTable)
    if (!lower.empty() && inWordList(e.kind.extensions, lower)) return &e.kind;
  return nullptr;
}

// A dot before the last slash belongs to a directory: "a.b/c" has no extension. "x.tar.PNG" is
// looked up as "PNG", and a trailing dot gives an empty extension, which names no kind.
const ImageKind* imageKindByName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  return imageKindByExtension(path.substr(dot + 1));
}

// The first match in table order wins, so a file that starts as a PNG is a PNG even with a TGA
// footer. The result points into the static table and is never freed.
const ImageKind* imageKindOfBytes(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize) {
  for (const Entry& e : kTable)
    if (e.signature(head, headSize, tail, tailSize)) return &e.kind;
  return nullptr;
}

const ImageKind* imageKindOfFile(int fd) {
  uint8_t head[512], tail[32];
  // pread leaves the descriptor's position alone, so the caller can go on reading from where it
  // stood. An empty or unreadable file gives null.
  const ssize_t got = pread(fd, head, sizeof head, 0);
  if (got <= 0) return nullptr;
  struct stat st;
  ssize_t tailGot = 0;
  // Files under 32 bytes are judged by their head alone.
  if (fstat(fd, &st) == 0 && st.st_size >= off_t(sizeof tail))
    tailGot = pread(fd, tail, sizeof tail, st.st_size - off_t(sizeof tail));
  return imageKindOfBytes(head, size_t(got), tail, tailGot > 0 ? size_t(tailGot) : 0);
}

// Depends on Sun Raster staying the first entry of kTable.
const ImageKind* sunRasterKind() { return &kTable[0].kind; }

}  // namespace rasconv
