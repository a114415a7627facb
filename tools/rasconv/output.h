// Where rasconv's bytes land: buffered writes to a descriptor, and outputs
// written to a temporary file beside the target and renamed into place.
#ifndef RASCONV_OUTPUT_H
#define RASCONV_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <sys/types.h>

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

// Removes the temporary output when the process is ended by any signal that
// can be caught (SIGXFSZ is ignored: the write fails with EFBIG instead);
// main calls it once.
void installOutputCleanup();
// Called by that handler after the temporary file is removed (the parent of
// a batch ends its workers there); null for none.
void setTerminationHook(void (*hook)());

// A worker of a batch reports over fd (its standard error, a pipe to its
// parent) the exact name of each temporary file before it writes into it,
// and when the file is gone (renamed into place or removed).
void reportTemporaryFilesTo(int fd);
// Strips those reports from what a worker said; returns the temporary file
// it left behind (empty when none), for the parent to remove.
std::string takeTemporaryReports(std::string* said);

// One output of a conversion. Planned (checked) before any input is read,
// opened when its conversion starts, committed when it has succeeded:
// - a regular file (new, or replacing one) is written to a temporary file
//   beside it and renamed into place, keeping the replaced file's mode (and
//   owner, as root); through a symbolic link it is the link's target that
//   is replaced;
// - anything else that exists (a device, a FIFO, /dev/null, /dev/stdout) is
//   opened and written into, as every peer does, never replaced;
// - "-" is standard output.
class Output {
 public:
  ~Output() { discard(); }
  // Checks path as an output. noClobber refuses any existing output.
  bool plan(const std::string& path, bool noClobber, std::string* error);
  // Whether it exists as a regular file, and which (for the same-file check).
  bool existingRegular() const { return regular_ && exists_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // The same key for two outputs that are one file, existing or not.
  const std::string& key() const { return key_; }
  bool isStandardOutput() const { return kind_ == Kind::Stdout; }
  const std::string& path() const { return path_; }

  // Opens for writing; fd() is where the bytes go.
  bool open(std::string* error);
  int fd() const { return fd_; }
  // A name the kernel writes to: the temporary file, or a stream file on fd().
  std::u16string kernelName();
  bool commit(std::string* error);
  // Removes what a failed conversion wrote to a temporary file (a device or
  // stream keeps what it was sent).
  void discard();

 private:
  enum class Kind { None, NewFile, Replace, Device, Stdout };
  Kind kind_ = Kind::None;
  std::string path_;
  std::string target_;  // the file replaced or made (a link's target)
  bool exists_ = false;
  bool regular_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mode_t mode_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string key_;
  int fd_ = -1;
  std::string temp_;
  bool stream_ = false;
  bool sameAsStdout_ = false;  // a device that is standard output's own file
};

// The directory and the last part of a path ("." and the path when it has no slash).
std::string dirOf(const std::string& path);
std::string baseOf(const std::string& path);

}  // namespace rasconv

#endif  // RASCONV_OUTPUT_H
