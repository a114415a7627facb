// Files a host holds for the module: a memory file (memfd) that the kernel
// opens by the name /proc/self/fd/N, unique to the process while it is open,
// for bytes that come from memory or in pieces; and a descriptor of the
// host's own, as a source of a decode.
#ifndef RASCONV_MEMORY_FILE_H
#define RASCONV_MEMORY_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "host.h"

namespace rasconv {

class MemoryFile : public RasSource {
 public:
  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  virtual ~MemoryFile();
  // Makes the (empty) file; tag names it in /proc/self/fd listings.
  bool open(const char* tag, std::string* error);
  // Adds bytes at the end.
  bool append(const void* data, size_t n, std::string* error);
  // Up to n bytes from offset; size_t(-1) on a read error.
  size_t readAt(int64_t offset, uint8_t* out, size_t n, std::string* error) const {
    return readUpTo(fd_, offset, out, n, error);
  }
  // The size as the descriptor says (the kernel may have written to it).
  int64_t currentSize() const;

  std::u16string kernelName() const override { return fdKernelName(fd_); }
  int fd() const override { return fd_; }
  int64_t size() const override { return size_; }  // bytes appended
  size_t readHead(uint8_t* out, size_t n, std::string* error) override { return readAt(0, out, n, error); }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

// A descriptor of the host's (not closed here), of the size it has when made.
class FdSource : public RasSource {
 public:
  explicit FdSource(int fd);
  std::u16string kernelName() const override { return fdKernelName(fd_); }
  int fd() const override { return fd_; }
  int64_t size() const override { return size_; }
  size_t readHead(uint8_t* out, size_t n, std::string* error) override { return readUpTo(fd_, 0, out, n, error); }

 private:
  int fd_;
  int64_t size_ = 0;
};

}  // namespace rasconv

#endif  // RASCONV_MEMORY_FILE_H
