// Stand-in kernel: the nine kernel operations of ras_host.h over real files and
// the heap, plus the steering functions of kv_control.h. One source for the
// native static library (kvkernel) and the Windows stand-in Kvkrnu.dll.
//
// Handles
//   The first successful open after a reset gets handle 3, each later one the
//   next number (numbers are never reused until the next reset, so a stale
//   handle stays invalid). Failure is -1. Open flags: low bits 0 read only or
//   2 read-write; 0x100 creates the file when it is absent; no other bits are
//   accepted. An existing file is never truncated. Memory files are looked up
//   by exact name before the file system. Directories do not open.
//   A created file gets read+write permission when permissionMode has 0x80,
//   read-only otherwise.
//
// Return values
//   kvCloseFile 0, or -1 for an unknown handle.
//   kvRelease   0; -1 for an unknown pointer, a double release or a broken guard
//               (a block with a broken guard is still freed). Null releases nothing
//               and returns 0.
//   kvSetPalette 1, or -1 for a null bitmap, a null table with entries, or an
//               entry count outside 0..65536.
//   kvOnModuleLoad returns the value set by kvcSetModuleLoadResult (1 after a reset).
//
// Journal lines (one per call; numbers in decimal unless shown as 0x; <name> is
// the UTF-8 file name, control characters shown as '?'; the text " [fault]" is
// appended when an injected fault decided the call):
//   open("<name>",0x<flags>,0x<perm>)=<handle>       =-1 on failure; open(null,...)=-1
//   close(<handle>)=<0|-1>
//   read(<handle>,<asked>)=<got>                     an over-read fault shows the count reported
//   write(<handle>,<asked>)=<written>
//   seek(<handle>,<signed offset>,<origin>)=<new position|-1>
//   alloc(<count>,<size>,line=<line>)=#<n>           =null when refused
//   release(#<n>,line=<line>)=<0|-1>                 -1 with a broken guard
//   release(#<n>,line=<line>)=-1 [double]            the block was already released
//   release(?,line=<line>)=-1 [unknown]              not a block of this kernel
//   release(null,line=<line>)=0
//   palette(<entryCount>)=<1|-1>
//   moduleload=<result>
//   note(<text>)                                     newlines in text shown as ' '
//   Block numbers count successful allocations from #1 since the last reset.
//   The journal holds at most 64 MiB; past that a last line "journal full" is
//   kept and later calls are not recorded.
//
// Report lines of kvcEndCheck (problems in the order they happened, then
// open files by handle, then live blocks by number):
//   bad tag on alloc at line <line>
//   bad tag on release at line <line>
//   bad line <line> on alloc
//   bad line <line> on release
//   double release of #<n> at line <line>
//   release of unknown pointer at line <line>
//   broken guard before|after block #<n> (line <alloc line>) at release line <line>
//   close|read|write|seek of unknown handle <handle>
//   read into null buffer on handle <handle>
//   write from null buffer on handle <handle>
//   palette with null bitmap | palette with null entries | palette with <count> entries
//   file <handle> ("<name>") still open
//   block #<n> (<bytes> bytes, line <line>) never released
//   broken guard before|after live block #<n> (line <line>)
//   <k> more problems not listed                     past the first 1000
//
// Checked blocks: [16 x 0xFD][count*size bytes of 0xCD][16 x 0xFD]; freed bytes
// are overwritten with 0xDD. Blocks above 16 GiB (or beyond size_t) are refused.
// Page guards (kvcSetGuardPages, or KV_GUARD_PAGES=after|before in the
// environment as the default of every reset) put a no-access page right after
// (or right before) each checked block, so that the first byte read or written
// past that end faults; the rest of the block's pages, on the other side, is
// filled with 0xFD and checked as a guard on release. A released block's pages
// are given back at once, so a late access faults too (until the addresses are
// handed out again).
// Under AddressSanitizer and under valgrind the guard bytes of a checked block
// are unreadable to the tool (manual poisoning, VALGRIND_MAKE_MEM_NOACCESS)
// from the allocation to the release, so that a read one byte past or before
// a block is reported where it happens; the kernel opens them only to check
// them (at the release and the end check) and to free the block.
// kvcExposeGuards opens them for a test that reads or breaks them on purpose.
// Fast blocks come from malloc; on Linux blocks of 1 MiB and more are fresh
// 2 MiB-aligned anonymous mappings advised for huge pages.
// Memory files grow by writes up to 1 GiB.
// kvcReset closes the files still open, frees the live blocks and restores
// every default (checked mode, journal on, no faults, module load result 1).

#if defined(_WIN32) && !defined(__USE_MINGW_ANSI_STDIO)
#define __USE_MINGW_ANSI_STDIO 1  // %llu and friends in vsnprintf
#endif

#include "kv_control.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The checking tools that can be told which bytes are off limits.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KV_ASAN)
#define KV_ASAN 1
#endif
#if defined(KV_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if !defined(_WIN32) && defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KV_VALGRIND 1
#endif
#endif

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#endif

