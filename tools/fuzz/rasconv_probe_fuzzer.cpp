// rasconv's Sun Raster input path: the input as a file, or (when it fits a
// pipe) as a stream that is judged from its first bytes and spooled, then
// fltInfo, the tool's own checks (pixel limit, a plain file's size, a
// run-length stream walked for what it makes) and the decode through
// fltLoad into PNM. A decode without --partial that succeeds must have had
// every row from the module: the tool's judgement of a file that cannot fill
// its image must agree with the module's expansion. The kernel must be left
// with every file closed and every block released.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "formats.h"
#include "fuzz_support.h"
#include "host.h"
#include "input.h"
#include "kv_control.h"
#include "output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvcReset();
  kvcSetJournal(0);
  rasconv::setMaxPixels(uint64_t(1) << 20);
  static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(sink >= 0);

  // Odd sizes go through a pipe (a stream), even ones through a memory file.
  const bool stream = (size & 1) != 0 && size < 60000;
  int fds[2] = {-1, -1};
  if (stream) {
    FUZZ_CHECK(pipe(fds) == 0);
    FUZZ_CHECK(rasconv::writeAll(fds[1], data, size));
    close(fds[1]);
  } else {
    fds[0] = memfd_create("probe", MFD_CLOEXEC);
    FUZZ_CHECK(fds[0] >= 0);
    FUZZ_CHECK(rasconv::writeAll(fds[0], data, size));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  const bool partial = size % 3 == 0;

  {
    rasconv::Input input;
    std::string error;
    FUZZ_CHECK(input.open(path, &error));
    FUZZ_CHECK(input.regular() == !stream);
    if (rasconv::prepareRasInput(input, false, &error)) {
      FUZZ_CHECK(input.regular());
      rasconv::DecodeOptions options;
      options.partial = partial;
      rasconv::DecodeSummary summary;
      rasconv::RasInfo info;
      std::string ignored;
      const bool described = rasconv::probeRas(input.kernelName(), &info, &ignored);
      rasconv::FormatWriters writers(nullptr, true, sink, rasconv::WriteOptions());
      const bool ok = rasconv::decodeRas(input, options, writers, &summary, &error);
      FUZZ_CHECK(ok || !error.empty());
      if (ok) {
        FUZZ_CHECK(described);
        FUZZ_CHECK(uint64_t(info.width) * uint64_t(info.height) <= (uint64_t(1) << 20));
        if (!partial) FUZZ_CHECK(summary.rowsDelivered == info.height);
      }
    } else {
      FUZZ_CHECK(!error.empty());
    }
  }
  close(fds[0]);
  char report[4096];
  if (!kvcEndCheck(report, sizeof report)) {
    fprintf(stderr, "%s\n", report);
    FUZZ_CHECK(!"the kernel was left unclean");
  }
  return 0;
}
