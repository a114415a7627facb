// Every export of Kfrasu.dll called from a stack misaligned by 4, 8 and 12
// bytes. Callers built with other compilers guarantee a 4-byte aligned stack
// only; a DLL that keeps 16-byte values on its stack must realign it on entry.
// Each call goes through a small trampoline that sets the stack pointer at
// the call to 16 k - misalignment; the results of every misalignment must be
// those of the aligned call, and those the tests' own coder predicts.
// A fault (an aligned SSE store to a misaligned slot) ends the program with
// a line naming the call.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fault_host.h"
#include "host_records.h"
#include "journal.h"
#include "kv_control.h"
#include "load_host.h"
#include "ras_host.h"
#include "raster_builder.h"
#include "rle_reference.h"

// Calls the stdcall function fn with argCount (0 or 1) arguments, arg, from a
// stack whose pointer at the call instruction is misalign bytes below a
// multiple of 16. Returns fn's result.
extern "C" int32_t rasCallMisaligned(void* fn, void* arg, uint32_t argCount, uint32_t misalign);
__asm__(
    ".text\n"
    ".globl _rasCallMisaligned\n"
    "_rasCallMisaligned:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  movl 8(%ebp), %eax\n"   // fn
    "  movl 12(%ebp), %ecx\n"  // arg
    "  movl 16(%ebp), %edx\n"  // argCount
    "  movl 20(%ebp), %ebx\n"  // misalign
    "  andl $-16, %esp\n"
    "  subl $64, %esp\n"       // a multiple of 16 with room below the saved registers
    "  subl %ebx, %esp\n"      // the stack pointer the call is made with ...
    "  leal (%esp,%edx,4), %esp\n"  // ... once the arguments are pushed
    "  testl %edx, %edx\n"
    "  jz 1f\n"
    "  pushl %ecx\n"
    "1:\n"
    "  call *%eax\n"           // stdcall: the callee takes its argument off
    "  leal -4(%ebp), %esp\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

// A stdcall function of one argument that returns the stack pointer its
// call was made with (the return address taken off).
extern "C" uint32_t __stdcall rasStackAtCall(void* unused);
__asm__(
    ".text\n"
    ".globl _rasStackAtCall@4\n"
    "_rasStackAtCall@4:\n"
    "  leal 4(%esp), %eax\n"
    "  ret $4\n");

namespace {

using Bytes = std::vector<uint8_t>;
constexpr KvChar kName[] = u"stack.ras";
const uint32_t kMisalignments[] = {0, 4, 8, 12};

std::string g_call = "(none)";  // the call under way, for the fault report

LONG CALLBACK reportFault(EXCEPTION_POINTERS* e) {
  const DWORD code = e->ExceptionRecord->ExceptionCode;
  if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_DATATYPE_MISALIGNMENT ||
      code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_ILLEGAL_INSTRUCTION) {
    fprintf(stderr, "FAIL %s: exception 0x%08lX at %p\n", g_call.c_str(), code, e->ExceptionRecord->ExceptionAddress);
    fflush(stderr);
    ExitProcess(3);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

int32_t call(const char* what, void* fn, void* request, uint32_t misalign, uint32_t argCount = 1) {
  g_call = std::string(what) + " with the stack misaligned by " + std::to_string(misalign);
  const int32_t status = rasCallMisaligned(fn, request, argCount, misalign);
  g_call = "(none)";
  return status;
}

void* exportAt(int ordinal) {
  HMODULE dll = GetModuleHandleA("Kfrasu.dll");
  return dll ? reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))) : nullptr;
}

// What one export call gave: its status, the rows or the file, the journal.
struct Outcome {
  int32_t status = 0;
  std::vector<Bytes> rows;
  Bytes file;
  int32_t paletteCount = -1;  // the palette a load handed its bitmap (-1: none)
  Bytes palette;
  std::vector<std::string> calls;
  std::string problems;
  bool operator==(const Outcome& o) const {
    return status == o.status && rows == o.rows && file == o.file && paletteCount == o.paletteCount &&
           palette == o.palette && calls == o.calls && problems == o.problems;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << ", " << o.rows.size() << " rows, " << o.file.size() << " file bytes, "
            << o.paletteCount << " palette entries, "
            << o.calls.size() << " kernel calls, problems \"" << o.problems << "\"";
}

Outcome finishOutcome(int32_t status) {
  Outcome o;
  o.status = status;
  o.calls = journal::lines();
  o.problems = rastest::endCheckProblems();
  return o;
}

using faulthost::LoadCase;
const std::vector<LoadCase> kKinds = faulthost::loadCases(
    {"d1_plain_map_37x5", "d1_rle_37x5", "d4_plain_map_9x4", "d4_rle_map_9x4", "d8_plain_map_301x7",
     "d8_rle_map_301x7", "d24_plain_45x6", "d24_rle_45x6", "d32_plain_33x5", "d32_rle_33x5"});

Outcome probe(const faulthost::RasFile& f, uint32_t misalign, FltFileInfo* info) {
  kvcReset();
  kvcAddMemoryFile(kName, f.bytes.data(), f.bytes.size());
  const KvFile file = kvOpenFile(kName, KV_OPEN_READ_ONLY, KV_PERMIT_READ);
  FltInfoRequest request{};
  request.file = file;
  request.fileInfo = info;
  const int32_t status = call("fltInfo", exportAt(1), &request, misalign);
  kvCloseFile(file);
  return finishOutcome(status);
}

Outcome load(const LoadCase& k, const faulthost::RasFile& f, const FltFileInfo& probed, uint32_t misalign) {
  kvcReset();
  kvcAddMemoryFile(kName, f.bytes.data(), f.bytes.size());
  faulthost::Sink sink;
  sink.rowBytes = faulthost::paddedRowLength(k.width, k.depth);
  hostrec::LoadCall c(kName, k.width, k.height, k.depth, k.encoded, k.readBufferSize, faulthost::keepRow, &sink);
  c.info = probed;
  Outcome o = finishOutcome(call("fltLoad", exportAt(2), &c.request, misalign));
  o.rows = sink.rows;
  o.paletteCount = rastest::takePalette(&c.bitmap, &o.palette);
  return o;
}

Outcome save(const LoadCase& k, const Bytes& image, uint32_t misalign) {
  kvcReset();
  kvcAddMemoryFile(kName, nullptr, 0);
  faulthost::SaveHost h;
  hostrec::setUpSave(h, k.width, k.height, k.depth, 0, k.depth <= 8 ? static_cast<int32_t>(k.mapEntries) : 0, image,
                     3);
  hostrec::SaveCall c(kName, h, k.depth, k.encoded);
  Outcome o = finishOutcome(call("fltSave", exportAt(3), &c.request, misalign));
  o.file = hostrec::memoryFile(kName);
  return o;
}

class MisalignedStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { handler_ = AddVectoredExceptionHandler(1, reportFault); }
  static void TearDownTestSuite() { RemoveVectoredExceptionHandler(handler_); }
  static void* handler_;
};
void* MisalignedStack::handler_ = nullptr;

