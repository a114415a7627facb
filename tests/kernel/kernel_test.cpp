// Tests of the stand-in kernel: the ledger, faults, files, seeks and journal.
#include <gtest/gtest.h>

#include "journal.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kv_control.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces AddressSanitizer through __has_feature. The test is nested because a
// preprocessor that lacks __has_feature could not parse the call if both conditions shared one
// #if.
#define KERNEL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KERNEL_TEST_ASAN)
// GCC defines __SANITIZE_ADDRESS__ instead. The !defined part avoids a second definition when the
// first branch has already set the macro.
#define KERNEL_TEST_ASAN 1
#endif
#if defined(KERNEL_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Tag that the ledger accepts on both allocation and release. A test that is not about tags has to
// pass this one, or the end check lists a "bad tag" line.
const KvChar kTag[] = u"api/filters/ras/common/ras";

// Asks for the length with no buffer first, then copies. The length does not count the terminator,
// so the string gets n + 1 bytes for the copy and is cut back to n afterwards.
std::string journalText() {
  size_t n = kvcJournal(nullptr, 0);
  std::string s(n + 1, '\0');
  EXPECT_EQ(kvcJournal(&s[0], s.size()), n);
  s.resize(n);
  return s;
}

// Runs the end check; returns the report and stores the verdict.
std::string endCheck(int* verdict) {
  // Longer reports are cut to fit 4096 bytes. A test that expects more text must call kvcEndCheck
  // with a larger buffer of its own.
  char buf[4096];
  *verdict = kvcEndCheck(buf, sizeof buf);
  // The verdict is 1 for a run without problems, with an empty report, and 0 when at least one
  // problem is listed.
  return buf;
}

// Widens char by char and does no UTF-8 decoding, so it is right for ASCII only. Names with other
// characters are written as u"" literals.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

uint8_t* alloc(uint32_t count, uint32_t size, int32_t line = 7) {
  return (uint8_t*)kvAllocate(count, size, line, kTag);
}

// Splits a 64-bit offset into the unsigned low half and signed high half that kvSeekFile takes. An
// offset of -5 becomes low 0xFFFFFFFB and high -1; 1LL << 32 becomes low 0 and high 1. The cast to
// unsigned comes before the mask and the shift so that both work on the plain bit pattern.
int64_t seek(KvFile f, int64_t offset, int32_t origin) {
  return kvSeekFile(f, (uint32_t)((uint64_t)offset & 0xFFFFFFFFu), (int32_t)((uint64_t)offset >> 32), origin);
}

// The kernel's state belongs to the process, not to a test, so it is reset on both sides. Tests
// rely on this for exact numbers: after a reset the first block is #1 and the first file handle is
// 3.
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override { kvcReset(); }
  void TearDown() override { kvcReset(); }

  // Registers the content under the name and opens it at once. The permit is fixed to
  // KV_PERMIT_READ, even for writable flags, which is why journal lines of files opened here show
  // 0x100. The handle is returned unchecked.
  KvFile openMemory(const std::string& name, const std::string& content, uint32_t flags) {
    std::u16string n = u16(name);
    kvcAddMemoryFile(n.c_str(), content.data(), content.size());
    return kvOpenFile(n.c_str(), flags, KV_PERMIT_READ);
  }

  // The first call gets the size and copies nothing; the second must report the same size. A
  // missing file gives an empty string, just as an empty file does.
  std::string memoryContent(const std::string& name) {
    std::u16string n = u16(name);
    size_t size = kvcGetMemoryFile(n.c_str(), nullptr, 0);
    std::string out(size, '\0');
    EXPECT_EQ(kvcGetMemoryFile(n.c_str(), &out[0], out.size()), size);
    return out;
  }
};

// ---------------------------------------------------------------- the ledger

struct LedgerCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters and digits.
  const char* name;
  // Runs right after the fixture's reset, so the expected text can name block #1 or handle 3
  // outright.
  std::function<void()> misuse;
  const char* expected;  // a line the report must hold
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const LedgerCase& c, std::ostream* os) { *os << c.name; }

// Kernel already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class Ledger : public Kernel, public ::testing::WithParamInterface<LedgerCase> {};

// Searches for the expected line instead of comparing the whole report, because one misuse can
// give several lines: a live block with a broken guard is also listed as never released.
TEST_P(Ledger, ReportsTheProblem) {
  GetParam().misuse();
  // Starts at -1, which is neither verdict, so a check that never wrote its result would be
  // noticed.
  int verdict = -1;
  std::string report = endCheck(&verdict);
  EXPECT_EQ(verdict, 0);
  EXPECT_NE(report.find(GetParam().expected), std::string::npos) << "report:\n" << report;
}

// The accepted tag less its last character, and below it the tag with one more. Together they
// catch a comparison that stops at the end of the shorter string.
const KvChar kShortTag[] = u"api/filters/ras/common/ra";
const KvChar kLongTag[] = u"api/filters/ras/common/rasx";