namespace {

const size_t kGuard = 16;
const uint8_t kGuardByte = 0xFD;
const uint8_t kFreshByte = 0xCD;
const uint8_t kDeadByte = 0xDD;
const uint64_t kMaxBlock = 16ull << 30;
const uint64_t kMaxMemoryFile = 1ull << 30;
const size_t kMaxJournal = 64u << 20;
const size_t kMaxProblems = 1000;
const int32_t kMaxPaletteEntries = 65536;
const size_t kMaxNameUnits = 32768;
const size_t kLargeBlock = 1u << 20;
const int32_t kDefaultModuleLoadResult = 1;

const char16_t kModuleTag[] = u"api/filters/ras/common/ras";

// ---------------------------------------------------------------- page guards
// Memory whose first or last page cannot be touched, so that an access just
// past a block faults at once.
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

// ---------------------------------------------------------------- lock
#if defined(_WIN32)
SRWLOCK g_lock = SRWLOCK_INIT;
struct Locked {
  Locked() { AcquireSRWLockExclusive(&g_lock); }
  ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
};
#else
std::mutex g_lock;
struct Locked {
  Locked() { g_lock.lock(); }
  ~Locked() { g_lock.unlock(); }
};
#endif

// ---------------------------------------------------------------- state
typedef std::vector<uint8_t> Bytes;

// A stream file: a descriptor of the host's (a pipe, a device) written in order.
struct Stream {
  int fd = -1;
  int64_t written = 0;
};

struct FileEntry {
  std::string name;             // UTF-8, for reports
  std::shared_ptr<Bytes> mem;   // memory file, or null
  std::shared_ptr<Stream> stream;  // stream file, or null
  int fd = -1;                  // real file descriptor
  bool writable = false;
  int64_t pos = 0;
};

struct Block {
  uint64_t number = 0;
  size_t size = 0;
  int32_t line = 0;
  bool checked = false;
  bool mapped = false;  // fast block from mmap
  bool paged = false;   // checked block between page guards
  void* base = nullptr;
  size_t mapLength = 0;
  size_t offset = 0;  // where the block starts in base's memory
  size_t head = 0;    // guard bytes right before the block (checked blocks)
  size_t tail = 0;    // guard bytes right after it
};

struct State {
  // modes
  bool checked = true;
  int guardPages = kvguard::fromEnvironment();
  bool journalOn = true;
  // journal and problems
  std::string journal;
  bool journalFull = false;
  std::vector<std::string> problems;
  size_t problemsDropped = 0;
  // files
  std::map<int32_t, FileEntry> files;
  int32_t nextHandle = 3;
  std::map<std::u16string, std::shared_ptr<Bytes>> memoryFiles;
  std::map<std::u16string, std::shared_ptr<Stream>> streamFiles;
  // blocks
  std::unordered_map<const void*, Block> live;
  std::unordered_map<const void*, uint64_t> released;
  uint64_t blockCount = 0;
  // call counters since the reset
  uint64_t allocCalls = 0, readCalls = 0, writeCalls = 0, seekCalls = 0;
  // faults
  uint64_t failAllocAt = 0;
  uint64_t shortReadAt = 0;
  uint32_t shortReadCount = 0;
  uint64_t overReadAt = 0;
  uint32_t overReadCount = 0;
  uint64_t shortWriteAt = 0;
  uint32_t shortWriteCount = 0;
  bool failOpen = false;
  uint64_t failSeekAt = 0;
  bool fakeSizeOn = false;
  int64_t fakeSize = 0;
  // palette and module load
  Bytes palette;
  int32_t paletteCount = 0;
  std::map<const FltBitmap*, Bytes> bitmapPalettes;  // the last one per bitmap, until taken
  void* moduleAddress = nullptr;
  int32_t moduleLoadResult = kDefaultModuleLoadResult;
};

// Never destroyed: kernel calls made during process exit still find it.
State& state() {
  static State* s = new State;
  return *s;
}

// ---------------------------------------------------------------- text helpers
#if defined(__MINGW32__)
#define KV_PRINTF_FORMAT gnu_printf
#else
#define KV_PRINTF_FORMAT printf
#endif
std::string format(const char* fmt, ...) __attribute__((format(KV_PRINTF_FORMAT, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
  std::string out((size_t)n + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(&out[0], out.size(), fmt, ap);
  va_end(ap);
  out.resize((size_t)n);
  return out;
}

void journal(State& s, const std::string& line) {
  if (!s.journalOn || s.journalFull) return;
  if (s.journal.size() + line.size() + 1 > kMaxJournal) {
    s.journal += s.journal.empty() ? "journal full" : "\njournal full";
    s.journalFull = true;
    return;
  }
  if (!s.journal.empty()) s.journal += '\n';
  s.journal += line;
}

void problem(State& s, const std::string& text) {
  if (s.problems.size() >= kMaxProblems) {
    ++s.problemsDropped;
    return;
  }
  s.problems.push_back(text);
}

size_t copyOut(const std::string& text, char* out, size_t cap) {
  if (out && cap > 0) {
    size_t n = std::min(text.size(), cap - 1);
    memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}

// Reads a NUL-terminated UTF-16 name; false when it is absurdly long.
bool readName(const KvChar* name, std::u16string* out) {
  size_t n = 0;
  while (name[n] != 0) {
    if (++n > kMaxNameUnits) return false;
  }
  out->assign(name, n);
  return true;
}

// UTF-16 to UTF-8. Returns false on an unpaired surrogate (written as '?').
// With printable set, control characters are written as '?'.
bool toUtf8(const std::u16string& in, std::string* out, bool printable) {
  bool ok = true;
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      ok = false;
      *out += '?';
      continue;
    }
    if (c < 0x80) {
      *out += (printable && c < 0x20) ? '?' : (char)c;
    } else if (c < 0x800) {
      *out += (char)(0xC0 | (c >> 6));
      *out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += (char)(0xE0 | (c >> 12));
      *out += (char)(0x80 | ((c >> 6) & 0x3F));
      *out += (char)(0x80 | (c & 0x3F));
    } else {
      *out += (char)(0xF0 | (c >> 18));
      *out += (char)(0x80 | ((c >> 12) & 0x3F));
      *out += (char)(0x80 | ((c >> 6) & 0x3F));
      *out += (char)(0x80 | (c & 0x3F));
    }
  }
  return ok;
}

bool isModuleTag(const KvChar* tag) {
  if (!tag) return false;
  size_t i = 0;
  for (; kModuleTag[i] != 0; ++i) {
    if (tag[i] != kModuleTag[i]) return false;
  }
  return tag[i] == 0;
}

const char* faultMark(bool fault) { return fault ? " [fault]" : ""; }

// ---------------------------------------------------------------- real files
#if defined(_WIN32)

int platformOpen(const std::u16string& name, bool write, bool create, bool permitWrite) {
  std::wstring wide(name.begin(), name.end());  // wchar_t is UTF-16 here
  int flags = (write ? _O_RDWR : _O_RDONLY) | _O_BINARY | _O_NOINHERIT;
  if (create) flags |= _O_CREAT;
  int pmode = _S_IREAD | (permitWrite ? _S_IWRITE : 0);
  return _wopen(wide.c_str(), flags, pmode);
}

void platformClose(int fd) { _close(fd); }

bool platformSize(int fd, int64_t* size) {
  __int64 n = _filelengthi64(fd);
  if (n < 0) return false;
  *size = n;
  return true;
}

uint32_t platformRead(int fd, int64_t pos, uint8_t* buffer, uint32_t count) {
  if (_lseeki64(fd, pos, SEEK_SET) != pos) return 0;
  uint32_t done = 0;
  while (done < count) {
    unsigned chunk = std::min<uint32_t>(count - done, 1u << 30);
    int n = _read(fd, buffer + done, chunk);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return done;
}

// Writes at the descriptor's own position (stream files).
uint32_t platformAppend(int fd, const uint8_t* buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    unsigned chunk = std::min<uint32_t>(count - done, 1u << 30);
    int n = _write(fd, buffer + done, chunk);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return done;
}

uint32_t platformWrite(int fd, int64_t pos, const uint8_t* buffer, uint32_t count) {
  if (_lseeki64(fd, pos, SEEK_SET) != pos) return 0;
  return platformAppend(fd, buffer, count);
}

#else

int platformOpen(const std::u16string& name, bool write, bool create, bool permitWrite) {
  std::string path;
  if (!toUtf8(name, &path, false)) return -1;
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  mode_t mode = permitWrite ? 0666 : 0444;
  int fd = open(path.c_str(), flags, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void platformClose(int fd) { close(fd); }

bool platformSize(int fd, int64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *size = (int64_t)st.st_size;
  return true;
}

uint32_t platformRead(int fd, int64_t pos, uint8_t* buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, buffer + done, count - done, (off_t)(pos + done));
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return done;
}

uint32_t platformWrite(int fd, int64_t pos, const uint8_t* buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, buffer + done, count - done, (off_t)(pos + done));
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return done;
}

// Writes at the descriptor's own position (stream files).
uint32_t platformAppend(int fd, const uint8_t* buffer, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  return done;
}

#endif

bool fileSize(const FileEntry& f, int64_t* size) {
  if (f.mem) {
    *size = (int64_t)f.mem->size();
    return true;
  }
  if (f.stream) {
    *size = f.stream->written;
    return true;
  }
  return platformSize(f.fd, size);
}

void closeFile(FileEntry& f) {
  if (!f.mem && !f.stream && f.fd >= 0) platformClose(f.fd);
  f.fd = -1;
  f.mem.reset();
  f.stream.reset();
}

// ---------------------------------------------------------------- blocks
void* mapLarge(size_t bytes, Block* b) {
#if defined(_WIN32)
  (void)bytes;
  (void)b;
  return nullptr;
#else
  const size_t huge = 2u << 20;
  size_t used = (bytes + huge - 1) & ~(huge - 1);
  size_t length = used + huge;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = ((uintptr_t)p + huge - 1) & ~(uintptr_t)(huge - 1);
  size_t head = start - (uintptr_t)p;
  size_t tail = length - head - used;
  if (head) munmap(p, head);
  if (tail) munmap((void*)(start + used), tail);
#ifdef MADV_HUGEPAGE
  madvise((void*)start, used, MADV_HUGEPAGE);
#endif
  b->mapped = true;
  b->base = (void*)start;
  b->mapLength = used;
  return (void*)start;
#endif
}

uint8_t* userOf(const Block& b) { return (uint8_t*)b.base + b.offset; }

// Bytes the module must never touch, made unreadable to the checking tool in
// use (no-ops without one; valgrind's requests cost nothing outside valgrind).
// ASan marks 8-byte granules: bytes before an unaligned start stay open, so a
// guard that ends where an unaligned block begins (the page-after mode's) is
// closed only up to the granule before the block.
void closeBytes(const uint8_t* p, size_t n) {
  if (n == 0) return;
#if defined(KV_ASAN)
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
#if defined(KV_VALGRIND)
  VALGRIND_MAKE_MEM_NOACCESS(p, n);
#endif
  (void)p;
}

// Opens bytes closed by closeBytes again; they hold what was written before.
void openBytes(const uint8_t* p, size_t n) {
  if (n == 0) return;
#if defined(KV_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
#if defined(KV_VALGRIND)
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
  (void)p;
}

// The guard bytes of a checked block, on both sides.
void closeGuards(const Block& b) {
  if (!b.checked) return;
  closeBytes(userOf(b) - b.head, b.head);
  closeBytes(userOf(b) + b.size, b.tail);
}

void openGuards(const Block& b) {
  if (!b.checked) return;
  openBytes(userOf(b) - b.head, b.head);
  openBytes(userOf(b) + b.size, b.tail);
}

void freeBlock(const Block& b) {
  // The memory goes back open: addresses handed out again start clean.
  openGuards(b);
  if (b.paged) {
    kvguard::unmapPages(b.base, b.mapLength);
    return;
  }
#if !defined(_WIN32)
  if (b.mapped) {
    munmap(b.base, b.mapLength);
    return;
  }
#endif
  free(b.base);
}

bool guardIntact(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != kGuardByte) return false;
  }
  return true;
}

// A checked block of bytes: guard bytes on both sides, or a no-access page on
// one side and guard bytes up to the page edge on the other. False when the
// memory cannot be had.
bool takeChecked(size_t bytes, int guardPages, Block* b) {
  uint8_t* user = nullptr;
  if (guardPages == KV_GUARD_PAGE_AFTER || guardPages == KV_GUARD_PAGE_BEFORE) {
    const size_t page = kvguard::pageSize();
    size_t span = bytes ? (bytes + page - 1) / page * page : page;
    uint8_t* base = (uint8_t*)kvguard::mapPages(span, guardPages == KV_GUARD_PAGE_AFTER);
    if (!base) return false;
    b->paged = true;
    b->base = base;
    b->mapLength = span + page;
    if (guardPages == KV_GUARD_PAGE_AFTER) {
      b->offset = b->head = span - bytes;
      b->tail = 0;
      memset(base, kGuardByte, b->head);
    } else {
      b->offset = page;  // the guard page comes first
      b->head = 0;
      b->tail = span - bytes;
      memset(base + page + bytes, kGuardByte, b->tail);
    }
    user = base + b->offset;
  } else {
    b->base = malloc(bytes + 2 * kGuard);
    if (!b->base) return false;
    b->offset = b->head = b->tail = kGuard;
    user = (uint8_t*)b->base + kGuard;
    memset(b->base, kGuardByte, kGuard);
    memset(user + bytes, kGuardByte, kGuard);
  }
  memset(user, kFreshByte, bytes);
  closeGuards(*b);
  return true;
}

// Report lines for the broken guards of a checked block:
//   broken guard before|after <what> #<n> (line <alloc line>)<where>
std::vector<std::string> brokenGuards(const Block& b, const char* what, const std::string& where) {
  std::vector<std::string> lines;
  if (!b.checked) return lines;
  auto broken = [&](const char* side) {
    lines.push_back(format("broken guard %s %s #%llu (line %d)", side, what, (unsigned long long)b.number, b.line) +
                    where);
  };
  const uint8_t* user = userOf(b);
  openGuards(b);
  if (!guardIntact(user - b.head, b.head)) broken("before");
  if (!guardIntact(user + b.size, b.tail)) broken("after");
  closeGuards(b);
  return lines;
}

// The open file a call names; null, with the report line
// "<op> of unknown handle <handle>", when there is none.
FileEntry* findFile(State& s, KvFile file, const char* op) {
  auto it = s.files.find(file);
  if (it != s.files.end()) return &it->second;
  problem(s, format("%s of unknown handle %d", op, file));
  return nullptr;
}

// The file a read or write moves bytes with; null, with a report line, when the
// handle is unknown or the buffer is null and bytes are asked for. nullBuffer
// is "read into" or "write from".
FileEntry* transferFile(State& s, KvFile file, const void* buffer, uint32_t count, const char* op,
                        const char* nullBuffer) {
  FileEntry* f = findFile(s, file, op);
  if (f && !buffer && count > 0) {
    problem(s, format("%s null buffer on handle %d", nullBuffer, file));
    return nullptr;
  }
  return f;
}

// True on the call the fault was set for (calls counted from 1, 0 never).
bool faultDue(uint64_t at, uint64_t call) { return at != 0 && call == at; }

// A fault's call number from the steering argument: 0 (off) unless positive.
uint64_t faultCall(int k) { return k > 0 ? (uint64_t)k : 0; }

void forgetAll(State& s) {
  for (auto& kv : s.files) closeFile(kv.second);
  for (auto& kv : s.live) freeBlock(kv.second);
  s = State();  // every default as State declares it
  s.journal.shrink_to_fit();  // a move keeps the old journal's capacity
}

}  // namespace

// ================================================================ kernel operations
extern "C" {

KvFile FLT_STDCALL kvOpenFile(const KvChar* fileName, uint32_t openFlags, uint32_t permissionMode) {
  Locked lock;
  State& s = state();
  try {
    std::u16string name;
    bool nameOk = fileName && readName(fileName, &name);
    std::string shown;
    if (nameOk) nameOk = toUtf8(name, &shown, true);
    std::string head = fileName ? format("open(\"%s\",0x%x,0x%x)", shown.c_str(), openFlags, permissionMode)
                                : format("open(null,0x%x,0x%x)", openFlags, permissionMode);
    if (s.failOpen) {
      journal(s, head + "=-1 [fault]");
      return KV_INVALID_FILE;
    }
    uint32_t access = openFlags & 0x3u;
    bool flagsOk = (openFlags & ~(0x3u | KV_OPEN_CREATE)) == 0 && (access == KV_OPEN_READ_ONLY || access == KV_OPEN_READ_WRITE);
    if (!nameOk || !flagsOk || s.nextHandle == INT32_MAX) {
      journal(s, head + "=-1");
      return KV_INVALID_FILE;
    }
    FileEntry f;
    f.name = shown;
    f.writable = access == KV_OPEN_READ_WRITE;
    auto mem = s.memoryFiles.find(name);
    auto stream = s.streamFiles.find(name);
    if (mem != s.memoryFiles.end()) {
      f.mem = mem->second;
    } else if (stream != s.streamFiles.end()) {
      f.stream = stream->second;
    } else {
      f.fd = platformOpen(name, f.writable, (openFlags & KV_OPEN_CREATE) != 0, (permissionMode & KV_PERMIT_WRITE) != 0);
      if (f.fd < 0) {
        journal(s, head + "=-1");
        return KV_INVALID_FILE;
      }
    }
    int32_t handle = s.nextHandle;
    try {
      s.files.emplace(handle, f);
    } catch (...) {
      closeFile(f);
      return KV_INVALID_FILE;
    }
    ++s.nextHandle;
    journal(s, head + format("=%d", handle));
    return handle;
  } catch (...) {
    return KV_INVALID_FILE;
  }
}

int32_t FLT_STDCALL kvCloseFile(KvFile file) {
  Locked lock;
  State& s = state();
  try {
    FileEntry* f = findFile(s, file, "close");
    if (!f) {
      journal(s, format("close(%d)=-1", file));
      return -1;
    }
    closeFile(*f);
    s.files.erase(file);
    journal(s, format("close(%d)=0", file));
    return 0;
  } catch (...) {
    return -1;
  }
}

uint32_t FLT_STDCALL kvReadFile(KvFile file, void* buffer, uint32_t count) {
  Locked lock;
  State& s = state();
  try {
    ++s.readCalls;
    std::string head = format("read(%d,%u)", file, count);
    FileEntry* fp = transferFile(s, file, buffer, count, "read", "read into");
    if (!fp) {
      journal(s, head + "=0");
      return 0;
    }
    FileEntry& f = *fp;
    if (faultDue(s.overReadAt, s.readCalls)) {
      // A kernel that reports what it did not read: nothing moves, not even the position.
      journal(s, head + format("=%u [fault]", s.overReadCount));
      return s.overReadCount;
    }
    uint32_t limit = count;
    bool fault = faultDue(s.shortReadAt, s.readCalls);
    if (fault) limit = std::min(limit, s.shortReadCount);
    uint32_t got = 0;
    if (f.mem) {
      int64_t size = (int64_t)f.mem->size();
      if (f.pos < size) {
        got = (uint32_t)std::min<int64_t>(limit, size - f.pos);
        if (got) memcpy(buffer, f.mem->data() + f.pos, got);
      }
    } else if (f.stream) {
      // nothing to read back from a stream
    } else if (limit > 0) {
      got = platformRead(f.fd, f.pos, (uint8_t*)buffer, limit);
    }
    f.pos += got;
    journal(s, head + format("=%u%s", got, faultMark(fault)));
    return got;
  } catch (...) {
    return 0;
  }
}

uint32_t FLT_STDCALL kvWriteFile(KvFile file, const void* buffer, uint32_t count) {
  Locked lock;
  State& s = state();
  try {
    ++s.writeCalls;
    std::string head = format("write(%d,%u)", file, count);
    FileEntry* fp = transferFile(s, file, buffer, count, "write", "write from");
    if (!fp) {
      journal(s, head + "=0");
      return 0;
    }
    FileEntry& f = *fp;
    uint32_t limit = count;
    bool fault = faultDue(s.shortWriteAt, s.writeCalls);
    if (fault) limit = std::min(limit, s.shortWriteCount);
    uint32_t done = 0;
    if (!f.writable || limit == 0) {
      // nothing moves
    } else if (f.mem) {
      uint64_t end = (uint64_t)f.pos + limit;
      if (end <= kMaxMemoryFile) {
        if (end > f.mem->size()) f.mem->resize((size_t)end, 0);
        memcpy(f.mem->data() + f.pos, buffer, limit);
        done = limit;
      }
    } else if (f.stream) {
      // A stream takes bytes only at its end.
      if (f.pos == f.stream->written) {
        done = platformAppend(f.stream->fd, (const uint8_t*)buffer, limit);
        f.stream->written += done;
      }
    } else {
      done = platformWrite(f.fd, f.pos, (const uint8_t*)buffer, limit);
    }
    f.pos += done;
    journal(s, head + format("=%u%s", done, faultMark(fault)));
    return done;
  } catch (...) {
    return 0;
  }
}

int64_t FLT_STDCALL kvSeekFile(KvFile file, uint32_t offsetLow, int32_t offsetHigh, int32_t origin) {
  Locked lock;
  State& s = state();
  try {
    ++s.seekCalls;
    int64_t offset = (int64_t)(((uint64_t)(uint32_t)offsetHigh << 32) | offsetLow);
    std::string head = format("seek(%d,%lld,%d)", file, (long long)offset, origin);
    FileEntry* fp = findFile(s, file, "seek");
    if (!fp) {
      journal(s, head + "=-1");
      return -1;
    }
    if (faultDue(s.failSeekAt, s.seekCalls)) {
      journal(s, head + "=-1 [fault]");
      return -1;
    }
    FileEntry& f = *fp;
    int64_t base = 0;
    bool ok = true;
    if (origin == KV_SEEK_START) {
      base = 0;
    } else if (origin == KV_SEEK_CURRENT) {
      base = f.pos;
    } else if (origin == KV_SEEK_END) {
      if (s.fakeSizeOn) {
        base = s.fakeSize;
      } else {
        ok = fileSize(f, &base);
      }
    } else {
      ok = false;
    }
    int64_t target = 0;
    if (ok) {
      if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset)) {
        ok = false;
      } else {
        target = base + offset;
        ok = target >= 0;
      }
    }
    if (!ok) {
      journal(s, head + "=-1");
      return -1;
    }
    f.pos = target;
    journal(s, head + format("=%lld", (long long)target));
    return target;
  } catch (...) {
    return -1;
  }
}

