// Where rasconv's bytes land (see output.h).
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace rasconv {

bool writeAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size > (1u << 30) ? (1u << 30) : size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// ---------------------------------------------------------------- FdSink

bool FdSink::init(size_t rowBytes) {
  capacity_ = std::max<size_t>(size_t(256) << 10, rowBytes * 2);
  return buffer_.resize(capacity_);
}

uint8_t* FdSink::reserve(size_t n) {
  if (used_ + n > capacity_ && !flush()) return nullptr;
  if (n > capacity_) {
    if (!buffer_.resize(n)) return nullptr;
    capacity_ = n;
  }
  return buffer_.data() + used_;
}

bool FdSink::put(const void* data, size_t n) {
  uint8_t* p = reserve(n);
  if (!p) return false;
  memcpy(p, data, n);
  used_ += n;
  return true;
}

bool FdSink::flush() {
  if (used_ && !writeAll(fd_, buffer_.data(), used_)) return false;
  used_ = 0;
  return true;
}

// ---------------------------------------------------------------- temporary outputs

namespace {

// The temporary file being written, removed if the process is interrupted.
char g_tempPath[4096];
volatile sig_atomic_t g_tempActive = 0;
mode_t g_umask = 022;

void onSignal(int sig) {
  if (g_tempActive) unlink(g_tempPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void installOutputCleanup() {
  g_umask = umask(022);
  umask(g_umask);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGHUP, onSignal);
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool TempFile::create(const std::string& target, std::string* error) {
  std::string templ = dirOf(target) + "/." + baseOf(target) + ".rasconv-XXXXXX";
  if (templ.size() >= sizeof g_tempPath) {
    *error = "the output path is too long";
    return false;
  }
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  fd_ = mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("cannot create a file in ") + dirOf(target) + ": " + strerror(errno);
    return false;
  }
  path_ = buf.data();
  target_ = target;
  fchmod(fd_, 0666 & ~g_umask);
  memcpy(g_tempPath, path_.c_str(), path_.size() + 1);
  g_tempActive = 1;
  return true;
}

void TempFile::closeFd() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TempFile::commit(std::string* error) {
  if (fd_ >= 0 && close(fd_) != 0) {
    fd_ = -1;
    *error = strerror(errno);
    discard();
    return false;
  }
  fd_ = -1;
  if (rename(path_.c_str(), target_.c_str()) != 0) {
    *error = std::string("cannot rename into place: ") + strerror(errno);
    discard();
    return false;
  }
  g_tempActive = 0;
  path_.clear();
  return true;
}

void TempFile::discard() {
  closeFd();
  if (!path_.empty()) {
    g_tempActive = 0;
    unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace rasconv
