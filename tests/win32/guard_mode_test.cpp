// The run's guard mode is the one its environment asks for, and it is in
// force: with page guards the byte just past (or just before) a block cannot
// be read. Without this a run meant to catch over-reads could pass unguarded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "kv_control.h"

namespace {

const KvChar kTag[] = u"api/filters/ras/common/ras";

TEST(GuardMode, TheKernelGuardsAsTheEnvironmentAsks) {
  const char* v = getenv("KV_GUARD_PAGES");
  const std::string asked = v ? v : "";
  kvcReset();
  const int want = asked == "after" ? KV_GUARD_PAGE_AFTER : asked == "before" ? KV_GUARD_PAGE_BEFORE : KV_GUARD_BYTES;
  EXPECT_EQ(kvcGuardPages(), want) << "KV_GUARD_PAGES=" << asked;
  for (uint32_t n : {1u, 7u, 4096u, 5000u}) {
    SCOPED_TRACE(n);
    uint8_t* p = static_cast<uint8_t*>(kvAllocate(1, n, 10, kTag));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(IsBadReadPtr(p, n));
    // The guarded side cannot be read; the other holds guard bytes (none
    // when the block fills its pages, as 4096 bytes do).
    const bool fills = n % 4096 == 0;
    if (want == KV_GUARD_PAGE_AFTER) {
      EXPECT_TRUE(IsBadReadPtr(p + n, 1));
      if (!fills) {
        EXPECT_EQ(p[-1], 0xFD);
      }
    } else if (want == KV_GUARD_PAGE_BEFORE) {
      EXPECT_TRUE(IsBadReadPtr(p - 1, 1));
      if (!fills) {
        EXPECT_EQ(p[n], 0xFD);
      }
    } else {
      EXPECT_EQ(p[-1], 0xFD);
      EXPECT_EQ(p[n], 0xFD);
    }
    EXPECT_EQ(kvRelease(p, 11, kTag), 0);
  }
  char report[1024];
  EXPECT_EQ(kvcEndCheck(report, sizeof report), 1) << report;
  kvcReset();
}

}  // namespace
