// The row length of the module's cores, for the test programs that reach the
// module only through Kfrasu.dll (they link no copy of the module): bytes of
// one row before padding, -1 for a depth without a row layout.
#include "ras_core.h"

namespace ras {

int64_t rowLength(int64_t width, int32_t depth) {
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) return -1;
  return (width * depth + 7) / 8;
}

}  // namespace ras
