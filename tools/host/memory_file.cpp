// Memory files and descriptor sources (see memory_file.h).
#include "memory_file.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rasconv {

MemoryFile::~MemoryFile() {
  // fd_ stays -1 until open succeeds, so a file never opened closes nothing.
  if (fd_ >= 0) close(fd_);
}

bool MemoryFile::open(const char* tag, std::string* error) {
  fd_ = memfd_create(tag, MFD_CLOEXEC);
  if (fd_ < 0) *error = std::string("cannot make a memory file: ") + strerror(errno);
  return fd_ >= 0;
}

bool MemoryFile::append(const void* data, size_t n, std::string* error) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // Writes at size_, not at the descriptor's own position, which pwrite leaves alone. After 3 of
    // 10 bytes, the next pass writes the other 7 at size_ + 3.
    const ssize_t w = pwrite(fd_, p, n, off_t(size_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = std::string("cannot fill a memory file: ") + strerror(errno);
      // Bytes written before the failure stay in the file and in size_.
      return false;
    }
    p += w;
    n -= size_t(w);
    size_ += w;
  }
  return true;
}

int64_t MemoryFile::currentSize() const {
  struct stat st;
  return fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
}

FdSource::FdSource(int fd) : fd_(fd) {
  struct stat st;
  // A failed fstat gives 0 here, where currentSize gives -1.
  size_ = fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
}

}  // namespace rasconv
