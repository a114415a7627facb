// Where rasconv's inputs come from (see input.h).
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "image_limits.h"
#include "output.h"
#include "ras_core.h"

namespace rasconv {

// Gives each input one of two reading modes, which open() settles through regular_. A regular file
// is read by offset, so readHead() leaves its position alone and readFile() can start again from
// byte 0. A stream gives its bytes once: what readHead() took must be handed on, as the count
// `have`, to readStream() or, with the bytes themselves, to spool(). After spool() the input
// counts as regular and is read by offset too. identityOf() stands apart and opens nothing; when
// stat fails for whatever reason, exists stays false.
FileIdentity identityOf(const std::string& path, int stdFd) {
  FileIdentity id;
  struct stat st;
  const int rc = path == "-" ? fstat(stdFd, &st) : stat(path.c_str(), &st);
  if (rc != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.regular = S_ISREG(st.st_mode);
  return id;
}

Input::~Input() {
  // Descriptor 0 is borrowed from the process, so own_ keeps it open here.
  if (own_ && fd_ >= 0) close(fd_);
}

bool Input::open(const std::string& path, std::string* error) {
  path_ = path;
  struct stat named;
  struct stat in;
  // "-", and /dev/stdin and the like when standard input is not a file: the
  // descriptor itself (opening it again may be refused, as for a pipe of
  // another user's, and would not share its position).
  const bool stdinItself = path == "-" || (stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) &&
                                            fstat(0, &in) == 0 && in.st_dev == named.st_dev &&
                                            in.st_ino == named.st_ino);
  if (stdinItself) {
    fd_ = 0;
    own_ = false;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = strerror(errno);
      return false;
    }
    // Set before the checks below, so that when one of them fails the destructor still closes the
    // descriptor.
    own_ = true;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *error = strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory";
    return false;
  }
  // Standard input from a file is read from where it stands, as a stream
  // would be, unless it stands at the start.
  regular_ = S_ISREG(st.st_mode) && (fd_ != 0 || lseek(fd_, 0, SEEK_CUR) == 0);
  // Zero for a stream, whose length is not known until it ends.
  size_ = regular_ ? int64_t(st.st_size) : 0;
  return true;
}

std::u16string Input::kernelName() const { return fdKernelName(fd_); }

size_t Input::readHead(uint8_t* out, size_t n, std::string* error) {
  return readUpTo(fd_, regular_ ? 0 : -1, out, n, error);
}

bool Input::spool(const uint8_t* head, size_t have, uint64_t limit, std::string* error) {
  const int mem = memfd_create("rasconv-input", MFD_CLOEXEC);
  if (mem < 0) {
    *error = std::string("cannot hold the stream: ") + strerror(errno);
    return false;
  }
  bool ok = writeAll(mem, head, std::min<uint64_t>(have, limit));
  // Counts the head even where it passes the limit: with have 4096 and limit 1000, 1000 bytes are
  // written, the loop is skipped and size_ becomes 1000.
  uint64_t total = have;
  uint8_t chunk[65536];
  while (ok && total < limit) {
    const ssize_t r = read(fd_, chunk, size_t(std::min<uint64_t>(sizeof chunk, limit - total)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = strerror(errno);
      close(mem);
      return false;
    }
    if (r == 0) break;
    ok = writeAll(mem, chunk, size_t(r));
    total += uint64_t(r);
  }
  if (!ok) {
    *error = std::string("cannot hold the stream: ") + strerror(errno);
    close(mem);
    return false;
  }
  // The stream is let go only once the copy is complete, so a failed spool leaves fd_ and own_ as
  // they were.
  if (own_) close(fd_);
  fd_ = mem;
  own_ = true;
  regular_ = true;
  size_ = int64_t(std::min(total, limit));
  return true;
}

bool Input::readStream(Buffer* out, size_t have, uint64_t limit, std::string* error) {
  size_t used = have;
  size_t room = std::max<size_t>(out->size(), size_t(1) << 16);
  if (!out->resize(room)) {
    *error = "out of memory";
    return false;
  }
  while (used < limit) {
    if (used == room) {
      // Doubles up to the limit. Since used equals room and is below limit here, room always grows
      // and the next read never asks for 0 bytes.
      room = size_t(std::min<uint64_t>(uint64_t(room) * 2, limit));
      if (!out->resize(room)) {
        *error = "out of memory";
        return false;
      }
    }
    const ssize_t r = read(fd_, out->data() + used, room - used);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = strerror(errno);
      return false;
    }
    if (r == 0) break;
    used += size_t(r);
  }
  out->resize(used);
  return true;
}

bool Input::readFile(Buffer* out, std::string* error) {
  clearInputShrank();
  const size_t expected = size_t(size_);
  // Big files are mapped: no copy, no fresh pages to clear.
  if (expected >= (size_t(1) << 20)) {
    void* p = mmap(nullptr, expected, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
    if (p != MAP_FAILED) {
      out->adoptMapping(p, expected);
      return true;
    }
  }
  // The spare byte lets the loop see growth: for a file measured at 100 bytes, a 101st byte ends
  // it, and otherwise a read returning 0 does. It also gives an empty file a buffer of one byte. A
  // failed mapping ends up here as well.
  if (!out->resize(expected + 1)) {
    *error = "out of memory";
    return false;
  }
  size_t used = 0;
  while (used <= expected) {
    const ssize_t r = pread(fd_, out->data() + used, expected + 1 - used, off_t(used));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = strerror(errno);
      return false;
    }
    if (r == 0) break;
    used += size_t(r);
  }
  // A file that grew while it was read is taken as it was measured.
  out->resize(std::min(used, expected));
  if (used < expected) {
    *error = "read error: the file shrank while it was read";
    return false;
  }
  return true;
}

bool prepareRasInput(Input& input, bool headerOnly, std::string* error) {
  if (input.regular()) return true;
  uint8_t head[ras::kHeaderSize];
  const size_t got = input.readHead(head, sizeof head, error);
  if (got == size_t(-1)) return false;
  // A stream that is not a Sun Raster file, or a header alone, is judged by
  // the module from its first bytes.
  if (headerOnly || got < sizeof head || memcmp(head, "\x59\xA6\x6A\x95", 4) != 0) return input.spool(head, got, got, error);
  RasHeader h;
  parseRasHeader(head, &h);
  if (!checkImageFits("Sun Raster", h.width, h.height, 0, -1, error)) return false;
  return input.spool(head, got, h.fileBound(), error);
}

}  // namespace rasconv
