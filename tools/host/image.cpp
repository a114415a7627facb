// A file's bytes in memory (see image.h).
#include "image.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "pixels.h"

namespace rasconv {

// ---------------------------------------------------------------- mapped files

namespace {

// Mappings of input files, so that a fault on one of them can be told from
// any other SIGBUS.
struct Mapping {
  uintptr_t base;
  size_t size;
};
constexpr int kMaxMappings = 8;
Mapping g_mappings[kMaxMappings];
volatile sig_atomic_t g_shrank = 0;
struct sigaction g_previousBus;  // the action before ours (a host's cleanup handler, or the default)

void onBus(int sig, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (const Mapping& m : g_mappings) {
    if (m.size == 0 || at < m.base || at - m.base >= m.size) continue;
    // The file ended under the mapping: zeros from here to the mapping's end.
    const uintptr_t from = at & ~(page - 1);
    const size_t length = size_t(m.base + m.size - from);
    if (mmap(reinterpret_cast<void*>(from), length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      g_shrank = 1;
      return;
    }
  }
  // Not a mapped input: the action there was before (the default, or a
  // host's handler that cleans up first), when the access runs again.
  sigaction(sig, &g_previousBus, nullptr);
}

void watchMapping(void* base, size_t size) {
  static bool installed = false;
  if (!installed) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previousBus);
    installed = true;
  }
  for (Mapping& m : g_mappings) {
    if (m.size == 0) {
      m.base = reinterpret_cast<uintptr_t>(base);
      m.size = size;
      return;
    }
  }
}

void unwatchMapping(void* base) {
  for (Mapping& m : g_mappings)
    if (m.base == reinterpret_cast<uintptr_t>(base)) m.size = 0;
}

}  // namespace

bool inputShrank() { return g_shrank != 0; }
void clearInputShrank() { g_shrank = 0; }

// ---------------------------------------------------------------- Buffer

Buffer::~Buffer() { release(); }

void Buffer::release() {
  if (mapped_) {
    unwatchMapping(data_);
    munmap(data_, capacity_);
  }
  else free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), mapped_(other.mapped_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
  other.mapped_ = false;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

void Buffer::adoptMapping(void* address, size_t size) {
  release();
  data_ = static_cast<uint8_t*>(address);
  size_ = capacity_ = size;
  mapped_ = true;
  watchMapping(address, size);
}

bool Buffer::resize(size_t size) {
  if (mapped_) {
    // A mapping only shrinks (in what it shows).
    if (size > capacity_) return false;
    size_ = size;
    return true;
  }
  if (size > capacity_) {
    void* p = realloc(data_, size ? size : 1);
    if (!p) return false;
    data_ = static_cast<uint8_t*>(p);
    capacity_ = size;
  }
  size_ = size;
  return true;
}

// ---------------------------------------------------------------- row layouts

size_t layoutRowBytes(const RowLayout& l) {
  switch (l.kind) {
    case OutKind::Bilevel: return (size_t(l.width) + 7) / 8;
    case OutKind::Gray: return size_t(l.width);
    case OutKind::Indexed: return (size_t(l.width) * size_t(l.indexBits) + 7) / 8;
    case OutKind::RGB: return 3 * size_t(l.width);
    case OutKind::RGBA: return 4 * size_t(l.width);
  }
  return 0;
}

// ---------------------------------------------------------------- images of indices

void usedIndices(const Image& img, bool* used) {
  const int bits = img.indexBits;
  const int perByte = 8 / bits;
  const size_t fullBytes = size_t(img.width) / size_t(perByte);
  const int tailPixels = int(size_t(img.width) % size_t(perByte));
  const int mask = (1 << bits) - 1;
  for (int i = 0; i < 256; ++i) used[i] = false;
  // Which byte values occur in the whole bytes of the rows; the pixels of a
  // row's last, partial byte are looked at one by one.
  bool seen[256] = {};
  for (int32_t r = 0; r < img.height; ++r) {
    const uint8_t* row = img.indexRow(r);
    if (bits == 1) {
      // A byte is all black, all white or both: two tests say as much as the table.
      uint8_t any = 0, all = 0xFF;
      for (size_t i = 0; i < fullBytes; ++i) {
        any |= row[i];
        all &= row[i];
      }
      if (fullBytes) seen[any == 0 ? 0x00 : all == 0xFF ? 0xFF : 0x55] = true;
    } else {
      for (size_t i = 0; i < fullBytes; ++i) seen[row[i]] = true;
    }
    for (int k = 0; k < tailPixels; ++k) used[(row[fullBytes] >> (8 - bits * (k + 1))) & mask] = true;
  }
  for (int v = 0; v < 256; ++v) {
    if (!seen[v]) continue;
    for (int k = 0; k < perByte; ++k) used[(v >> (8 - bits * (k + 1))) & mask] = true;
  }
}

bool expandIndices(const Image& in, Image* out, std::string* error) {
  const size_t rowBytes = in.stride();
  if (!out->storage.resize(rowBytes * size_t(in.height))) {
    *error = "out of memory";
    return false;
  }
  uint8_t entries[256 * 3] = {};
  for (size_t i = 0; i < in.palette.size() && i < 256; ++i) {
    uint8_t* e = entries + size_t(in.channels) * i;
    e[0] = in.palette[i].r;
    if (in.channels == 3) {
      e[1] = in.palette[i].g;
      e[2] = in.palette[i].b;
    }
  }
  std::unique_ptr<SampleTable> table(new SampleTable());
  table->build(in.indexBits, in.channels, entries);
  for (int32_t r = 0; r < in.height; ++r) table->expand(in.indexRow(r), in.width, out->storage.data() + size_t(r) * rowBytes);
  out->width = in.width;
  out->height = in.height;
  out->channels = in.channels;
  out->pixels = out->storage.data();
  return true;
}

}  // namespace rasconv
