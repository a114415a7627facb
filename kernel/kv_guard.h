// Page guards of the stand-in kernel: memory whose first or last page cannot
// be touched, so that an access just past a block faults at once. Internal to
// kernel.cpp.
#ifndef KV_GUARD_H
#define KV_GUARD_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kv_control.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kvguard {

inline bool valid(int mode) {
  return mode == KV_GUARD_BYTES || mode == KV_GUARD_PAGE_AFTER || mode == KV_GUARD_PAGE_BEFORE;
}

// KV_GUARD_PAGES: "after" or "before" ask for page guards; anything else
// (or nothing) for guard bytes.
inline int fromEnvironment() {
  const char* v = getenv("KV_GUARD_PAGES");
  if (!v) return KV_GUARD_BYTES;
  if (strcmp(v, "after") == 0) return KV_GUARD_PAGE_AFTER;
  if (strcmp(v, "before") == 0) return KV_GUARD_PAGE_BEFORE;
  return KV_GUARD_BYTES;
}

inline size_t pageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return (size_t)sysconf(_SC_PAGESIZE);
#endif
}

// span bytes (a multiple of the page size) of read-write memory and one
// no-access page after them (guardAfter) or before them. Returns the start of
// the whole mapping (span + one page), or null.
inline void* mapPages(size_t span, bool guardAfter) {
  const size_t page = pageSize();
  const size_t length = span + page;
#if defined(_WIN32)
  uint8_t* base = (uint8_t*)VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!base) return nullptr;
  DWORD old = 0;
  if (!VirtualProtect(guardAfter ? base + span : base, page, PAGE_NOACCESS, &old)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  return base;
#else
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uint8_t* base = (uint8_t*)p;
  if (mprotect(guardAfter ? base + span : base, page, PROT_NONE) != 0) {
    munmap(p, length);
    return nullptr;
  }
  return base;
#endif
}

inline void unmapPages(void* base, size_t length) {
#if defined(_WIN32)
  (void)length;
  VirtualFree(base, 0, MEM_RELEASE);
#else
  munmap(base, length);
#endif
}

}  // namespace kvguard

#endif  // KV_GUARD_H
