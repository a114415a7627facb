// Parallel batches (-j N): each conversion runs in a process of its own,
// started in input order as long as fewer than N run and the memory they
// are expected to take stays within one budget for the whole batch. What a
// conversion says on standard error is held until every earlier one has
// been shown, so results, messages and the summary come in input order, and
// each output is the one a batch of -j 1 writes.
#ifndef RASCONV_JOBS_H
#define RASCONV_JOBS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace rasconv {

// The processors this process may run on.
int processorCount();
// The default memory budget of a batch: half the memory available now (at least 256 MiB).
uint64_t defaultMemoryBudget();
// The one rule of every number option: decimal digits only (no space, no
// sign), at most max, never wrapped or saturated.
bool parseWholeNumber(const std::string& text, uint64_t max, uint64_t* value);
// "512M", "2G", "1048576" to bytes (digits by that rule, then K, M, G or T);
// false when it is not a size or is 0.
bool parseByteSize(const std::string& text, uint64_t* bytes);

// What converting one file is expected to take in memory, from its header:
// decode reads a Sun Raster file (the run-length expansion is held whole),
// encode any image file (the image, its quantizer blocks, the file).
uint64_t decodeMemoryEstimate(const std::string& path);
uint64_t encodeMemoryEstimate(const std::string& path);

// Runs run(i) for i = 0 .. count-1, at most maxJobs at once, each in a child
// process, and returns how many returned false. A conversion whose estimate
// alone passes the budget runs when nothing else does. run's standard error
// is passed on in input order. progress: a "[k/count]" line on standard error.
// A worker that dies is reported by its input's name (names[i]), and the
// temporary file it reported is removed; workers end with the parent.
size_t runInParallel(size_t count, int maxJobs, uint64_t budget, const std::vector<uint64_t>& cost,
                     const std::vector<std::string>& names, const std::function<bool(size_t)>& run,
                     bool progress);

}  // namespace rasconv

#endif  // RASCONV_JOBS_H
