// Where rasconv's bytes land: buffered writes to a descriptor, and outputs
// written to a temporary file beside the target and renamed into place.
#ifndef RASCONV_OUTPUT_H
#define RASCONV_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "image.h"

namespace rasconv {

// Writes all of data to fd; false on failure (errno says why).
bool writeAll(int fd, const void* data, size_t size);

// Buffered output to a file descriptor.
class FdSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool init(size_t rowBytes);
  // Room for n bytes at the end of the buffer (flushing first when needed).
  uint8_t* reserve(size_t n);
  void commit(size_t n) { used_ += n; }
  bool put(const void* data, size_t n);
  bool flush();

 private:
  int fd_;
  Buffer buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

// Removes the temporary output when the process is interrupted; main calls it once.
void installOutputCleanup();

// A fresh, empty file beside target, renamed onto it by commit and removed
// otherwise.
class TempFile {
 public:
  ~TempFile() { discard(); }
  bool create(const std::string& target, std::string* error);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void closeFd();
  bool commit(std::string* error);
  void discard();

 private:
  int fd_ = -1;
  std::string path_;
  std::string target_;
};

// The directory and the last part of a path ("." and the path when it has no slash).
std::string dirOf(const std::string& path);
std::string baseOf(const std::string& path);

}  // namespace rasconv

#endif  // RASCONV_OUTPUT_H