void* FLT_STDCALL kvAllocate(uint32_t count, uint32_t size, int32_t line, const KvChar* tag) {
  Locked lock;
  State& s = state();
  try {
    ++s.allocCalls;
    if (!isModuleTag(tag)) problem(s, format("bad tag on alloc at line %d", line));
    if (line <= 0) problem(s, format("bad line %d on alloc", line));
    std::string head = format("alloc(%u,%u,line=%d)", count, size, line);
    if (faultDue(s.failAllocAt, s.allocCalls)) {
      journal(s, head + "=null [fault]");
      return nullptr;
    }
    uint64_t bytes64 = (uint64_t)count * size;
    // Room for the guards, so that no size wraps.
    const size_t guards = s.checked && s.guardPages != KV_GUARD_BYTES ? 2 * kvguard::pageSize() : 2 * kGuard;
    if (bytes64 > kMaxBlock || bytes64 > (uint64_t)(SIZE_MAX - guards)) {
      journal(s, head + "=null");
      return nullptr;
    }
    size_t bytes = (size_t)bytes64;
    Block b;
    b.size = bytes;
    b.line = line;
    b.checked = s.checked;
    uint8_t* user = nullptr;
    if (b.checked) {
      if (takeChecked(bytes, s.guardPages, &b)) user = userOf(b);
    } else {
      if (bytes >= kLargeBlock) user = (uint8_t*)mapLarge(bytes, &b);
      if (!user) {
        b.base = malloc(bytes ? bytes : 1);
        user = (uint8_t*)b.base;
      }
    }
    if (!user) {
      journal(s, head + "=null");
      return nullptr;
    }
    b.number = s.blockCount + 1;
    try {
      s.live.emplace(user, b);
    } catch (...) {
      freeBlock(b);
      return nullptr;
    }
    s.blockCount = b.number;
    s.released.erase(user);
    journal(s, head + format("=#%llu", (unsigned long long)b.number));
    return user;
  } catch (...) {
    return nullptr;
  }
}