TEST_F(MisalignedStack, TheTrampolineMisalignsTheStackAsAsked) {
  for (uint32_t m : kMisalignments) {
    const uint32_t sp = static_cast<uint32_t>(
        rasCallMisaligned(reinterpret_cast<void*>(&rasStackAtCall), nullptr, 1, m));
    EXPECT_EQ((sp + m) % 16, 0u) << "stack pointer " << sp << " asked misalignment " << m;
  }
}

TEST_F(MisalignedStack, EveryExportIsBoundAndTakesNullRequests) {
  for (int ordinal = 1; ordinal <= 3; ++ordinal) {
    ASSERT_NE(exportAt(ordinal), nullptr) << ordinal;
    for (uint32_t m : kMisalignments) {
      kvcReset();
      EXPECT_EQ(call("null request", exportAt(ordinal), nullptr, m), FLT_ERR_NULL_ARG) << ordinal << " " << m;
      EXPECT_TRUE(journal::lines().empty());
    }
  }
}

TEST_F(MisalignedStack, ModuleLoadHandsOverItsAddress) {
  ASSERT_NE(exportAt(4), nullptr);
  for (uint32_t m : kMisalignments) {
    SCOPED_TRACE(m);
    kvcReset();
    kvcSetModuleLoadResult(-77);
    EXPECT_EQ(call("_KOVRA_Load@0", exportAt(4), nullptr, m, 0), -77);
    EXPECT_EQ(kvcLastModuleAddress(), exportAt(4));
    EXPECT_EQ(journal::lines(), std::vector<std::string>{"moduleload=-77"});
  }
}

TEST_F(MisalignedStack, ProbesLoadsAndSavesOfEveryKindGiveWhatAnAlignedCallGives) {
  for (const LoadCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    const faulthost::RasFile f = faulthost::makeRas(k.width, k.height, k.depth, k.encoded, k.mapEntries, 21);
    const size_t padded = faulthost::paddedRowLength(k.width, k.depth);
    const std::vector<Bytes> wantRows = rastest::rowsOf(f.data, padded, static_cast<size_t>(k.height));
    Outcome aligned[3];
    for (uint32_t m : kMisalignments) {
      SCOPED_TRACE("misaligned by " + std::to_string(m));
      FltFileInfo info{};
      const Outcome p = probe(f, m, &info);
      EXPECT_EQ(p.status, FLT_OK);
      EXPECT_EQ(info.width, k.width);
      EXPECT_EQ(info.height, k.height);
      EXPECT_EQ(info.bitsPerPixel, k.depth);
      EXPECT_EQ(info.format, k.encoded ? FLT_FORMAT_RAS_RLE : FLT_FORMAT_RAS);
      const Outcome l = load(k, f, info, m);
      EXPECT_EQ(l.status, FLT_OK);
      EXPECT_EQ(l.rows, wantRows);
      const size_t mapBytes = 3 * size_t{k.mapEntries};
      EXPECT_EQ(l.paletteCount, k.mapEntries ? static_cast<int32_t>(k.mapEntries) : k.depth == 1 ? 2 : -1);
      if (k.mapEntries) {
        EXPECT_EQ(l.palette, rastest::paletteFromMap(Bytes(f.bytes.begin() + 32,
                                                           f.bytes.begin() + 32 + static_cast<ptrdiff_t>(mapBytes))));
      }
      const Outcome s = save(k, f.data, m);
      EXPECT_EQ(s.status, FLT_OK);
      const size_t head = 32 + (k.depth <= 8 ? 3 * size_t{k.mapEntries} : 0);
      ASSERT_GE(s.file.size(), head);
      const Bytes stream(s.file.begin() + static_cast<ptrdiff_t>(head), s.file.end());
      EXPECT_EQ(k.encoded ? rastest::rleDecode(stream) : stream, f.data);
      EXPECT_EQ(p.problems + l.problems + s.problems, "");
      if (m == 0) {
        aligned[0] = p;
        aligned[1] = l;
        aligned[2] = s;
      } else {
        EXPECT_EQ(p, aligned[0]);
        EXPECT_EQ(l, aligned[1]);
        EXPECT_EQ(s, aligned[2]);
      }
    }
  }
}

}  // namespace
