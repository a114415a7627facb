// The stand-in kernel's page guards: a checked block that ends right at a
// no-access page (or starts right after one) faults on the first byte past
// that end, keeps guard bytes up to the page edge on its other side, and
// leaves the journal and the ledger as they are with guard bytes.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "journal.h"
#include "kv_control.h"

namespace {

const KvChar kTag[] = u"api/filters/ras/common/ras";

uint8_t* alloc(uint32_t count, uint32_t size, int32_t line = 7) {
  return static_cast<uint8_t*>(kvAllocate(count, size, line, kTag));
}

std::string endCheck() {
  char buf[4096];
  return kvcEndCheck(buf, sizeof buf) == 1 ? std::string() : std::string(buf);
}

// Sizes around the page edge and far from it.
const uint32_t kSizes[] = {0, 1, 10, 4095, 4096, 4097, 65536 + 3};

class GuardPages : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    kvcReset();
    kvcSetGuardPages(GetParam());
  }
  void TearDown() override { kvcReset(); }
};

TEST_P(GuardPages, BlocksHoldFreshBytesAndReleaseClean) {
  for (uint32_t n : kSizes) {
    SCOPED_TRACE(n);
    uint8_t* p = alloc(1, n);
    ASSERT_NE(p, nullptr);
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(p[k], 0xCD) << k;
    memset(p, 0x42, n);  // every byte of the block is the caller's
    EXPECT_EQ(kvRelease(p, 8, kTag), 0);
  }
  EXPECT_EQ(endCheck(), "");
}

TEST_P(GuardPages, TheJournalIsThatOfGuardBytes) {
  auto run = [] {
    kvRelease(alloc(3, 5, 11), 12, kTag);
    uint8_t* a = alloc(1, 4096, 13);
    uint8_t* b = alloc(0, 4, 14);
    kvRelease(b, 15, kTag);
    kvRelease(a, 16, kTag);
    kvRelease(a, 17, kTag);  // double release
    return journal::lines();
  };
  const std::vector<std::string> paged = run();
  kvcReset();
  kvcSetGuardPages(KV_GUARD_BYTES);
  EXPECT_EQ(paged, run());
}

TEST_P(GuardPages, AStrayWriteOnTheOtherSideIsAReportedBrokenGuard) {
  const bool after = GetParam() == KV_GUARD_PAGE_AFTER;
  uint8_t* p = alloc(1, 10, 40);
  ASSERT_NE(p, nullptr);
  kvcExposeGuards(p, 1);
  if (after) {
    p[-1] = 0;
  } else {
    p[10] = 0;
  }
  EXPECT_EQ(kvRelease(p, 41, kTag), -1);
  const std::string side = after ? "before" : "after";
  EXPECT_EQ(endCheck(), "broken guard " + side + " block #1 (line 40) at release line 41");
  kvcReset();
  kvcSetGuardPages(GetParam());
  p = alloc(1, 4000, 42);
  kvcExposeGuards(p, 1);
  p[after ? -50 : 4050] = 1;
  EXPECT_EQ(endCheck(), "block #1 (4000 bytes, line 42) never released\nbroken guard " + side +
                            " live block #1 (line 42)");
}

// The first byte past the guarded end, read once: the process dies.
TEST_P(GuardPages, OneBytePastTheGuardedEndFaults) {
  const bool after = GetParam() == KV_GUARD_PAGE_AFTER;
  for (uint32_t n : {1u, 10u, 4095u, 4096u, 4097u}) {
    SCOPED_TRACE(n);
    EXPECT_DEATH(
        {
          kvcSetGuardPages(GetParam());
          volatile uint8_t* p = alloc(1, n);
          volatile uint8_t v = after ? p[n] : p[-1];
          (void)v;
          fprintf(stderr, "read went through\n");
          exit(0);
        },
        "");
  }
}

TEST_P(GuardPages, AReleasedBlockFaults) {
  EXPECT_DEATH(
      {
        kvcSetGuardPages(GetParam());
        volatile uint8_t* p = alloc(1, 100);
        kvRelease(const_cast<uint8_t*>(p), 8, kTag);
        volatile uint8_t v = p[0];
        (void)v;
        exit(0);
      },
      "");
}

TEST_P(GuardPages, HugeAsksAreRefused) {
  EXPECT_EQ(alloc(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(alloc(17, 1u << 30), nullptr);  // above the 16 GiB ceiling
  EXPECT_EQ(endCheck(), "");
}

INSTANTIATE_TEST_SUITE_P(Kernel, GuardPages, ::testing::Values(KV_GUARD_PAGE_AFTER, KV_GUARD_PAGE_BEFORE),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == KV_GUARD_PAGE_AFTER ? "PageAfter" : "PageBefore");
                         });

TEST(GuardMode, ResetTakesTheEnvironmentsModeAndSettingsStayValid) {
  const char* old = getenv("KV_GUARD_PAGES");
  const std::string saved = old ? old : "";
  const struct {
    const char* value;
    int mode;
  } cases[] = {{"after", KV_GUARD_PAGE_AFTER}, {"before", KV_GUARD_PAGE_BEFORE}, {"bytes", KV_GUARD_BYTES},
               {"", KV_GUARD_BYTES}, {nullptr, KV_GUARD_BYTES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("KV_GUARD_PAGES", c.value, 1);
    } else {
      unsetenv("KV_GUARD_PAGES");
    }
    kvcSetGuardPages(KV_GUARD_PAGE_AFTER);
    kvcReset();
    EXPECT_EQ(kvcGuardPages(), c.mode);
  }
  kvcSetGuardPages(7);
  EXPECT_EQ(kvcGuardPages(), KV_GUARD_BYTES);
  if (old) {
    setenv("KV_GUARD_PAGES", saved.c_str(), 1);
  } else {
    unsetenv("KV_GUARD_PAGES");
  }
  kvcReset();
}

}  // namespace
