// Where rasconv's bytes land (see output.h).
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "host.h"
#include "kv_control.h"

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

// The temporary file being written, removed if the process is ended by a
// signal; its name is made before the file is, so that the handler only
// unlinks it (unlink is safe in a signal handler).
char g_tempPath[4096];
volatile sig_atomic_t g_tempActive = 0;
mode_t g_umask = 022;
// A worker's pipe to its parent, where each temporary file is reported (-1: none).
int g_reportFd = -1;
void (*volatile g_terminationHook)() = nullptr;

// Every signal whose default action ends the process and that can be caught.
const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                              SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
struct sigaction g_previous[_NSIG];

// Faults raised by an instruction: returning runs it again, under the action
// restored here (the default, or a sanitizer's report).
bool isFault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP; }

void onSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (g_tempActive) unlink(g_tempPath);
  g_tempActive = 0;
  if (void (*hook)() = g_terminationHook) hook();
  sigaction(sig, &g_previous[sig], nullptr);
  // Sent by a process (or a timer): sent again, now to end the process as it would have.
  if (!isFault(sig) || !info || info->si_code <= 0) raise(sig);
  errno = saved;
}

void installOne(int sig) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;  // kept ignored (nohup)
  g_previous[sig] = old;
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_sigaction = &onSignal;
  act.sa_flags = SA_SIGINFO;
  sigfillset(&act.sa_mask);
  sigaction(sig, &act, nullptr);
}

void report(const std::string& record) {
  if (g_reportFd >= 0) (void)writeAll(g_reportFd, record.data(), record.size());
}

// How a worker's reports are told from what it says on standard error: no
// message holds a 0 byte, and no file name does.
const char kTempMark[] = "rasconv-temporary:";
const char kTempDoneMark[] = "rasconv-temporary-gone";

}  // namespace

void installOutputCleanup() {
  g_umask = umask(022);
  umask(g_umask);
  for (int sig : kEndingSignals) installOne(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) installOne(sig);
  // A file-size limit makes the write fail with EFBIG, reported as any other write error.
  signal(SIGXFSZ, SIG_IGN);
}

void setTerminationHook(void (*hook)()) { g_terminationHook = hook; }

void reportTemporaryFilesTo(int fd) { g_reportFd = fd; }

