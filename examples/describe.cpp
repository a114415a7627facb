// Describes Sun Raster files through the module's fltInfo, the way a host
// asks for a file description, using the stand-in kernel for files.
//
//   ras_describe --make DIR   writes a few small sample files into DIR
//   ras_describe FILE...      prints what fltInfo reports for each file
//
// The exit code is 0 when every file was described and the kernel's end check
// is clean, 1 otherwise.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kv_control.h"
#include "ras_core.h"
#include "ras_host.h"

namespace {

std::u16string widen(const std::string& s) {
  std::u16string out;
  // File names here are ASCII or UTF-8 passed through byte by byte for ASCII;
  // other bytes are decoded as UTF-8 sequences of up to three bytes.
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      out += static_cast<char16_t>((c & 0x1F) << 6 | (s[i + 1] & 0x3F));
      i += 1;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      out += static_cast<char16_t>((c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
      i += 2;
    } else {
      out += u'?';
    }
  }
  return out;
}

void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> header(uint32_t width, uint32_t height, uint32_t depth, uint32_t length, uint32_t type,
                            uint32_t mapType, uint32_t mapLength) {
  std::vector<uint8_t> out;
  const uint32_t fields[8] = {0x59A66A95, width, height, depth, length, type, mapType, mapLength};
  for (uint32_t v : fields) putBe32(out, v);
  return out;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

bool makeSamples(const std::string& dir) {
  bool ok = true;
  {
    // 64 x 48 grey ramp, 8 bits, a 256-entry grey map.
    std::vector<uint8_t> f = header(64, 48, 8, 64 * 48, 1, 1, 768);
    for (int plane = 0; plane < 3; ++plane)
      for (int i = 0; i < 256; ++i) f.push_back(static_cast<uint8_t>(i));
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) f.push_back(static_cast<uint8_t>(x * 4));
    ok &= writeFile(dir + "/grey8.ras", f);
  }
  {
    // 100 x 20 checker, 1 bit; rows of 13 bytes padded to 14.
    std::vector<uint8_t> f = header(100, 20, 1, 14 * 20, 1, 0, 0);
    for (int y = 0; y < 20; ++y)
      for (int b = 0; b < 14; ++b) f.push_back(b < 13 ? (y & 1 ? 0xAA : 0x55) : 0);
    ok &= writeFile(dir + "/mono1.ras", f);
  }
  {
    // 32 x 16 colour bands, 24 bits, run-length coded.
    std::vector<uint8_t> image;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        image.push_back(static_cast<uint8_t>(y * 16));
        image.push_back(static_cast<uint8_t>(x < 16 ? 0x80 : 0x20));
        image.push_back(0xFF);
      }
    std::vector<uint8_t> coded(ras::encodedWorstCase(image.size()));
    size_t count = 0;
    if (ras::encodeRunLength(image.data(), coded.data(), &count, image.size(), coded.size()) != FLT_OK) return false;
    std::vector<uint8_t> f = header(32, 16, 24, static_cast<uint32_t>(count), 2, 0, 0);
    f.insert(f.end(), coded.begin(), coded.begin() + static_cast<long>(count));
    ok &= writeFile(dir + "/bands24_rle.ras", f);
  }
  return ok;
}

std::string compressionText(const FltFileInfo& info) {
  std::string s;
  for (size_t i = 0; i < sizeof info.compression / sizeof info.compression[0] && info.compression[i]; ++i)
    s += info.compression[i] < 0x80 ? static_cast<char>(info.compression[i]) : '?';
  return s;
}

bool describe(const std::string& path) {
  const std::u16string name = widen(path);
  const KvFile file = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  if (file == KV_INVALID_FILE) {
    printf("%s: cannot open\n", path.c_str());
    return false;
  }
  FltFileInfo info;
  memset(&info, 0, sizeof info);
  FltInfoRequest request;
  memset(&request, 0, sizeof request);
  request.file = file;
  request.fileInfo = &info;
  const int32_t status = fltInfo(&request);
  kvCloseFile(file);
  if (status != FLT_OK) {
    printf("%s: not described, status %d\n", path.c_str(), status);
    return false;
  }
  const uint64_t size = uint64_t{info.imageSizeHigh} << 32 | info.imageSizeLow;
  printf("%s: format %d, %d x %d, %d bits per pixel, image size %llu bytes, compression \"%s\", bppOver8 %d\n",
         path.c_str(), info.format, info.width, info.height, info.bitsPerPixel,
         static_cast<unsigned long long>(size), compressionText(info).c_str(), info.bppOver8);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--make") == 0) return makeSamples(argv[2]) ? 0 : 1;
  if (argc < 2) {
    fprintf(stderr, "usage: %s --make DIR | FILE...\n", argv[0]);
    return 2;
  }
  kvcReset();
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok &= describe(argv[i]);
  char report[4096];
  if (!kvcEndCheck(report, sizeof report)) {
    fprintf(stderr, "kernel end check:\n%s\n", report);
    ok = false;
  }
  return ok ? 0 : 1;
}