INSTANTIATE_TEST_SUITE_P(
    Kernel, Ledger,
    ::testing::Values(
        LedgerCase{"Leak", [] { alloc(4, 4, 12); }, "block #1 (16 bytes, line 12) never released"},
        LedgerCase{"LeakOfSecondBlock",
                   [] {
                     // Block #1 is released before the leak, which shows that numbers follow the
                     // order of allocation and not the count of live blocks.
                     kvRelease(alloc(1, 1, 5), 6, kTag);
                     alloc(3, 1, 8);
                   },
                   "block #2 (3 bytes, line 8) never released"},
        LedgerCase{"DoubleRelease",
                   [] {
                     uint8_t* p = alloc(1, 8);
                     kvRelease(p, 20, kTag);
                     // The block is gone by now, so the ledger must still know the address to call
                     // this a double release of #1 and not an unknown pointer.
                     kvRelease(p, 21, kTag);
                   },
                   "double release of #1 at line 21"},
        LedgerCase{"UnknownPointer",
                   [] {
                     static uint8_t notABlock[32];
                     // The pointer has 16 bytes of the array on either side, so even a look at
                     // where guard bytes would lie stays inside the array.
                     kvRelease(notABlock + 16, 30, kTag);
                   },
                   "release of unknown pointer at line 30"},
        LedgerCase{"PointerInsideBlock",
                   [] {
                     uint8_t* p = alloc(1, 64);
                     // Only the exact start of a block counts as that block. The proper release
                     // that follows keeps the leak out of the report.
                     kvRelease(p + 1, 31, kTag);
                     kvRelease(p, 32, kTag);
                   },
                   "release of unknown pointer at line 31"},
        LedgerCase{"GuardAfterBroken",
                   [] {
                     uint8_t* p = alloc(1, 10, 40);
                     // Under AddressSanitizer the guard bytes are poisoned, and the write below
                     // would stop the test before the ledger could notice it. Exposing them lifts
                     // the poison.
                     kvcExposeGuards(p, 1);
                     // The block has bytes 0 to 9, so index 10 is the first guard byte after it.
                     p[10] = 0;
                     kvRelease(p, 41, kTag);
                   },
                   "broken guard after block #1 (line 40) at release line 41"},
        LedgerCase{"GuardBeforeBroken",
                   [] {
                     uint8_t* p = alloc(1, 10, 40);
                     kvcExposeGuards(p, 1);
                     // The farthest of the 16 guard bytes in front of the block; the whole guard
                     // must be compared, not just the byte next to the block.
                     p[-16] = 0;
                     kvRelease(p, 41, kTag);
                   },
                   "broken guard before block #1 (line 40) at release line 41"},
        LedgerCase{"GuardOfLiveBlockBroken",
                   [] {
                     uint8_t* p = alloc(1, 10, 40);
                     kvcExposeGuards(p, 1);
                     // The last guard byte behind the block: 10 + 16 - 1 = 25. There is no release
                     // here, so the end check itself has to look at the guards of live blocks.
                     p[25] = 0;
                   },
                   "broken guard after live block #1 (line 40)"},
        LedgerCase{"GuardBeforeLiveBlockBroken",
                   [] {
                     uint8_t* p = alloc(1, 10, 40);
                     kvcExposeGuards(p, 1);
                     p[-1] = 0;
                   },
                   "broken guard before live block #1 (line 40)"},
        LedgerCase{"GuardOfZeroByteBlockBroken",
                   [] {
                     uint8_t* p = alloc(0, 10, 40);
                     kvcExposeGuards(p, 1);
                     // A block of zero bytes has none of its own, so index 0 is already the guard.
                     p[0] = 0;
                     kvRelease(p, 41, kTag);
                   },
                   "broken guard after block #1 (line 40) at release line 41"},
        LedgerCase{"WrongTagOnAlloc", [] { kvRelease(kvAllocate(1, 1, 50, u"ras"), 51, kTag); },
                   "bad tag on alloc at line 50"},
        LedgerCase{"ShortTagOnRelease", [] { kvRelease(alloc(1, 1), 52, kShortTag); }, "bad tag on release at line 52"},
        LedgerCase{"LongTagOnRelease", [] { kvRelease(alloc(1, 1), 53, kLongTag); }, "bad tag on release at line 53"},
        LedgerCase{"NullTagOnAlloc", [] { kvRelease(kvAllocate(1, 1, 54, nullptr), 55, kTag); },
                   "bad tag on alloc at line 54"},
        LedgerCase{"ZeroLineOnAlloc", [] { kvRelease(alloc(1, 1, 0), 56, kTag); }, "bad line 0 on alloc"},
        LedgerCase{"NegativeLineOnRelease", [] { kvRelease(alloc(1, 1), -3, kTag); }, "bad line -3 on release"},
        LedgerCase{"FileLeftOpen",
                   [] {
                     kvcAddMemoryFile(u"left.ras", "abc", 3);
                     kvOpenFile(u"left.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
                   },
                   "file 3 (\"left.ras\") still open"},
        LedgerCase{"CloseTwice",
                   [] {
                     kvcAddMemoryFile(u"twice.ras", "abc", 3);
                     KvFile f = kvOpenFile(u"twice.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
                     kvCloseFile(f);
                     // Handle numbers are not reused before a reset, so the second close finds no
                     // file 3 and cannot hit a newer file.
                     kvCloseFile(f);
                   },
                   "close of unknown handle 3"},
        LedgerCase{"ReadOfUnknownHandle",
                   [] {
                     char b[4];
                     kvReadFile(42, b, 4);
                   },
                   "read of unknown handle 42"},
        LedgerCase{"WriteOfUnknownHandle", [] { kvWriteFile(43, "abcd", 4); }, "write of unknown handle 43"},
        LedgerCase{"SeekOfUnknownHandle", [] { kvSeekFile(44, 0, 0, KV_SEEK_START); }, "seek of unknown handle 44"},
        LedgerCase{"ReadIntoNullBuffer",
                   [] {
                     kvcAddMemoryFile(u"nr.ras", "abc", 3);
                     KvFile f = kvOpenFile(u"nr.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
                     // The count is above zero on purpose to the check: there are bytes to deliver
                     // and nowhere to put them.
                     kvReadFile(f, nullptr, 2);
                     kvCloseFile(f);
                   },
                   "read into null buffer on handle 3"},
        LedgerCase{"WriteFromNullBuffer",
                   [] {
                     kvcAddMemoryFile(u"nw.ras", "abc", 3);
                     // Opened for writing, so that the null buffer is what is wrong with the call
                     // and not a read-only handle.
                     KvFile f = kvOpenFile(u"nw.ras", KV_OPEN_READ_WRITE, KV_PERMIT_WRITE);
                     kvWriteFile(f, nullptr, 2);
                     kvCloseFile(f);
                   },
                   "write from null buffer on handle 3"},
        LedgerCase{"PaletteWithoutBitmap",
                   [] {
                     uint8_t e[4] = {1, 2, 3, 0};
                     kvSetPalette(nullptr, e, 1);
                   },
                   "palette with null bitmap"},
        LedgerCase{"PaletteWithoutEntries",
                   [] {
                     FltBitmap bitmap;
                     kvSetPalette(&bitmap, nullptr, 2);
                   },
                   "palette with null entries"},
        LedgerCase{"PaletteTooLong",
                   [] {
                     FltBitmap bitmap;
                     uint8_t e[4] = {1, 2, 3, 0};
                     // The array holds a single entry, so the count has to be refused before any
                     // entries are read through the pointer.
                     kvSetPalette(&bitmap, e, 65537);
                   },
                   "palette with 65537 entries"},
        LedgerCase{"FastModeLeak",
                   [] {
                     kvcSetChecked(0);
                     // 2 * 1048576 = 2097152 bytes. The ledger goes on recording blocks with
                     // checking turned off, so the leak is still found.
                     alloc(2, 1u << 20, 60);  // 2 MiB: the mapped path on Linux
                   },
                   "block #1 (2097152 bytes, line 60) never released"},
        LedgerCase{"FastModeDoubleRelease",
                   [] {
                     kvcSetChecked(0);
                     uint8_t* p = alloc(1, 100);
                     kvRelease(p, 61, kTag);
                     kvRelease(p, 62, kTag);
                   },
                   "double release of #1 at line 62"}),
    [](const ::testing::TestParamInfo<LedgerCase>& info) { return std::string(info.param.name); });

// Also fixes two edge cases: a zero-byte block needs a release like any other, and releasing null
// returns 0 and is no problem.
TEST_F(Kernel, CleanRunPassesTheEndCheck) {
  uint8_t* a = alloc(3, 5);
  uint8_t* z = alloc(0, 100);
  KvFile f = openMemory("m.ras", "xyz", KV_OPEN_READ_ONLY);
  ASSERT_NE(f, KV_INVALID_FILE);
  EXPECT_EQ(kvCloseFile(f), 0);
  EXPECT_EQ(kvRelease(a, 8, kTag), 0);
  EXPECT_EQ(kvRelease(z, 9, kTag), 0);
  EXPECT_EQ(kvRelease(nullptr, 10, kTag), 0);
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
  EXPECT_EQ(verdict, 1);
}

TEST_F(Kernel, ReleaseReportsProblemsInItsResult) {
  uint8_t* p = alloc(1, 4);
  kvcExposeGuards(p, 1);
  // Index 4 is the first guard byte of a 4-byte block.
  p[4] = 1;
  EXPECT_EQ(kvRelease(p, 3, kTag), -1);  // broken guard (block still freed)
  EXPECT_EQ(kvRelease(p, 4, kTag), -1);  // now a double release
  int verdict = -1;
  std::string report = endCheck(&verdict);
  EXPECT_NE(report.find("double release of #1 at line 4"), std::string::npos) << report;
}

TEST_F(Kernel, EndCheckReportIsTruncatedSafely) {
  alloc(1, 1, 99);
  char small[8];
  // The filler shows that the call writes the terminator itself: with 8 bytes of room it stores 7
  // characters, "block #", and a zero.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(kvcEndCheck(small, sizeof small), 0);
  EXPECT_EQ(std::string(small), "block #");
  for (int i = 1; i <= 3; ++i) alloc(1, 1, 100 + i);
  int verdict = -1;
  std::string report = endCheck(&verdict);
  // Compared whole: the blocks come in order of allocation, with a newline between lines and none
  // after the last.
  EXPECT_EQ(report,
            "block #1 (1 bytes, line 99) never released\n"
            "block #2 (1 bytes, line 101) never released\n"
            "block #3 (1 bytes, line 102) never released\n"
            "block #4 (1 bytes, line 103) never released");
}

TEST_F(Kernel, ProblemsPastTheFirstThousandAreCounted) {
  // Closes handles 100 to 1102. The thousandth is 100 + 999 = 1099, so 1100, 1101 and 1102 are
  // counted but not listed.
  for (int i = 0; i < 1003; ++i) kvCloseFile(100 + i);
  // A thousand lines of nearly 30 characters do not fit the 4096 bytes of endCheck, so this test
  // brings its own buffer.
  std::string report(1 << 16, '\0');
  EXPECT_EQ(kvcEndCheck(&report[0], report.size()), 0);
  // Drops the unused zero bytes, which would otherwise trail the last line and spoil the
  // comparison below.
  report.resize(strlen(report.c_str()));
  EXPECT_NE(report.find("close of unknown handle 1099\n"), std::string::npos);  // the thousandth
  EXPECT_EQ(report.find("close of unknown handle 1100"), std::string::npos);
  EXPECT_EQ(report.substr(report.rfind('\n') + 1), "3 more problems not listed");
}

// ---------------------------------------------------------------- blocks

TEST_F(Kernel, CheckedBlocksAreFilledAndGuarded) {
  uint8_t* p = alloc(3, 7);
  ASSERT_NE(p, nullptr);
  // 3 * 7 = 21 bytes. ASSERT stops at the first wrong byte instead of printing a failure for each.
  for (int i = 0; i < 21; ++i) ASSERT_EQ(p[i], 0xCD) << i;
  // Has to come before the guards are read, since under AddressSanitizer even a read of them is
  // reported.
  ASSERT_EQ(kvcExposeGuards(p, 1), 1);
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(p[-i], 0xFD) << -i;
    // i = 1 gives index 21, the first byte after the block, and i = 16 gives index 36, the last
    // guard byte.
    EXPECT_EQ(p[20 + i], 0xFD) << 20 + i;
  }
  EXPECT_EQ(kvRelease(p, 8, kTag), 0);
}

#if defined(KERNEL_TEST_ASAN)
// Under AddressSanitizer the 16 guard bytes on each side of a checked block
// are poisoned from the allocation on, so that a read one byte past or before
// a block is reported where it happens; the block's own bytes are not.
TEST_F(Kernel, GuardBytesArePoisonedUnderAddressSanitizer) {
  // A reset takes the guard mode from the environment, which may ask for guard pages. This test
  // needs plain guard bytes on both sides.
  kvcSetGuardPages(KV_GUARD_BYTES);
  for (uint32_t n : {0u, 1u, 7u, 21u, 4096u}) {
    SCOPED_TRACE(n);
    uint8_t* p = alloc(1, n);
    ASSERT_NE(p, nullptr);
    // Returns the first poisoned address in the range, or null if there is none.
    EXPECT_EQ(__asan_region_is_poisoned(p, n), nullptr);
    for (int k = 1; k <= 16; ++k) {
      EXPECT_TRUE(__asan_address_is_poisoned(p - k)) << -k;
      EXPECT_TRUE(__asan_address_is_poisoned(p + n + k - 1)) << n + k - 1;
    }
    ASSERT_EQ(kvcExposeGuards(p, 1), 1);
    // Starts at the front guard and spans 16 + n + 16 bytes, so both guards and the block are
    // covered.
    EXPECT_EQ(__asan_region_is_poisoned(p - 16, n + 32), nullptr);
    // Passing 0 must poison the guards again, so that exposing them is not a one-way step.
    ASSERT_EQ(kvcExposeGuards(p, 0), 1);
    EXPECT_TRUE(__asan_address_is_poisoned(p + n));
    EXPECT_EQ(kvRelease(p, 8, kTag), 0);
  }
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
  EXPECT_EQ(verdict, 1);
  // A pointer that belongs to no block gives 0, where a known block gives 1.
  EXPECT_EQ(kvcExposeGuards(nullptr, 1), 0);
}
#endif

TEST_F(Kernel, ZeroByteBlocksAreDistinct) {
  for (int checked = 1; checked >= 0; --checked) {
    // The reset gives each round an empty ledger. The mode is set after it, because tests that set
    // no mode count on checked blocks after a reset.
    kvcReset();
    kvcSetChecked(checked);
    uint8_t* a = alloc(0, 5);
    uint8_t* b = alloc(5, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Blocks without bytes still need an address of their own; otherwise the ledger could not tell
    // which of the two a release means.
    EXPECT_NE(a, b);
    EXPECT_EQ(kvRelease(a, 1, kTag), 0);
    EXPECT_EQ(kvRelease(b, 1, kTag), 0);
    int verdict = -1;
    EXPECT_EQ(endCheck(&verdict), "") << "checked=" << checked;
  }
}

TEST_F(Kernel, FastBlocksAreUsableAtEverySize) {
  kvcSetChecked(0);
  // Small sizes, then one byte below 1 MiB, 1 MiB itself and 3 MiB, so that small and large blocks
  // both go through the unchecked path.
  const uint32_t sizes[] = {1, 4096, (1u << 20) - 1, 1u << 20, 3u << 20};
  for (uint32_t size : sizes) {
    uint8_t* p = alloc(1, size);
    ASSERT_NE(p, nullptr) << size;
    memset(p, 0x5A, size);
    EXPECT_EQ(p[size - 1], 0x5A);
    EXPECT_EQ(kvRelease(p, 2, kTag), 0) << size;
  }
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
  EXPECT_EQ(verdict, 1);
}

// The mode is switched between allocation and release in both directions, so a block must be
// released by the way it was made and not by the mode in force at that moment.
TEST_F(Kernel, BlocksAllocatedInOneModeReleaseInTheOther) {
  uint8_t* checked = alloc(1, 8);
  kvcSetChecked(0);
  uint8_t* fast = alloc(1, 8);
  EXPECT_EQ(kvRelease(checked, 3, kTag), 0);
  kvcSetChecked(1);
  EXPECT_EQ(kvRelease(fast, 4, kTag), 0);
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
}

struct RefusedSize {
  uint32_t count, size;
};

void PrintTo(const RefusedSize& c, std::ostream* os) { *os << c.count << "x" << c.size; }

class Refused : public Kernel, public ::testing::WithParamInterface<RefusedSize> {};

TEST_P(Refused, AbsurdBlocksAreRefused) {
  for (int checked = 1; checked >= 0; --checked) {
    kvcReset();
    kvcSetChecked(checked);
    EXPECT_EQ(alloc(GetParam().count, GetParam().size, 3), nullptr);
    char line[80];
    snprintf(line, sizeof line, "alloc(%u,%u,line=3)=null", GetParam().count, GetParam().size);
    // The refused call is the only line, and it carries no "[fault]" mark, which is kept for
    // failures that a test asked for.
    EXPECT_EQ(journalText(), line);
    int verdict = -1;
    // A refusal is not a problem in the ledger, and it leaves no block that would need a release.
    EXPECT_EQ(endCheck(&verdict), "");
  }
}

// The products have to be formed in 64 bits. In 32 bits 0x10000 * 0x40001 would wrap to 65536 and
// 17 * 2^30 to 1 GiB, both sizes that could well be granted. In full the former is 16 GiB plus
// 65536 bytes, just over the limit.
INSTANTIATE_TEST_SUITE_P(Kernel, Refused,
                         ::testing::Values(RefusedSize{0xFFFFFFFFu, 0xFFFFFFFFu},  // 64-bit product, far too big
                                           RefusedSize{0x10000u, 0x40001u},        // just above 16 GiB
                                           RefusedSize{17u, 1u << 30}));

// ---------------------------------------------------------------- faults

enum class Op { Alloc, Read, Write };

struct FaultCase {
  const char* name;
  Op op;
  // Counts from 1; 0 means no fault.
  int k;
  uint32_t count;                // short read/write count
  std::vector<int64_t> results;  // of calls 1..n, each asking for 10 bytes
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public Kernel, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, FireOnTheKthCallOnly) {
  const FaultCase& c = GetParam();
  // Opened for reading and writing so that one file serves both kinds of fault. Its 100 bytes
  // exceed what the calls of 10 can use up, so a short count can only come from the fault.
  KvFile f = openMemory("f.ras", std::string(100, 'a'), KV_OPEN_READ_WRITE);
  ASSERT_NE(f, KV_INVALID_FILE);
  switch (c.op) {
    case Op::Alloc: kvcFailAllocation(c.k); break;
    case Op::Read: kvcShortRead(c.k, c.count); break;
    case Op::Write: kvcShortWrite(c.k, c.count); break;
  }
  char buf[10] = {0};
  std::vector<uint8_t*> blocks;
  for (size_t i = 0; i < c.results.size(); ++i) {
    int64_t got = 0;
    // A seek by 0 from the current position only reports it, and does not count as a read or write
    // towards the fault.
    int64_t before = seek(f, 0, KV_SEEK_CURRENT);
    switch (c.op) {
      case Op::Alloc: {
        uint8_t* p = alloc(1, 10);
        got = p ? 1 : 0;
        if (p) blocks.push_back(p);
        break;
      }
      case Op::Read: got = kvReadFile(f, buf, 10); break;
      case Op::Write: got = kvWriteFile(f, buf, 10); break;
    }
    EXPECT_EQ(got, c.results[i]) << "call " << i + 1;
    if (c.op != Op::Alloc) {
      // The position moves by the bytes really transferred. With a second read cut to 3 it goes 0,
      // 10, 13, 23.
      EXPECT_EQ(seek(f, 0, KV_SEEK_CURRENT), before + got) << "call " << i + 1;
    }
  }
  for (uint8_t* p : blocks) kvRelease(p, 1, kTag);
  kvCloseFile(f);
  int verdict = -1;
  // Faults that a test asked for are not problems of the caller, so the report stays empty.
  EXPECT_EQ(endCheck(&verdict), "");
}

// A limit above the request changes nothing: 50 allowed and 10 asked gives 10. The calls after the
// faulty one must work normally again.
INSTANTIATE_TEST_SUITE_P(
    Kernel, Faults,
    ::testing::Values(FaultCase{"AllocFirst", Op::Alloc, 1, 0, {0, 1, 1}},
                      FaultCase{"AllocThird", Op::Alloc, 3, 0, {1, 1, 0, 1}},
                      FaultCase{"AllocOff", Op::Alloc, 0, 0, {1, 1, 1}},
                      FaultCase{"ReadSecondShort", Op::Read, 2, 3, {10, 3, 10}},
                      FaultCase{"ReadFirstEmpty", Op::Read, 1, 0, {0, 10}},
                      FaultCase{"ReadCountAboveAsked", Op::Read, 1, 50, {10, 10}},
                      FaultCase{"WriteSecondShort", Op::Write, 2, 4, {10, 4, 10}},
                      FaultCase{"WriteFirstNothing", Op::Write, 1, 0, {0, 10}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(Kernel, SeekFailsOnTheKthCallOnly) {
  KvFile f = openMemory("s.ras", std::string(100, 'a'), KV_OPEN_READ_ONLY);
  kvcFailSeek(2);
  EXPECT_EQ(seek(f, 10, KV_SEEK_START), 10);
  EXPECT_EQ(seek(f, 20, KV_SEEK_START), -1);
  // This is the third seek, past the faulty one, so it succeeds and can show the old position.
  EXPECT_EQ(seek(f, 0, KV_SEEK_CURRENT), 10);  // the failed seek moved nothing
  EXPECT_EQ(seek(f, 30, KV_SEEK_START), 30);
  kvCloseFile(f);
  std::vector<std::string> lines = journal::lines();
  // One open, four seeks and one close. Adding the memory file leaves no line, so index 2 is the
  // second seek.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "seek(3,20,0)=-1 [fault]");
}

TEST_F(Kernel, FailOpenRefusesEveryOpenUntilTurnedOff) {
  kvcAddMemoryFile(u"o.ras", "x", 1);
  // This is a switch and not a counter: it holds for each open until it is set back to 0.
  kvcFailOpen(1);
  EXPECT_EQ(kvOpenFile(u"o.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ), KV_INVALID_FILE);
  EXPECT_EQ(kvOpenFile(u"o.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ), KV_INVALID_FILE);
  kvcFailOpen(0);
  KvFile f = kvOpenFile(u"o.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  // The two refused opens used up no handle number.
  EXPECT_EQ(f, 3);
  kvCloseFile(f);
  EXPECT_EQ(journal::lines().at(0), "open(\"o.ras\",0x0,0x100)=-1 [fault]");
}

TEST_F(Kernel, ResetForgetsFaults) {
  kvcFailAllocation(1);
  kvcFailOpen(1);
  kvcReset();
  // One armed fault would hit this allocation and the other the open below; both must be gone
  // after the reset.
  uint8_t* p = alloc(1, 1);
  EXPECT_NE(p, nullptr);
  kvRelease(p, 1, kTag);
  kvcAddMemoryFile(u"r.ras", "x", 1);
  KvFile f = kvOpenFile(u"r.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  EXPECT_EQ(f, 3);
  kvCloseFile(f);
}

// ---------------------------------------------------------------- fake size

TEST_F(Kernel, FakeSizeMovesTheEndButNotTheData) {
  KvFile f = openMemory("big.ras", "0123456789", KV_OPEN_READ_ONLY);
  kvcFakeFileSize(1, 5000000000LL);
  // 5000000000 does not fit in 32 bits, so the result must carry both halves of the position.
  EXPECT_EQ(seek(f, 0, KV_SEEK_END), 5000000000LL);
  EXPECT_EQ(seek(f, 0, KV_SEEK_CURRENT), 5000000000LL);
  char buf[16];
  // The position lies far behind the 10 real bytes, so there is nothing to read.
  EXPECT_EQ(kvReadFile(f, buf, 16), 0u);
  // 5000000000 - 4999999994 = 6, a position inside the real data.
  EXPECT_EQ(seek(f, -4999999994LL, KV_SEEK_END), 6);
  EXPECT_EQ(kvReadFile(f, buf, 16), 4u);  // short: only the real bytes
  EXPECT_EQ(std::string(buf, 4), "6789");
  kvcFakeFileSize(0, 0);
  EXPECT_EQ(seek(f, 0, KV_SEEK_END), 10);
  kvCloseFile(f);
}

// ---------------------------------------------------------------- seeks

struct SeekCase {
  const char* name;
  int64_t start;  // position before the seek
  int64_t offset;
  int32_t origin;
  int64_t expected;  // -1: fails, position stays at start
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class Seeks : public Kernel, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(Seeks, FollowTheRules) {
  const SeekCase& c = GetParam();
  KvFile f = openMemory("seek.ras", std::string(100, 's'), KV_OPEN_READ_ONLY);  // 100 bytes
  ASSERT_EQ(seek(f, c.start, KV_SEEK_START), c.start);
  EXPECT_EQ(seek(f, c.offset, c.origin), c.expected);
  // A failed seek must leave the position where it was.
  EXPECT_EQ(seek(f, 0, KV_SEEK_CURRENT), c.expected < 0 ? c.start : c.expected);
  kvCloseFile(f);
}

// Each case runs on 100 bytes. From 40, an offset of -40 lands on 0 and is allowed, while -41
// fails. From the end, -30 gives 70, and 150 gives 250, since a position past the end is valid. 10
// + INT64_MAX does not fit in 64 bits and must fail instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Kernel, Seeks,
    ::testing::Values(SeekCase{"StartPlain", 5, 22, KV_SEEK_START, 22},
                      SeekCase{"StartNegative", 5, -1, KV_SEEK_START, -1},
                      SeekCase{"CurrentForward", 40, 2, KV_SEEK_CURRENT, 42},
                      SeekCase{"CurrentBack", 40, -40, KV_SEEK_CURRENT, 0},
                      SeekCase{"CurrentBelowZero", 40, -41, KV_SEEK_CURRENT, -1},
                      SeekCase{"CurrentQuery", 17, 0, KV_SEEK_CURRENT, 17},
                      SeekCase{"EndQuery", 3, 0, KV_SEEK_END, 100},
                      SeekCase{"EndBack", 3, -30, KV_SEEK_END, 70},
                      SeekCase{"EndBelowZero", 3, -101, KV_SEEK_END, -1},
                      SeekCase{"PastEnd", 3, 150, KV_SEEK_END, 250},
                      SeekCase{"HighHalf", 3, 1LL << 32, KV_SEEK_START, 1LL << 32},
                      SeekCase{"HugeNegative", 3, INT64_MIN, KV_SEEK_CURRENT, -1},
                      SeekCase{"Overflow", 10, INT64_MAX, KV_SEEK_CURRENT, -1},
                      SeekCase{"BadOrigin", 9, 0, 3, -1},
                      SeekCase{"NegativeOrigin", 9, 0, -1, -1}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

TEST_F(Kernel, ReadPastTheEndReturnsNothing) {
  KvFile f = openMemory("p.ras", "abc", KV_OPEN_READ_ONLY);
  char buf[8];
  EXPECT_EQ(seek(f, 10, KV_SEEK_START), 10);
  EXPECT_EQ(kvReadFile(f, buf, 8), 0u);
  EXPECT_EQ(seek(f, 1, KV_SEEK_START), 1);
  EXPECT_EQ(kvReadFile(f, buf, 8), 2u);
  EXPECT_EQ(std::string(buf, 2), "bc");
  kvCloseFile(f);
}

// ---------------------------------------------------------------- memory files

TEST_F(Kernel, MemoryFilesReadWriteAndGrow) {
  KvFile r = openMemory("mem.ras", "hello", KV_OPEN_READ_ONLY);
  ASSERT_EQ(r, 3);
  char buf[8] = {0};
  EXPECT_EQ(kvReadFile(r, buf, 8), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // A refused write returns 0 bytes; the content stays "hello" for the steps below.
  EXPECT_EQ(kvWriteFile(r, "zz", 2), 0u);  // read-only handle
  EXPECT_EQ(kvCloseFile(r), 0);

  KvFile w = kvOpenFile(u"mem.ras", KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_WRITE);
  ASSERT_EQ(w, 4);
  EXPECT_EQ(seek(w, 3, KV_SEEK_START), 3);
  // Starts at offset 3, so "hel" stays, "lo" is overwritten and the file grows to 3 + 7 = 10
  // bytes.
  EXPECT_EQ(kvWriteFile(w, "LOWORLD", 7), 7u);  // overwrites and grows
  EXPECT_EQ(seek(w, 12, KV_SEEK_START), 12);
  // Bytes 10 and 11 were never written and must read as zeros; the sign lands at 12 and makes the
  // size 13.
  EXPECT_EQ(kvWriteFile(w, "!", 1), 1u);  // gap filled with zeros
  EXPECT_EQ(kvCloseFile(w), 0);
  // The length is given because the zeros inside would end a plain C string early.
  EXPECT_EQ(memoryContent("mem.ras"), std::string("helLOWORLD\0\0!", 13));

  char head[4];
  EXPECT_EQ(kvcGetMemoryFile(u"mem.ras", head, 4), 13u);  // copies at most cap
  EXPECT_EQ(std::string(head, 4), "helL");
  EXPECT_EQ(kvcGetMemoryFile(u"absent.ras", head, 4), 0u);
}

TEST_F(Kernel, MemoryFileKeepsItsOwnCopy) {
  char data[] = "abc";
  kvcAddMemoryFile(u"copy.ras", data, 3);
  // Changes the caller's array after the file was added, which must not show in the file.
  data[0] = 'X';
  EXPECT_EQ(memoryContent("copy.ras"), "abc");
  kvcAddMemoryFile(u"copy.ras", "de", 2);  // replaces
  EXPECT_EQ(memoryContent("copy.ras"), "de");
  kvcReset();
  EXPECT_EQ(kvOpenFile(u"copy.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ), KV_INVALID_FILE);
}

// A stream file writes to the host's descriptor in order: the bytes arrive
// as written, a write anywhere but at the end moves nothing, nothing reads
// back, the size is what was written, and closing leaves the descriptor open.
TEST_F(Kernel, StreamFilesWriteInOrderOnly) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Ties the name to the write end of a pipe, so the test can read at the other end what the
  // kernel sent.
  kvcAddStreamFile(u"stream.ras", fds[1]);
  const KvFile f = kvOpenFile(u"stream.ras", KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_READ | KV_PERMIT_WRITE);
  ASSERT_NE(f, KV_INVALID_FILE);
  EXPECT_EQ(kvWriteFile(f, "head", 4), 4u);
  EXPECT_EQ(seek(f, 0, KV_SEEK_END), 4);
  EXPECT_EQ(kvWriteFile(f, "body", 4), 4u);
  EXPECT_EQ(seek(f, 2, KV_SEEK_START), 2);
  // The position is 2 while 8 bytes have gone out, and bytes already sent cannot be changed. The
  // checks below show that the size stays 8.
  EXPECT_EQ(kvWriteFile(f, "XX", 2), 0u);  // not at the end
  char back[4] = {};
  EXPECT_EQ(kvReadFile(f, back, 2), 0u);
  EXPECT_EQ(seek(f, 0, KV_SEEK_END), 8);
  EXPECT_EQ(kvcStreamWritten(u"stream.ras"), 8);
  EXPECT_EQ(kvCloseFile(f), 0);
  EXPECT_EQ(write(fds[1], "!", 1), 1);  // still open
  close(fds[1]);
  char got[16] = {};
  // The writes are finished and small enough to sit in the pipe, so one read gets all 4 + 4 + 1
  // bytes.
  EXPECT_EQ(read(fds[0], got, sizeof got), 9);
  close(fds[0]);
  EXPECT_EQ(std::string(got, 9), "headbody!");
  // Adding the name with descriptor -1 ends its stream: the count is then -1, as for a name that
  // was never added.
  kvcAddStreamFile(u"stream.ras", -1);
  EXPECT_EQ(kvcStreamWritten(u"stream.ras"), -1);
  EXPECT_EQ(kvcStreamWritten(u"never.ras"), -1);
  int verdict = 0;
  const std::string report = endCheck(&verdict);
  EXPECT_EQ(verdict, 1) << report;
}

// ---------------------------------------------------------------- real files

class RealFiles : public Kernel {
 protected:
  void SetUp() override {
    Kernel::SetUp();
    char tmpl[] = "/tmp/kvkernel_test_XXXXXX";
    // mkdtemp writes the final name over the X characters, so tmpl has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The files go first, because rmdir removes only an empty directory. A name that was never
    // created just makes unlink fail, which is ignored.
    for (const std::string& p : made_) unlink(p.c_str());
    rmdir(dir_.c_str());
    Kernel::TearDown();
  }
  // Notes the name for removal before the file exists, so it is cleaned up even if the test stops
  // halfway.
  std::string path(const std::string& leaf) {
    made_.push_back(dir_ + "/" + leaf);
    return made_.back();
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(RealFiles, CreateWriteReopenRead) {
  std::string p = path("out.ras");
  std::u16string name = u16(p);
  EXPECT_EQ(kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ), KV_INVALID_FILE);  // must exist
  KvFile w = kvOpenFile(name.c_str(), KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_WRITE);
  ASSERT_NE(w, KV_INVALID_FILE);
  EXPECT_EQ(kvWriteFile(w, "0123456789", 10), 10u);
  EXPECT_EQ(seek(w, 0, KV_SEEK_END), 10);
  EXPECT_EQ(kvCloseFile(w), 0);

  // Reopening for writing does not truncate.
  w = kvOpenFile(name.c_str(), KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_WRITE);
  EXPECT_EQ(seek(w, 0, KV_SEEK_END), 10);
  EXPECT_EQ(seek(w, 2, KV_SEEK_START), 2);
  // Overwrites bytes 2 and 3 in place, so the file becomes "01ab456789" and keeps its 10 bytes.
  EXPECT_EQ(kvWriteFile(w, "ab", 2), 2u);
  kvCloseFile(w);

  KvFile r = kvOpenFile(name.c_str(), KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  ASSERT_NE(r, KV_INVALID_FILE);
  char buf[16] = {0};
  EXPECT_EQ(kvReadFile(r, buf, 16), 10u);
  EXPECT_EQ(std::string(buf, 10), "01ab456789");
  EXPECT_EQ(kvWriteFile(r, "x", 1), 0u);  // read-only
  EXPECT_EQ(seek(r, -3, KV_SEEK_END), 7);
  EXPECT_EQ(kvReadFile(r, buf, 16), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  kvcFakeFileSize(1, 1000);
  // 1000 - 995 = 5. The fake size only shifts what a seek from the end counts from; the read still
  // stops at the real end and gives 5 bytes.
  EXPECT_EQ(seek(r, -995, KV_SEEK_END), 5);
  EXPECT_EQ(kvReadFile(r, buf, 16), 5u);
  kvCloseFile(r);
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
}

TEST_F(RealFiles, CreatedFileIsReadableAndWritable) {
  std::string p = path("perm.ras");
  std::u16string name = u16(p);
  // Asks for the write permit alone. The new file must still be readable by its owner, or a later
  // open for reading would fail.
  kvCloseFile(kvOpenFile(name.c_str(), KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_WRITE));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IRUSR, 0u);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

TEST_F(RealFiles, NonAsciiNamesAreUtf8OnDisk) {
  std::string leaf = "caf\xC3\xA9_\xE6\x97\xA5_\xF0\x9F\x98\x80.ras";  // é, a CJK sign, an emoji
  std::string p = path(leaf);
  // The same name as UTF-16. The emoji is a surrogate pair here, and the two units have to be
  // joined before they become the four UTF-8 bytes in leaf.
  std::u16string name = u16(dir_ + "/") + u"caf\u00E9_\u65E5_\U0001F600.ras";
  KvFile w = kvOpenFile(name.c_str(), KV_OPEN_READ_WRITE | KV_OPEN_CREATE, KV_PERMIT_WRITE);
  ASSERT_NE(w, KV_INVALID_FILE);
  kvCloseFile(w);
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  // The journal writes names as UTF-8 too, so the bytes on disk can be searched for directly.
  EXPECT_NE(journalText().find(leaf), std::string::npos);
}

struct BadOpen {
  const char* name;
  uint32_t flags;
  // True opens the temporary directory itself, and the leaf is then ignored.
  bool dirItself;
  std::u16string leaf;
};

void PrintTo(const BadOpen& c, std::ostream* os) { *os << c.name; }

class BadOpens : public RealFiles, public ::testing::WithParamInterface<BadOpen> {};

TEST_P(BadOpens, Fail) {
  std::u16string name = u16(dir_) + (GetParam().dirItself ? u"" : u"/" + GetParam().leaf);
  // Registered although the open should fail, so that a file created by mistake does not keep the
  // directory from being removed.
  if (!GetParam().dirItself) path(std::string(GetParam().leaf.begin(), GetParam().leaf.end()));
  EXPECT_EQ(kvOpenFile(name.c_str(), GetParam().flags, KV_PERMIT_WRITE), KV_INVALID_FILE);
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
}

// 0x102 is read-write with create, which works elsewhere, so those cases must fail because of the
// name: one is a directory, and a lone surrogate is not valid UTF-16 and has no UTF-8 form.
INSTANTIATE_TEST_SUITE_P(Kernel, BadOpens,
                         ::testing::Values(BadOpen{"Directory", KV_OPEN_READ_ONLY, true, u""},
                                           BadOpen{"DirectoryForWriting", 0x102, true, u""},
                                           BadOpen{"MissingReadWrite", KV_OPEN_READ_WRITE, false, u"none.ras"},
                                           BadOpen{"WriteOnlyFlag", 0x101, false, u"wo.ras"},
                                           BadOpen{"UnknownFlag", 0x302, false, u"uk.ras"},
                                           BadOpen{"LoneSurrogate", 0x102, false, u"a\xD800.ras"}),
                         [](const ::testing::TestParamInfo<BadOpen>& info) { return std::string(info.param.name); });

TEST_F(Kernel, NullNameFails) {
  EXPECT_EQ(kvOpenFile(nullptr, KV_OPEN_READ_ONLY, KV_PERMIT_READ), KV_INVALID_FILE);
  // A null name is written bare, without the quotes that real names get, so it differs from a file
  // called "null".
  EXPECT_EQ(journalText(), "open(null,0x0,0x100)=-1");
}

// ---------------------------------------------------------------- journal

TEST_F(Kernel, JournalLinesOfEveryCall) {
  KvFile f = openMemory("a.ras", std::string(40, 'r'), KV_OPEN_READ_ONLY);
  char buf[16];
  seek(f, 22, KV_SEEK_START);
  kvReadFile(f, buf, 10);
  // The read moved the position from 22 to 32, so going back 5 gives 27.
  seek(f, -5, KV_SEEK_CURRENT);
  uint8_t* p = alloc(1, 65536, 412);
  uint8_t* q = (uint8_t*)kvAllocate(2, 3, 413, kTag);
  kvRelease(p, 530, kTag);
  kvRelease(p, 531, kTag);
  // A stack address that no allocation returned. The journal shows "?" for it and block numbers
  // for the others, never addresses, so the lines are the same in each run.
  kvRelease(buf, 532, kTag);
  kvRelease(nullptr, 533, kTag);
  kvRelease(q, 534, kTag);
  kvCloseFile(f);
  KvFile w = openMemory("b.ras", "", KV_OPEN_READ_WRITE | KV_OPEN_CREATE);
  kvcShortWrite(1, 2);
  kvWriteFile(w, "abcd", 4);
  kvCloseFile(w);
  FltBitmap bitmap;
  uint8_t entries[16 * 4] = {0};
  kvSetPalette(&bitmap, entries, 16);
  kvOnModuleLoad(&bitmap);
  // The line break turns into a space, which keeps every note on a single journal line.
  kvcNote("row 3\nok");
  kvcFailAllocation(3);
  alloc(1, 1, 600);
  EXPECT_EQ(journal::lines(), (std::vector<std::string>{
                                "open(\"a.ras\",0x0,0x100)=3",
                                "seek(3,22,0)=22",
                                "read(3,10)=10",
                                "seek(3,-5,1)=27",
                                "alloc(1,65536,line=412)=#1",
                                "alloc(2,3,line=413)=#2",
                                "release(#1,line=530)=0",
                                "release(#1,line=531)=-1 [double]",
                                "release(?,line=532)=-1 [unknown]",
                                "release(null,line=533)=0",
                                "release(#2,line=534)=0",
                                "close(3)=0",
                                "open(\"b.ras\",0x102,0x100)=4",
                                "write(4,4)=2 [fault]",
                                "close(4)=0",
                                "palette(16)=1",
                                "moduleload=1",
                                "note(row 3 ok)",
                                "alloc(1,1,line=600)=null [fault]",
                            }));
}

TEST_F(Kernel, JournalCopiesAtMostCapAndReturnsFullLength) {
  kvcNote("abcdef");
  char small[5];
  // "note(abcdef)" has 12 characters. The 5-byte buffer takes 4 of them and the terminator, while
  // the result is still the full length.
  EXPECT_EQ(kvcJournal(small, sizeof small), 12u);
  EXPECT_EQ(std::string(small), "note");
  EXPECT_EQ(kvcJournal(nullptr, 0), 12u);
}

TEST_F(Kernel, JournalCanBeTurnedOff) {
  kvcSetJournal(0);
  uint8_t* p = alloc(1, 1);
  kvRelease(p, 1, kTag);
  kvcNote("silent");
  EXPECT_EQ(journalText(), "");
  kvcSetJournal(1);
  kvcNote("loud");
  EXPECT_EQ(journalText(), "note(loud)");
  kvcReset();
  EXPECT_EQ(journalText(), "");
}

TEST_F(Kernel, ResetRestartsNumbering) {
  kvcAddMemoryFile(u"n.ras", "x", 1);
  kvCloseFile(kvOpenFile(u"n.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ));
  KvFile second = kvOpenFile(u"n.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  EXPECT_EQ(second, 4);  // numbers are not reused before a reset
  alloc(1, 1);
  kvcReset();  // also closes file 4 and frees block #1
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
  // Whatever the reset itself had to close or free is not held against the caller.
  EXPECT_EQ(verdict, 1);
  kvcAddMemoryFile(u"n.ras", "x", 1);
  KvFile f = kvOpenFile(u"n.ras", KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  EXPECT_EQ(f, 3);
  uint8_t* p = alloc(1, 1);
  kvRelease(p, 1, kTag);
  kvCloseFile(f);
  // The reset emptied the journal, so this "#1" can only come from the allocation after it.
  EXPECT_NE(journalText().find("=#1"), std::string::npos);
}

// ---------------------------------------------------------------- palette, module load

TEST_F(Kernel, PaletteIsKept) {
  FltBitmap bitmap;
  uint8_t entries[3 * 4] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  EXPECT_EQ(kvSetPalette(&bitmap, entries, 3), 1);
  uint8_t out[2 * 4] = {0};
  // An entry takes 4 bytes, so two fill out exactly. The result is the full count of 3, which lets
  // a caller see that entries were left out.
  EXPECT_EQ(kvcLastPalette(out, 2), 3);  // copies at most two entries
  EXPECT_EQ(memcmp(out, entries, 8), 0);
  EXPECT_EQ(kvSetPalette(&bitmap, entries, -1), -1);
  EXPECT_EQ(kvcLastPalette(nullptr, 0), 3);  // a refused palette changes nothing
  kvcReset();
  EXPECT_EQ(kvcLastPalette(nullptr, 0), 0);
}

// Each bitmap's own last palette, taken once; a reset forgets them all.
TEST_F(Kernel, EachBitmapsPaletteIsTakenOnce) {
  FltBitmap first{}, second{};
  const uint8_t a[2 * 4] = {1, 2, 3, 0, 4, 5, 6, 0}, b[1 * 4] = {9, 8, 7, 0}, c[1 * 4] = {5, 5, 5, 0};
  // -1 means that the bitmap has no palette to take, which is different from a palette of 0
  // entries.
  EXPECT_EQ(kvcTakePalette(&first, nullptr, 0), -1);
  EXPECT_EQ(kvSetPalette(&first, b, 1), 1);
  // Replaces the one-entry palette set just before; only the latest one is kept for a bitmap.
  EXPECT_EQ(kvSetPalette(&first, a, 2), 1);
  EXPECT_EQ(kvSetPalette(&second, c, 1), 1);
  EXPECT_EQ(kvSetPalette(&second, c, -1), -1);  // refused: the bitmap keeps its palette
  uint8_t out[2 * 4] = {0};
  EXPECT_EQ(kvcTakePalette(&first, out, 2), 2);
  EXPECT_EQ(memcmp(out, a, sizeof a), 0);
  EXPECT_EQ(kvcTakePalette(&first, out, 2), -1) << "taken already";
  EXPECT_EQ(kvcTakePalette(&second, out, 1), 1);
  EXPECT_EQ(memcmp(out, c, sizeof c), 0);
  // An empty palette is accepted and kept. Without the reset below, the take would find it and not
  // return -1.
  EXPECT_EQ(kvSetPalette(&first, a, 0), 1);
  kvcReset();
  EXPECT_EQ(kvcTakePalette(&first, nullptr, 0), -1);
}

TEST_F(Kernel, ModuleLoadReturnsTheSetValue) {
  int anchor = 0;
  // 1 is the result as long as none has been set.
  EXPECT_EQ(kvOnModuleLoad(&anchor), 1);
  EXPECT_EQ(kvcLastModuleAddress(), &anchor);
  kvcSetModuleLoadResult(0x1234567);
  EXPECT_EQ(kvOnModuleLoad(nullptr), 0x1234567);
  // The address of the last call is kept even when it is null, so the earlier anchor is replaced.
  EXPECT_EQ(kvcLastModuleAddress(), nullptr);
}

// ---------------------------------------------------------------- threads

TEST_F(Kernel, ConcurrentCallsKeepTheLedgerStraight) {
  auto work = [] {
    for (int i = 0; i < 2000; ++i) {
      // Sizes run from 1 to 64 bytes, and each thread releases only what it allocated itself.
      uint8_t* p = alloc(1, 1 + i % 64);
      if (p) kvRelease(p, 2, kTag);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Both threads are joined by now, so no block can still be live when the ledger is checked.
  int verdict = -1;
  EXPECT_EQ(endCheck(&verdict), "");
  EXPECT_EQ(verdict, 1);
  // 2 threads * 2000 rounds * 2 calls, one line each: a lost or torn journal entry would change
  // the count.
  EXPECT_EQ(journal::lines().size(), 8000u);
}

}  // namespace
