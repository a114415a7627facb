// Parallel batches (see jobs.h).
#include "jobs.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "formats.h"
#include "formats/tiff.h"
#include "output.h"
#include "ras_core.h"

namespace rasconv {

int processorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

uint64_t defaultMemoryBudget() {
  uint64_t available = 0;
  if (FILE* f = fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) available = uint64_t(kib) << 10;
    fclose(f);
  }
  if (available == 0) available = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  return std::max<uint64_t>(available / 2, uint64_t(256) << 20);
}

bool parseWholeNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  uint64_t n = 0;
  for (char c : text) {
    const uint64_t digit = uint64_t(c - '0');
    if (n > (max - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

bool parseByteSize(const std::string& text, uint64_t* bytes) {
  const size_t digits = text.find_first_not_of("0123456789");
  int shift = 0;
  if (digits != std::string::npos) {
    const char unit = char(toupper(static_cast<unsigned char>(text[digits])));
    shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : unit == 'T' ? 40 : -1;
    if (shift < 0 || digits + 1 != text.size()) return false;
  }
  uint64_t n = 0;
  if (!parseWholeNumber(text.substr(0, digits), UINT64_MAX >> shift, &n) || n == 0) return false;
  *bytes = n << shift;
  return true;
}

namespace {

// What every conversion takes besides its image: buffers, libraries, the process.
constexpr uint64_t kBaseCost = uint64_t(16) << 20;

// The first bytes of a file (all of a small one), or none.
std::string headOf(const std::string& path, size_t n, uint64_t* size) {
  std::string head;
  // Only regular files are looked into: opening a FIFO would wait for its writer.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return head;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return head;
  *size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  head.resize(n);
  const ssize_t got = pread(fd, &head[0], n, 0);
  close(fd);
  head.resize(got > 0 ? size_t(got) : 0);
  return head;
}

}  // namespace

uint64_t decodeMemoryEstimate(const std::string& path) {
  uint64_t size = 0;
  const std::string head = headOf(path, ras::kHeaderSize, &size);
  if (head.size() < size_t(ras::kHeaderSize)) return kBaseCost;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(head.data());
  const int64_t row = ras::rowLength(ras::field16(h, 4), int32_t(ras::field16(h, 12)));
  if (row < 0) return kBaseCost;
  const uint64_t padded = uint64_t(ras::paddedRowLength(row));
  const uint64_t height = ras::field16(h, 8);
  // A run-length image is expanded whole (one row more than its height); plain rows are read one at a time.
  const bool encoded = ras::field16(h, 20) == ras::RT_BYTE_ENCODED;
  return kBaseCost + (encoded ? (height + 1) * padded : 0) + 8 * padded;
}

uint64_t encodeMemoryEstimate(const std::string& path) {
  uint64_t size = 0;
  const std::string head = headOf(path, 64 << 10, &size);
  const uint8_t* h = reinterpret_cast<const uint8_t*>(head.data());
  uint64_t width = 0, height = 0;
  for (const Format* f : allFormats()) {
    if (!f->sniff || !f->read || !f->sniff(h, head.size())) continue;
    ImageShape shape;
    std::string ignored;
    if (f->judge && f->judge(h, head.size(), head.size() == size, &shape, &ignored) == Judged::Ok) {
      width = shape.width;
      height = shape.height;
    } else if (strcmp(f->name, "tif") == 0 && size > 0 && size == uint64_t(size_t(size))) {
      // A TIFF's directory may be anywhere: the file is mapped and libtiff reads only the directory.
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      void* p = fd >= 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
      if (fd >= 0) close(fd);
      if (p != MAP_FAILED) {
        tiffImageSize(static_cast<const uint8_t*>(p), size, &width, &height);
        munmap(p, size);
      }
    }
    break;
  }
  // The image at up to four 8-bit channels (read as 16 bits at worst), the
  // quantizer's RGBA copy and index image, and the file itself.
  const uint64_t pixels = width * height;
  return kBaseCost + size + pixels * (8 + 5);
}

namespace {

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its standard error
  std::string said;
  bool done = false;
  bool ok = false;
};

void drain(Child& c) {
  char buf[4096];
  while (true) {
    const ssize_t n = read(c.err, buf, sizeof buf);
    if (n > 0) {
      c.said.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      close(c.err);
      c.err = -1;
    }
    return;  // 0: the child closed it; -1 EAGAIN: nothing more for now
  }
}

}  // namespace

namespace {

// The workers running, for the parent's signal handler: a parent ended by a
// signal ends them first and waits for them, so that each removes its
// temporary file and none outlives the batch. (A parent killed outright is
// outlived only until the kernel sends them its death signal.)
constexpr int kMaxWorkers = 1024;
volatile pid_t g_workers[kMaxWorkers];

void endWorkers() {
  for (int k = 0; k < kMaxWorkers; ++k)
    if (g_workers[k] > 0) kill(g_workers[k], SIGTERM);
  for (int k = 0; k < kMaxWorkers; ++k) {
    if (g_workers[k] <= 0) continue;
    int status;
    while (waitpid(g_workers[k], &status, 0) < 0 && errno == EINTR) {
    }
    g_workers[k] = 0;
  }
}

void setWorker(pid_t pid, pid_t value) {
  for (int k = 0; k < kMaxWorkers; ++k)
    if (g_workers[k] == pid) {
      g_workers[k] = value;
      return;
    }
}

// How a worker ended, for the message that names its file.
std::string howItEnded(int status) {
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                  strsignal(WTERMSIG(status)) + ")";
  return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

size_t runInParallel(size_t count, int maxJobs, uint64_t budget, const std::vector<uint64_t>& cost,
                     const std::vector<std::string>& names, const std::function<bool(size_t)>& run,
                     bool progress) {
  std::vector<Child> children(count);
  size_t next = 0, shown = 0, finished = 0, failed = 0;
  int running = 0;
  uint64_t inUse = 0;
  maxJobs = std::min(maxJobs, kMaxWorkers);
  fflush(stdout);
  fflush(stderr);
  const pid_t parent = getpid();
  setTerminationHook(&endWorkers);
  while (shown < count) {
    // Start what fits: in input order, never passing maxJobs or the budget
    // (a job that alone passes the budget waits until nothing else runs).
    while (next < count && running < maxJobs && (running == 0 || inUse + cost[next] <= budget)) {
      int fds[2];
      Child& c = children[next];
      if (pipe2(fds, O_CLOEXEC) != 0) break;
      // Blocked until the worker is in the table, so that a signal between
      // the fork and the entry cannot miss it.
      sigset_t all, before;
      sigfillset(&all);
      sigprocmask(SIG_BLOCK, &all, &before);
      const pid_t pid = fork();
      if (pid < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(fds[0]);
        close(fds[1]);
        break;
      }
      if (pid == 0) {
        // A worker ends with its parent, even one killed outright; if the
        // parent is gone already, the death signal will never come.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        setTerminationHook(nullptr);
        for (int k = 0; k < kMaxWorkers; ++k) g_workers[k] = 0;
        // Forked without exec: the other workers' pipes are the parent's alone
        // (held here they would use up the worker's descriptors, and keep
        // a finished worker's pipe open).
        for (size_t k = 0; k < next; ++k)
          if (children[k].err >= 0) close(children[k].err);
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        reportTemporaryFilesTo(2);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        const bool ok = run(next);
        fflush(stdout);
        fflush(stderr);
        _exit(ok ? 0 : 1);
      }
      setWorker(0, pid);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      close(fds[1]);
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      c.pid = pid;
      c.err = fds[0];
      ++running;
      inUse += cost[next];
      ++next;
    }
    if (running == 0 && next < count) {
      // No process could be made: the rest run here, one after another.
      for (; next < count; ++next) {
        children[next].ok = run(next);
        children[next].done = true;
        ++finished;
      }
    }
    // Wait for output or an exit; keep pipes drained so that no child blocks on a full pipe.
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = shown; i < next; ++i)
      if (children[i].err >= 0) {
        polls.push_back(pollfd{children[i].err, POLLIN, 0});
        which.push_back(i);
      }
    if (!polls.empty()) poll(polls.data(), polls.size(), 100);
    for (size_t k = 0; k < polls.size(); ++k)
      if (polls[k].revents) drain(children[which[k]]);
    int status;
    pid_t pid;
    // With every pipe at its end, only an exit can come: wait for it.
    bool block = polls.empty() && running > 0;
    while ((pid = waitpid(-1, &status, block ? 0 : WNOHANG)) > 0) {
      block = false;
      setWorker(pid, 0);
      for (size_t i = shown; i < next; ++i) {
        Child& c = children[i];
        if (c.pid != pid) continue;
        if (c.err >= 0) {
          fcntl(c.err, F_SETFL, 0);  // the child is gone: read the rest to the end
          drain(c);
        }
        c.done = true;
        c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // The worker's temporary file, if it died with one: removed by the
        // exact name it reported, and nothing else.
        const std::string left = takeTemporaryReports(&c.said);
        const bool removed = !left.empty() && unlink(left.c_str()) == 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
          c.said += "rasconv: " + (names[i] == "-" ? std::string("standard input") : names[i]) +
                    ": the conversion " + howItEnded(status) +
                    (removed ? "; its temporary file " + left + " was removed" : "") + "\n";
        --running;
        inUse -= cost[i];
        ++finished;
        break;
      }
    }
    // Pass on, in input order, everything that is complete.
    bool moved = false;
    while (shown < next && children[shown].done) {
      Child& c = children[shown];
      if (progress) fputs("\r\033[K", stderr);
      fwrite(c.said.data(), 1, c.said.size(), stderr);
      if (!c.ok) ++failed;
      ++shown;
      moved = true;
    }
    if (progress && (moved || finished)) {
      fprintf(stderr, "\r\033[K[%zu/%zu]", finished, count);
      if (shown == count) fputs("\r\033[K", stderr);
    }
    fflush(stderr);
  }
  setTerminationHook(nullptr);
  return failed;
}

}  // namespace rasconv
