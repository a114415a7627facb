// A file's bytes in memory (see image.h).
#include "image.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rasconv {

// ---------------------------------------------------------------- mapped files

namespace {

// Mappings of input files, so that a fault on one of them can be told from
// any other SIGBUS.
struct Mapping {
  uintptr_t base;
  // A size of 0 marks a free slot, so the zero-initialised table starts out empty.
  size_t size;
};
constexpr int kMaxMappings = 8;
Mapping g_mappings[kMaxMappings];
// Written inside a signal handler and read by ordinary code, hence volatile sig_atomic_t.
volatile sig_atomic_t g_shrank = 0;

// Returning from this handler makes the faulting access run again, so the page must be readable by
// then or the fault repeats.
void onBus(int sig, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (const Mapping& m : g_mappings) {
    if (m.size == 0 || at < m.base || at - m.base >= m.size) continue;
    // The file ended under the mapping: zeros from here to the mapping's end.
    const uintptr_t from = at & ~(page - 1);
    // With 4096-byte pages, a mapping at 0x10000 of 0x5000 bytes and a fault at 0x12345, from is
    // 0x12000 and length 0x3000. Pages before the fault keep the file's data.
    const size_t length = size_t(m.base + m.size - from);
    if (mmap(reinterpret_cast<void*>(from), length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      g_shrank = 1;
      return;
    }
  }
  // Not a mapped input: the default action, when the access runs again.
  signal(sig, SIG_DFL);
}

// The handler is installed with the first mapping, so a process that maps no input keeps the
// default SIGBUS action.
void watchMapping(void* base, size_t size) {
  static bool installed = false;
  if (!installed) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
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

// Stays set until clearInputShrank is called, so one check after the data has been used covers
// every access before it.
bool inputShrank() { return g_shrank != 0; }
void clearInputShrank() { g_shrank = 0; }

// ---------------------------------------------------------------- Buffer

Buffer::~Buffer() { release(); }

// The slot is freed before munmap, since the kernel may give the same addresses to something else
// afterwards. The buffer is left empty and can be filled again.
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

// The watch table holds addresses, not Buffer objects, so a moved mapping keeps its entry. The
// source is emptied so that its destructor releases nothing.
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

// Takes ownership: release later unmaps exactly this address and size.
void Buffer::adoptMapping(void* address, size_t size) {
  release();
  data_ = static_cast<uint8_t*>(address);
  size_ = capacity_ = size;
  mapped_ = true;
  watchMapping(address, size);
}

// Growing keeps the old bytes and leaves the new ones uninitialised; shrinking keeps the capacity.
// On failure the old contents and size still stand.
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
    // Each row is rounded up to a whole byte: 5 pixels of 4 bits are 20 bits, (20 + 7) / 8 = 3
    // bytes.
    case OutKind::Indexed: return (size_t(l.width) * size_t(l.indexBits) + 7) / 8;
    case OutKind::RGB: return 3 * size_t(l.width);
    case OutKind::RGBA: return 4 * size_t(l.width);
  }
  return 0;
}

}  // namespace rasconv
