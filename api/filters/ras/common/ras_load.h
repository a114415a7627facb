// The load behind fltLoad, with the row count of its run-length window as a
// parameter: fltLoad asks for kDefaultWindowRows (as many rows as
// kExpansionWindow bytes hold); the load tests and the load fuzzer ask for
// windows of one, two or three rows too, so that codes are cut at window
// ends all the time. Not exported.
#ifndef RAS_LOAD_H
#define RAS_LOAD_H

#include <stddef.h>
#include <stdint.h>

#include "ras_host.h"

namespace ras {

// fltLoad with windows of askedRows rows (kDefaultWindowRows: the default).
int32_t loadImage(FltLoadRequest* request, size_t askedRows);

}  // namespace ras

#endif  // RAS_LOAD_H
