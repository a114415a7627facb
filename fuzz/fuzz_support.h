// Shared pieces of the fuzz targets: a failing check that aborts (so libFuzzer
// and the replay programs both see it), the kernel's end check, a reader of
// the fuzzer's input and a host's probe. The run-length reference coder and
// decoder are the tests' own (rle_reference.h).
#ifndef RAS_FUZZ_SUPPORT_H
#define RAS_FUZZ_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kv_control.h"
#include "ras_host.h"
#include "rle_reference.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  abort();
}

#define FUZZ_CHECK(cond)                                   \
  do {                                                     \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

[[noreturn]] inline void failEqual(const char* file, int line, const char* what, long long a, long long b) {
  fprintf(stderr, "%s:%d: check failed: %s (%lld vs %lld)\n", file, line, what, a, b);
  abort();
}

#define FUZZ_CHECK_EQ(a, b)                                                                          \
  do {                                                                                               \
    const long long fuzzA = static_cast<long long>(a), fuzzB = static_cast<long long>(b);            \
    if (fuzzA != fuzzB) ::fuzz::failEqual(__FILE__, __LINE__, #a " == " #b, fuzzA, fuzzB);           \
  } while (0)

// Nothing leaked, nothing released twice, every guard whole.
inline void requireEndCheck() {
  static char report[8192];
  if (kvcEndCheck(report, sizeof report) != 1) {
    fprintf(stderr, "kernel end check failed:\n%s\n", report);
    abort();
  }
}

// Takes values from the input, front to back; an exhausted input reads as 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u16() { return static_cast<uint32_t>(byte()) << 8 | byte(); }
  uint32_t u32() { return u16() << 16 | u16(); }
  // A value in 0..n-1 (n > 0).
  uint32_t below(uint32_t n) { return (n <= 256 ? byte() : u16()) % n; }
  size_t left() const { return size_ - pos_; }
  const uint8_t* rest() const { return data_ + pos_; }
  // Takes up to n bytes and returns how many were taken, copied to out.
  size_t take(uint8_t* out, size_t n) {
    const size_t k = n < left() ? n : left();
    if (k) memcpy(out, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Probes a file the way a host does: opens it through the kernel, asks
// fltInfo to describe it into info, closes it. Returns fltInfo's status.
inline int32_t probeFile(const KvChar* name, FltFileInfo* info) {
  const KvFile f = kvOpenFile(name, KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  FUZZ_CHECK(f != KV_INVALID_FILE);
  FltInfoRequest probe;
  memset(&probe, 0, sizeof probe);
  probe.file = f;
  probe.fileInfo = info;
  const int32_t status = fltInfo(&probe);
  kvCloseFile(f);
  return status;
}

}  // namespace fuzz

#endif  // RAS_FUZZ_SUPPORT_H