int32_t FLT_STDCALL kvRelease(void* block, int32_t line, const KvChar* tag) {
  Locked lock;
  State& s = state();
  try {
    if (!isModuleTag(tag)) problem(s, format("bad tag on release at line %d", line));
    if (line <= 0) problem(s, format("bad line %d on release", line));
    if (!block) {
      journal(s, format("release(null,line=%d)=0", line));
      return 0;
    }
    auto it = s.live.find(block);
    if (it == s.live.end()) {
      auto r = s.released.find(block);
      if (r != s.released.end()) {
        problem(s, format("double release of #%llu at line %d", (unsigned long long)r->second, line));
        journal(s, format("release(#%llu,line=%d)=-1 [double]", (unsigned long long)r->second, line));
      } else {
        problem(s, format("release of unknown pointer at line %d", line));
        journal(s, format("release(?,line=%d)=-1 [unknown]", line));
      }
      return -1;
    }
    Block b = it->second;
    s.live.erase(it);
    int32_t rc = 0;
    if (b.checked) {
      for (const std::string& broken : brokenGuards(b, "block", format(" at release line %d", line))) {
        problem(s, broken);
        rc = -1;
      }
      openGuards(b);
      if (!b.paged) memset(b.base, kDeadByte, b.size + 2 * kGuard);
    }
    freeBlock(b);
    if (s.released.size() > (1u << 20)) s.released.clear();
    s.released[block] = b.number;
    journal(s, format("release(#%llu,line=%d)=%d", (unsigned long long)b.number, line, rc));
    return rc;
  } catch (...) {
    return -1;
  }
}

