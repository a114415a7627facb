// Steering and inspection of the stand-in kernel. The nine kernel operations
// themselves are declared in the module's host header; this is what tests,
// fuzzers, benchmarks and the command-line host use on top of them.
// The same functions are exported by name from the Windows stand-in Kvkrnu.dll.
#ifndef KV_CONTROL_H
#define KV_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "ras_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// Forget every fault, the journal, the block ledger, the memory files, and go
// back to checked mode. Files and blocks still open are reported by kvcEndCheck
// before a reset, not after.
FLT_EXPORT void kvcReset(void);

// Checked mode (the default): fresh blocks are filled with 0xCD and guarded by
// 16 bytes of 0xFD on each side; releases verify the guards. Fast mode hands
// out plain heap blocks (for benchmarks and the command-line host).
FLT_EXPORT void kvcSetChecked(int on);

// Guards of checked blocks: guard bytes on both sides (KV_GUARD_BYTES, the
// default), or a no-access page right after the block's last byte
// (KV_GUARD_PAGE_AFTER: a read or write one byte past the end faults) or right
// before its first byte (KV_GUARD_PAGE_BEFORE: one byte before it faults),
// with guard bytes up to the page edge on the other side. A reset goes back to
// the mode that the environment variable KV_GUARD_PAGES names ("after" or
// "before"; guard bytes when unset). Fast mode has no guards at all.
#define KV_GUARD_BYTES 0
#define KV_GUARD_PAGE_AFTER 1
#define KV_GUARD_PAGE_BEFORE 2
FLT_EXPORT void kvcSetGuardPages(int mode);
FLT_EXPORT int kvcGuardPages(void);
// Under AddressSanitizer and valgrind the guard bytes of a checked block are
// unreadable, so that the module's over- and under-reads are reported where
// they happen. A test that reads or breaks the guards on purpose opens those
// of one live checked block first (on 1), and may close them again (on 0);
// the release opens them in any case. Returns 1, or 0 for a pointer that is
// no live checked block. Without ASan or valgrind it only says which.
FLT_EXPORT int kvcExposeGuards(void* block, int on);

// Faults, counted from 1 since the last reset; 0 turns a fault off.
FLT_EXPORT void kvcFailAllocation(int k);                  // the k-th kvAllocate returns null
FLT_EXPORT void kvcShortRead(int k, uint32_t count);       // the k-th kvReadFile returns min(count, asked), reading that much
FLT_EXPORT void kvcOverRead(int k, uint32_t reported);     // the k-th kvReadFile moves no byte and returns reported
FLT_EXPORT void kvcShortWrite(int k, uint32_t count);      // the k-th kvWriteFile writes and returns min(count, asked)
FLT_EXPORT void kvcFailOpen(int on);                       // every kvOpenFile returns -1
FLT_EXPORT void kvcFailSeek(int k);                        // the k-th kvSeekFile returns -1 and moves nothing
FLT_EXPORT void kvcFakeFileSize(int on, int64_t size);     // the end of every file is reported as size

// Memory files: opening this name reads (and writes) the given bytes instead
// of the file system. The kernel keeps its own copy.
FLT_EXPORT void kvcAddMemoryFile(const KvChar* name, const void* data, size_t size);
// Copy out a memory file's current content; returns its size (copies at most cap bytes).
FLT_EXPORT size_t kvcGetMemoryFile(const KvChar* name, void* out, size_t cap);

// Stream files: opening this name writes to the host's descriptor fd (a pipe,
// a device, standard output) in order. A write anywhere but at the end moves
// nothing, reads return 0, the size is the count written; closing leaves fd
// open. fd -1 forgets the name.
FLT_EXPORT void kvcAddStreamFile(const KvChar* name, int fd);
// Bytes written to a stream file so far; -1 for a name that is not one.
FLT_EXPORT int64_t kvcStreamWritten(const KvChar* name);

// The journal: one text line per kernel call (and per kvcNote), e.g.
//   open("a.ras",0x0,0x100)=3   seek(3,22,0)=22   read(3,10)=10
//   alloc(1,65536,line=412)=#1   release(#1,line=530)   close(3)
//   palette(16)   moduleload   note(...)
// kvcJournal copies the whole journal (lines joined by '\n') and returns its
// full length; kvcNote adds a line of the caller's (callbacks log through it).
FLT_EXPORT size_t kvcJournal(char* out, size_t cap);
FLT_EXPORT void kvcNote(const char* line);
FLT_EXPORT void kvcSetJournal(int on);  // on by default; off for speed

// End check: every file opened since the reset closed, every block released
// exactly once, every allocate and release tagged with the module's tag, every
// guard intact. Returns 1 when all holds, else 0 with the problems in report.
FLT_EXPORT int kvcEndCheck(char* report, size_t cap);

// The last palette handed to kvSetPalette: entry count and 4-byte entries.
FLT_EXPORT int32_t kvcLastPalette(uint8_t* entries, int32_t capEntries);
// The last palette handed to kvSetPalette for this bitmap: entry count (-1
// when none was since the reset or since it was last taken) and at most
// capEntries 4-byte entries; the kernel then forgets it. Loads on several
// threads each take their own bitmap's.
FLT_EXPORT int32_t kvcTakePalette(const FltBitmap* bitmap, uint8_t* entries, int32_t capEntries);
// The address last passed to kvOnModuleLoad, and the value it returns.
FLT_EXPORT void* kvcLastModuleAddress(void);
FLT_EXPORT void kvcSetModuleLoadResult(int32_t result);

#ifdef __cplusplus
}
#endif

#endif  // KV_CONTROL_H