std::string takeTemporaryReports(std::string* said) {
  std::string left, rest;
  size_t at = 0;
  while (at < said->size()) {
    const size_t zero = said->find('\0', at);
    if (zero == std::string::npos) {
      rest.append(*said, at, std::string::npos);
      break;
    }
    rest.append(*said, at, zero - at);
    const size_t end = said->find('\0', zero + 1);
    if (end == std::string::npos) break;  // a report cut short: the worker died writing it
    const std::string record = said->substr(zero + 1, end - zero - 1);
    if (record.rfind(kTempMark, 0) == 0) left = record.substr(strlen(kTempMark));
    else if (record == kTempDoneMark) left.clear();
    at = end + 1;
  }
  *said = rest;
  return left;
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

namespace {

// A fresh, empty file beside target: ".NAME.rasconv-XXXXXX", with NAME cut so
// that the temporary name is never longer than the longest name the
// directory takes.
int makeTemp(const std::string& target, std::string* path, std::string* error) {
  const std::string dir = dirOf(target);
  std::string base = baseOf(target);
  long nameMax = pathconf(dir.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = 255;
  const size_t fixed = strlen(".") + strlen(".rasconv-XXXXXX");
  if (base.size() + fixed > size_t(nameMax)) base.resize(size_t(nameMax) > fixed ? size_t(nameMax) - fixed : 0);
  std::string templ = dir + "/." + base + ".rasconv-XXXXXX";
  if (templ.size() >= sizeof g_tempPath) {
    *error = "the output path is too long";
    return -1;
  }
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // No signal comes between the file's making and the handler's knowing
  // its name (and the parent's, for a worker): it waits until then.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    *error = std::string("cannot create a file in ") + dir + ": " + strerror(err);
    return -1;
  }
  *path = buf.data();
  memcpy(g_tempPath, path->c_str(), path->size() + 1);
  g_tempActive = 1;
  // Before a byte is written, the parent of a worker learns the exact name.
  report(std::string(1, '\0') + kTempMark + *path + std::string(1, '\0'));
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return fd;
}

// The extended attributes of the file replaced, onto its replacement (as
// cp --preserve=xattr): user attributes, and the others the file system and
// the user's rights allow (an access control list among them). One that
// cannot be set is left out.
void copyAttributes(const std::string& from, int to) {
  std::vector<char> names(4096);
  ssize_t n;
  while ((n = listxattr(from.c_str(), names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t need = listxattr(from.c_str(), nullptr, 0);
    if (need < 0) return;
    names.resize(size_t(need) + 1);
  }
  std::vector<char> value;
  for (ssize_t at = 0; at < n; at += ssize_t(strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    const ssize_t size = getxattr(from.c_str(), name, nullptr, 0);
    if (size < 0) continue;
    value.resize(size_t(size) + 1);
    const ssize_t got = getxattr(from.c_str(), name, value.data(), value.size());
    if (got >= 0) (void)fsetxattr(to, name, value.data(), size_t(got), 0);
  }
}

std::string identityKey(dev_t dev, ino_t ino, const std::string& name) {
  return std::to_string(uint64_t(dev)) + ":" + std::to_string(uint64_t(ino)) + (name.empty() ? "" : "/" + name);
}

}  // namespace

bool Output::plan(const std::string& path, bool noClobber, std::string* error) {
  path_ = path;
  struct stat st;
  if (path == "-") {
    kind_ = Kind::Stdout;
    if (fstat(1, &st) == 0) {
      exists_ = true;
      regular_ = S_ISREG(st.st_mode);
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    key_ = "-";
    return true;
  }
  target_ = path;
  struct stat lst;
  if (lstat(path.c_str(), &lst) != 0) {
    if (errno != ENOENT) {
      *error = strerror(errno);
      return false;
    }
  } else if (S_ISLNK(lst.st_mode)) {
    if (stat(path.c_str(), &st) != 0) {
      *error = errno == ENOENT ? std::string("is a symbolic link to a file that does not exist (not followed)")
                               : std::string(strerror(errno));
      return false;
    }
    // The link stays; a regular file it leads to is what is replaced (any
    // other file is opened through the link).
    if (S_ISREG(st.st_mode)) {
      char* real = realpath(path.c_str(), nullptr);
      if (!real) {
        *error = strerror(errno);
        return false;
      }
      target_ = real;
      free(real);
    }
  }
  if (stat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = strerror(errno);
      return false;
    }
    // A new file: its directory must be there.
    struct stat dst;
    const std::string dir = dirOf(target_);
    if (stat(dir.c_str(), &dst) != 0) {
      *error = "cannot write into " + dir + ": " + strerror(errno);
      return false;
    }
    if (!S_ISDIR(dst.st_mode)) {
      *error = "cannot write into " + dir + ": " + strerror(ENOTDIR);
      return false;
    }
    kind_ = Kind::NewFile;
    regular_ = true;
    key_ = identityKey(dst.st_dev, dst.st_ino, baseOf(target_));
    return true;
  }
  exists_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  key_ = identityKey(dev_, ino_, "");
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory";
    return false;
  }
  if (noClobber) {
    *error = "exists; kept (--no-clobber)";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    kind_ = Kind::Device;
    struct stat out;
    sameAsStdout_ = fstat(1, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
    return true;
  }
  // Replaced only where opening it for writing would be allowed to the user
  // who runs the tool (root may, as with cp).
  const int probe = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) {
    *error = strerror(errno);
    return false;
  }
  close(probe);
  kind_ = Kind::Replace;
  regular_ = true;
  mode_ = st.st_mode & 07777;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  return true;
}

bool Output::open(std::string* error) {
  switch (kind_) {
    case Kind::Stdout:
      fd_ = 1;
      return true;
    case Kind::Device:
      if (sameAsStdout_) {
        // /dev/stdout and the like: the descriptor itself (opening it again
        // may be refused, as for a pipe of another user's).
        fd_ = 1;
        return true;
      }
      fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) {
        *error = std::string("cannot write: ") + strerror(errno);
        return false;
      }
      return true;
    case Kind::NewFile:
    case Kind::Replace:
      fd_ = makeTemp(target_, &temp_, error);
      if (fd_ < 0) return false;
      if (kind_ == Kind::Replace) {
        // The owner first (a change of owner clears the set-id bits), then the mode.
        // An ordinary user keeps the group where a member of it (else the
        // group is the user's own); root keeps the owner too.
        const bool kept = fchown(fd_, geteuid() == 0 ? uid_ : uid_t(-1), gid_) == 0;
        (void)kept;
        copyAttributes(target_, fd_);
        fchmod(fd_, mode_);
      } else {
        fchmod(fd_, 0666 & ~g_umask);
      }
      return true;
    case Kind::None: break;
  }
  *error = "not planned";
  return false;
}

std::u16string Output::kernelName() {
  const std::u16string name = fdKernelName(fd_);
  if (kind_ == Kind::Device || kind_ == Kind::Stdout) {
    kvcAddStreamFile(name.c_str(), fd_);
    stream_ = true;
  }
  return name;
}

bool Output::commit(std::string* error) {
  if (stream_) {
    kvcAddStreamFile(fdKernelName(fd_).c_str(), -1);
    stream_ = false;
  }
  if (fd_ == 1) return true;
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && close(fd) != 0) {
    *error = strerror(errno);
    discard();
    return false;
  }
  if (temp_.empty()) return true;
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    *error = std::string("cannot rename into place: ") + strerror(errno);
    discard();
    return false;
  }
  g_tempActive = 0;
  temp_.clear();
  report(std::string(1, '\0') + kTempDoneMark + std::string(1, '\0'));
  return true;
}

void Output::discard() {
  if (stream_) {
    kvcAddStreamFile(fdKernelName(fd_).c_str(), -1);
    stream_ = false;
  }
  if (fd_ >= 0 && fd_ != 1) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    // Removed before the handler forgets it, so that no signal between the two leaves it.
    unlink(temp_.c_str());
    g_tempActive = 0;
    temp_.clear();
    report(std::string(1, '\0') + kTempDoneMark + std::string(1, '\0'));
  }
}

}  // namespace rasconv