int32_t FLT_STDCALL kvSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t entryCount) {
  Locked lock;
  State& s = state();
  try {
    int32_t rc = 1;
    if (!bitmap) {
      problem(s, "palette with null bitmap");
      rc = -1;
    } else if (entryCount < 0 || entryCount > kMaxPaletteEntries) {
      problem(s, format("palette with %d entries", entryCount));
      rc = -1;
    } else if (!entries && entryCount > 0) {
      problem(s, "palette with null entries");
      rc = -1;
    } else {
      s.palette.assign(entries, entries + (size_t)entryCount * 4);
      s.paletteCount = entryCount;
      s.bitmapPalettes[bitmap] = s.palette;
    }
    journal(s, format("palette(%d)=%d", entryCount, rc));
    return rc;
  } catch (...) {
    return -1;
  }
}

int32_t FLT_STDCALL kvOnModuleLoad(void* moduleAddress) {
  Locked lock;
  State& s = state();
  try {
    s.moduleAddress = moduleAddress;
    journal(s, format("moduleload=%d", s.moduleLoadResult));
  } catch (...) {
  }
  return s.moduleLoadResult;
}

// ================================================================ steering
void kvcReset(void) {
  Locked lock;
  forgetAll(state());
}

void kvcSetChecked(int on) {
  Locked lock;
  state().checked = on != 0;
}

