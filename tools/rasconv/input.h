// Where rasconv's inputs come from: a file or a stream (standard input, a
// pipe, a FIFO, /dev/stdin, <(...)), opened once, judged from its first
// bytes, and read no further than the image it announces can need.
#ifndef RASCONV_INPUT_H
#define RASCONV_INPUT_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "host.h"
#include "image.h"

namespace rasconv {

// What an input is, from stat before it is opened (item of the same-file check).
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool regular = false;
};
// The identity of a path ("-": standard input, fd 0), following links.
FileIdentity identityOf(const std::string& path, int stdFd);

class Input : public RasSource {
 public:
  ~Input();
  // Opens path ("-" is standard input); refuses a directory.
  bool open(const std::string& path, std::string* error);
  bool regular() const { return regular_; }
  int fd() const override { return fd_; }
  int64_t size() const override { return size_; }  // regular files only
  // A name the kernel opens to read this input: /proc/self/fd/N of the file,
  // or of a memory file the stream was spooled into.
  std::u16string kernelName() const override;
  // Reads a stream into a memory file, at most limit bytes (the first
  // `have` of them already in head); the input is then read through it.
  bool spool(const uint8_t* head, size_t have, uint64_t limit, std::string* error);
  // Up to n bytes from the start of the input (a stream: the bytes not yet read).
  size_t readHead(uint8_t* out, size_t n, std::string* error) override;
  // Reads the rest of a stream into out (after the have bytes already there),
  // stopping at limit bytes in all.
  bool readStream(Buffer* out, size_t have, uint64_t limit, std::string* error);
  // The whole of a regular file: mapped when big (see inputShrank), else read.
  bool readFile(Buffer* out, std::string* error);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool own_ = false;
  bool regular_ = false;
  int64_t size_ = 0;
};

// Makes a stream readable by the kernel's name for it: spooled into memory,
// no further than the image its header announces can need, and only its
// header when headerOnly (info). A stream that does not start as a Sun
// Raster file is spooled no further than its first bytes, for the module to
// refuse. Files are left as they are.
bool prepareRasInput(Input& input, bool headerOnly, std::string* error);

}  // namespace rasconv

#endif  // RASCONV_INPUT_H