void kvcSetGuardPages(int mode) {
  Locked lock;
  state().guardPages = kvguard::valid(mode) ? mode : KV_GUARD_BYTES;
}

int kvcGuardPages(void) {
  Locked lock;
  return state().guardPages;
}

int kvcExposeGuards(void* block, int on) {
  Locked lock;
  State& s = state();
  const auto found = s.live.find(block);
  if (found == s.live.end() || !found->second.checked) return 0;
  if (on) {
    openGuards(found->second);
  } else {
    closeGuards(found->second);
  }
  return 1;
}

void kvcFailAllocation(int k) {
  Locked lock;
  state().failAllocAt = faultCall(k);
}

void kvcShortRead(int k, uint32_t count) {
  Locked lock;
  State& s = state();
  s.shortReadAt = faultCall(k);
  s.shortReadCount = count;
}

void kvcOverRead(int k, uint32_t reported) {
  Locked lock;
  State& s = state();
  s.overReadAt = faultCall(k);
  s.overReadCount = reported;
}

void kvcShortWrite(int k, uint32_t count) {
  Locked lock;
  State& s = state();
  s.shortWriteAt = faultCall(k);
  s.shortWriteCount = count;
}

void kvcFailOpen(int on) {
  Locked lock;
  state().failOpen = on != 0;
}

void kvcFailSeek(int k) {
  Locked lock;
  state().failSeekAt = faultCall(k);
}

void kvcFakeFileSize(int on, int64_t size) {
  Locked lock;
  State& s = state();
  s.fakeSizeOn = on != 0;
  s.fakeSize = size;
}

void kvcAddMemoryFile(const KvChar* name, const void* data, size_t size) {
  Locked lock;
  State& s = state();
  try {
    std::u16string key;
    if (!name || !readName(name, &key)) return;
    const uint8_t* p = (const uint8_t*)data;
    // An existing file keeps its bytes object, so handles open on it see the new content.
    auto it = s.memoryFiles.find(key);
    std::shared_ptr<Bytes> bytes = it != s.memoryFiles.end() ? it->second : std::make_shared<Bytes>();
    if (p && size) {
      bytes->assign(p, p + size);
    } else {
      bytes->clear();
    }
    if (it == s.memoryFiles.end()) s.memoryFiles.emplace(key, bytes);
  } catch (...) {
  }
}

void kvcAddStreamFile(const KvChar* name, int fd) {
  Locked lock;
  State& s = state();
  try {
    std::u16string key;
    if (!name || !readName(name, &key)) return;
    if (fd < 0) {
      s.streamFiles.erase(key);
      return;
    }
    auto stream = std::make_shared<Stream>();
    stream->fd = fd;
    s.streamFiles[key] = stream;
  } catch (...) {
  }
}

int64_t kvcStreamWritten(const KvChar* name) {
  Locked lock;
  State& s = state();
  try {
    std::u16string key;
    if (!name || !readName(name, &key)) return -1;
    auto it = s.streamFiles.find(key);
    return it == s.streamFiles.end() ? -1 : it->second->written;
  } catch (...) {
    return -1;
  }
}

size_t kvcGetMemoryFile(const KvChar* name, void* out, size_t cap) {
  Locked lock;
  State& s = state();
  try {
    std::u16string key;
    if (!name || !readName(name, &key)) return 0;
    auto it = s.memoryFiles.find(key);
    if (it == s.memoryFiles.end()) return 0;
    const Bytes& b = *it->second;
    if (out && cap) memcpy(out, b.data(), std::min(cap, b.size()));
    return b.size();
  } catch (...) {
    return 0;
  }
}

size_t kvcJournal(char* out, size_t cap) {
  Locked lock;
  return copyOut(state().journal, out, cap);
}

void kvcNote(const char* line) {
  Locked lock;
  State& s = state();
  try {
    std::string text = line ? line : "";
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    journal(s, "note(" + text + ")");
  } catch (...) {
  }
}

void kvcSetJournal(int on) {
  Locked lock;
  state().journalOn = on != 0;
}

int kvcEndCheck(char* report, size_t cap) {
  Locked lock;
  State& s = state();
  try {
    std::vector<std::string> lines(s.problems);
    size_t dropped = s.problemsDropped;
    for (const auto& kv : s.files) {
      lines.push_back(format("file %d (\"%s\") still open", kv.first, kv.second.name.c_str()));
    }
    std::vector<const Block*> blocks;
    blocks.reserve(s.live.size());
    for (const auto& kv : s.live) blocks.push_back(&kv.second);
    std::sort(blocks.begin(), blocks.end(), [](const Block* a, const Block* b) { return a->number < b->number; });
    for (const Block* b : blocks) {
      lines.push_back(format("block #%llu (%llu bytes, line %d) never released", (unsigned long long)b->number,
                             (unsigned long long)b->size, b->line));
      for (std::string& broken : brokenGuards(*b, "live block", std::string())) lines.push_back(std::move(broken));
    }
    if (dropped) lines.push_back(format("%llu more problems not listed", (unsigned long long)dropped));
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) text += '\n';
      text += lines[i];
    }
    copyOut(text, report, cap);
    return lines.empty() ? 1 : 0;
  } catch (...) {
    copyOut("end check ran out of memory", report, cap);
    return 0;
  }
}

int32_t kvcLastPalette(uint8_t* entries, int32_t capEntries) {
  Locked lock;
  State& s = state();
  if (entries && capEntries > 0) {
    size_t n = (size_t)std::min(capEntries, s.paletteCount);
    if (n) memcpy(entries, s.palette.data(), n * 4);
  }
  return s.paletteCount;
}

int32_t kvcTakePalette(const FltBitmap* bitmap, uint8_t* entries, int32_t capEntries) {
  Locked lock;
  State& s = state();
  const auto found = s.bitmapPalettes.find(bitmap);
  if (found == s.bitmapPalettes.end()) return -1;
  const int32_t count = (int32_t)(found->second.size() / 4);
  if (entries && capEntries > 0) {
    size_t n = (size_t)std::min(capEntries, count);
    if (n) memcpy(entries, found->second.data(), n * 4);
  }
  s.bitmapPalettes.erase(found);
  return count;
}

void* kvcLastModuleAddress(void) {
  Locked lock;
  return state().moduleAddress;
}

void kvcSetModuleLoadResult(int32_t result) {
  Locked lock;
  state().moduleLoadResult = result;
}

}  // extern "C"
