// Wine host for Kfrasu.dll: loads the module next to the stand-in Kvkrnu.dll,
// binds the four exports by ordinal, and drives them the way the toolkit does.
//
// Every record is a plain byte array with fields written and read at the
// host's fixed offsets; the module's own header is deliberately not used, so
// a layout mistake on either side shows up here. Bytes the host does not set
// hold a marker, and after each call every byte the module had no business
// writing is compared with what the host put there.
//
// One line per check: "PASS name: have X, want Y" or "FAIL ..."; the exit code
// is the number of failed checks (capped at 100), 0 when all pass.
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "rle_reference.h"

// Host records keep pointers in 4-byte fields: putPtr narrows an address to 32 bits, and callbacks
// turn the same 32 bits back into LoadState, SaveState or Host pointers. In a 64-bit build the
// upper half would be lost without any error, so the build stops here instead.
static_assert(sizeof(void*) == 4, "the host contract is that of the 32-bit build");

namespace {

// ---------------------------------------------------------------- bindings

typedef int32_t(__stdcall* ExportFn)(void* request);
// The module load export takes no argument, so it needs a type of its own. The @0 in its exported
// name is the stdcall suffix for zero bytes of arguments.
typedef int32_t(__stdcall* KovraFn)(void);

typedef int32_t(__stdcall* KvOpenFn)(const char16_t* name, uint32_t openFlags, uint32_t permissionMode);
typedef int32_t(__stdcall* KvCloseFn)(int32_t file);

// The control functions of the test kernel, bound by name in setUp. They use the compiler's
// default calling convention, unlike the stdcall exports and callbacks. Checks call these pointers
// without testing them, which holds because setUp returns false, and main skips the checks, as
// soon as one of them is missing.
struct Control {
  void (*reset)(void);
  void (*addMemoryFile)(const char16_t* name, const void* data, size_t size);
  size_t (*getMemoryFile)(const char16_t* name, void* out, size_t cap);
  size_t (*journal)(char* out, size_t cap);
  int (*endCheck)(char* report, size_t cap);
  int32_t (*lastPalette)(uint8_t* entries, int32_t capEntries);
  void* (*lastModuleAddress)(void);
  void (*setModuleLoadResult)(int32_t result);
  void (*note)(const char* line);
  void (*failAllocation)(int k);
  void (*shortWrite)(int k, uint32_t count);
  void (*failOpen)(int on);
};

// Set once by setUp and read by the checks. Nothing here frees the module or the kernel, so the
// function pointers below stay valid until the process ends.
HMODULE g_module = nullptr;
ExportFn g_fltInfo = nullptr;
ExportFn g_fltLoad = nullptr;
ExportFn g_fltSave = nullptr;
KovraFn g_kovraLoad = nullptr;
KvOpenFn g_kvOpen = nullptr;
KvCloseFn g_kvClose = nullptr;
Control g_kv = {};

// ---------------------------------------------------------------- reporting

int g_failed = 0;
// Both counters change only in report. The failed one becomes the exit code, the passed one is
// only printed.
int g_passed = 0;

std::string dec(int64_t v) { return std::to_string(v); }
std::string hex(uint64_t v) {
  // The longest text is 0x, 16 digits and the terminator, 19 bytes, so 32 always suffice.
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// The one place where a result is counted and printed. A failed check does not end the run: the
// caller goes on, so code after a check must still cope with the bad value, such as too few rows
// or a short file.
void report(bool ok, const std::string& name, const std::string& have, const std::string& want) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
  }
  printf("%s %s: have %s, want %s\n", ok ? "PASS" : "FAIL", name.c_str(), have.c_str(), want.c_str());
}
void expectInt(const std::string& name, int64_t have, int64_t want) { report(have == want, name, dec(have), dec(want)); }
void expectHex(const std::string& name, uint64_t have, uint64_t want) { report(have == want, name, hex(have), hex(want)); }
// The quotes make an empty string or a trailing blank visible in the output line.
void expectStr(const std::string& name, const std::string& have, const std::string& want) {
  report(have == want, name, "\"" + have + "\"", "\"" + want + "\"");
}
// The caller has already decided the outcome; have and want are only text here and are not
// compared. Keep the text built from the same condition, or a line may say FAIL with two equal
// values.
void expectTrue(const std::string& name, bool ok, const std::string& have, const std::string& want) {
  report(ok, name, have, want);
}

// ---------------------------------------------------------------- records

constexpr uint8_t kMarker = 0xEE;

// Record sizes in bytes. The color table is an 8-byte head and 256 entries of 4 bytes, 1032 in
// all; putSaveRecords fills the entries and leaves the head on the marker.
constexpr size_t kInfoRequestSize = 0x10;
constexpr size_t kFileInfoSize = 0x454;
constexpr size_t kLoadRequestSize = 0x3C;
constexpr size_t kSaveRequestSize = 0x368;
constexpr size_t kBitmapSize = 0x38;
constexpr size_t kColorTableSize = 8 + 256 * 4;

// FltFileInfo
constexpr size_t kInfoFormat = 0x004, kInfoWidth = 0x408, kInfoHeight = 0x40C, kInfoBpp = 0x410,
                 kInfoSizeLow = 0x41C, kInfoSizeHigh = 0x420, kInfoCompression = 0x424, kInfoBppOver8 = 0x450;
// Counted in 16-bit units, so the field takes 40 bytes, 0x424 up to 0x44C. The four bytes between
// it and kInfoBppOver8 at 0x450 are not writable for the module, and a write there is reported as
// stray.
constexpr size_t kCompressionUnits = 20;
// FltBitmap
constexpr size_t kBmWidth = 0x0C, kBmHeight = 0x10, kBmBpp = 0x14, kBmBytesPerLine = 0x18,
                 kBmColorCount = 0x28, kBmRowOrder = 0x30, kBmColorOrder = 0x34;

// A host record: marker bytes, the fields the host sets, and the ranges the
// module may write.
class Record {
 public:
  // Both pictures start as the marker and no byte is writable. A size of 0 makes a placeholder,
  // which newInfoRecords replaces before any field is put.
  explicit Record(size_t size) : bytes_(size, kMarker), before_(size, kMarker), writable_(size, false) {}
  // This address is stored in requests and in callback state. Assigning a new Record to the object
  // may move the bytes, so that has to happen before the address is handed out.
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

  // Writes the low byte first, so 0x100 becomes 00 01 00 00. The four bytes from offset must lie
  // inside the record. A put after snapshot would itself show up as a change, so the fields are
  // set first.
  void put32(size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  void putPtr(size_t offset, const void* p) { put32(offset, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))); }
  // The reverse of put32. A field that neither side has written reads 0xEEEEEEEE, which
  // kMarkerWord stands for when a check expects the module to have left it alone.
  uint32_t get32(size_t offset) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
    return v;
  }
  int32_t geti32(size_t offset) const { return static_cast<int32_t>(get32(offset)); }
  uint16_t get16(size_t offset) const { return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8); }

  // Adds to the ranges already allowed. It touches neither the bytes nor the snapshot, so it may
  // come before or after the puts, but it must come before strayWrite is asked.
  void allow(size_t offset, size_t length) {
    for (size_t i = 0; i < length; ++i) writable_[offset + i] = true;
  }
  // Takes the host's picture of the record just before the call.
  void snapshot() { before_ = bytes_; }
  // First byte changed at all, or -1.
  long firstChange() const { return firstChangeAt(false); }
  // First byte the module changed outside its fields, or -1.
  long strayWrite() const { return firstChangeAt(true); }

 private:
  // Compares the bytes now with those of the snapshot. Without the flag each byte counts, with it
  // only those outside the allowed ranges. A byte overwritten with the value it already held
  // cannot be seen, which is why unset bytes carry a marker rather than zero.
  long firstChangeAt(bool outsideFieldsOnly) const {
    for (size_t i = 0; i < bytes_.size(); ++i) {
      if ((!outsideFieldsOnly || !writable_[i]) && bytes_[i] != before_[i]) return static_cast<long>(i);
    }
    return -1;
  }

  // The three vectors have the same length and share their index: the bytes as they are now, as
  // they were at the snapshot, and whether the module may change them.
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> before_;
  std::vector<bool> writable_;
};

void expectNoStray(const std::string& name, const Record& r) {
  const long at = r.strayWrite();
  expectTrue(name, at < 0, at < 0 ? "no stray write" : "write at offset " + hex(static_cast<uint64_t>(at)),
             "no stray write");
}
void expectUnchanged(const std::string& name, const Record& r) {
  const long at = r.firstChange();
  expectTrue(name, at < 0, at < 0 ? "untouched" : "write at offset " + hex(static_cast<uint64_t>(at)), "untouched");
}

// Reads a zero-ended UTF-16 text as plain characters, with a question mark for each unit of 0x80
// or more. If no zero turns up within the given units, a suffix is added that no expected text
// has, so the comparison fails instead of passing on a cut string.
std::string utf16Field(const Record& r, size_t offset, size_t units) {
  std::string s;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t c = r.get16(offset + 2 * i);
    if (c == 0) return s;
    s += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return s + "<no terminator>";
}

// ---------------------------------------------------------------- kernel journal

std::string journalText() {
  // The kernel's answer is taken as the full length of the journal. Below the buffer size the text
  // is complete; otherwise the buffer grows to that length plus one and the journal is read again.
  // An answer equal to the buffer size also goes round once more.
  std::vector<char> buf(1 << 16);
  for (;;) {
    const size_t n = g_kv.journal(buf.data(), buf.size());
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(n + 1);
  }
}

// Journal lines added since the mark (a length of journalText()).
std::vector<std::string> journalSince(size_t mark) {
  // A mark is a text length, so it is good only until the next reset, which starts another
  // journal; callers reset first and take the mark afterwards. A mark past the end gives no lines.
  // Empty lines are dropped, and a last line without a newline is kept.
  const std::string all = journalText();
  std::vector<std::string> lines;
  if (mark > all.size()) return lines;
  size_t start = mark;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each comparison adds 0 or 1. A line shorter than the prefix simply differs. Callers include the
// opening parenthesis in the prefix, so that the whole call name has to match.
int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// Lines that start with prefix and hold part.
int countContaining(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 && l.find(part) != std::string::npos;
  return n;
}

// An empty list turns into (none), so a check for no kernel calls can name that text as its wanted
// value and a failure still prints something readable.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += (s.empty() ? "" : " | ") + l;
  return s.empty() ? "(none)" : s;
}

// The report text is used only when the kernel answers 0. Its newlines become semicolons, because
// the output keeps to one line per check.
void expectEndCheck(const std::string& name) {
  char text[4096];
  const int ok = g_kv.endCheck(text, sizeof text);
  std::string have = ok ? "clean" : text;
  for (char& c : have) c = c == '\n' ? ';' : c;
  expectTrue(name, ok == 1, have, "clean");
}

std::string bytesText(const std::vector<uint8_t>& b) {
  std::string s;
  // Room for two hex digits and the terminator, the longest text one byte can give.
  char t[4];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02X", v);
    s += (s.empty() ? "" : " ") + std::string(t);
  }
  return s.empty() ? "(empty)" : s;
}

// A sequence compared element by element: when both have at most shortMax
// elements they are shown whole (whole(seq)), else equal ones by their length
// in units and different ones by the first difference k (at(seq, k)).
template <typename T, typename Whole, typename At>
void expectSequence(const std::string& name, const std::vector<T>& have, const std::vector<T>& want, size_t shortMax,
                    const char* units, Whole whole, At at) {
  // Both sides must be short to be shown whole; one long side is enough to switch to the first
  // difference.
  if (have.size() <= shortMax && want.size() <= shortMax) {
    expectStr(name, whole(have), whole(want));
    return;
  }
  // After the loop k is the first differing index, or the shorter length when one sequence is the
  // start of the other. With 9 entries against an equal first 8, k is 8 and lies past the end of
  // the shorter one, so the at callback must accept an index equal to the size.
  size_t k = 0;
  while (k < have.size() && k < want.size() && have[k] == want[k]) ++k;
  if (k == have.size() && k == want.size()) {
    const std::string n = dec(static_cast<int64_t>(k)) + " " + units;
    report(true, name, n + " as wanted", n);
    return;
  }
  report(false, name, at(have, k), at(want, k));
}

// A list compared entry by entry: short lists are shown whole, long ones by
// their first difference.
void expectList(const std::string& name, const std::vector<std::string>& have, const std::vector<std::string>& want) {
  // Up to 8 entries on each side are printed in full through joined. Beyond that the lambda prints
  // one entry, its index and the list's length, with (none) where that list has already ended.
  expectSequence(name, have, want, 8, "entries", joined, [](const std::vector<std::string>& l, size_t k) {
    return "entry " + dec(static_cast<int64_t>(k)) + " of " + dec(static_cast<int64_t>(l.size())) + ": " +
           (k < l.size() ? l[k] : "(none)");
  });
}

std::vector<std::string> rowsText(const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(bytesText(r));
  return out;
}

// A journal line without its source line number ("alloc(1,6,line=412)=#2" ->
// "alloc(1,6)=#2"), so that expected calls stay put when the module's source moves.
std::string withoutLine(const std::string& line) {
  // In the example above the part starts at index 9, the digits end at 18 and nine characters are
  // erased. The search then goes on from index 9, so a second such part in the same line is found
  // too. A minus sign is accepted among the digits.
  std::string s = line;
  for (size_t at = s.find(",line="); at != std::string::npos; at = s.find(",line=", at)) {
    size_t end = at + 6;
    while (end < s.size() && (s[end] == '-' || (s[end] >= '0' && s[end] <= '9'))) ++end;
    s.erase(at, end - at);
  }
  return s;
}

std::vector<std::string> callsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(withoutLine(l));
  return out;
}

// The last calls of a journal against the wanted ones.
void expectTail(const std::string& name, const std::vector<std::string>& calls, const std::vector<std::string>& want) {
  // Takes as many calls from the end as are wanted, or all of them if there are fewer. Too short a
  // journal is then printed whole and fails the comparison, rather than stepping in front of the
  // first call.
  const size_t n = calls.size() < want.size() ? calls.size() : want.size();
  const std::vector<std::string> tail(calls.end() - static_cast<std::ptrdiff_t>(n), calls.end());
  expectStr(name, joined(tail), joined(want));
}

// ---------------------------------------------------------------- Sun Raster files

constexpr uint32_t kMagic = 0x59A66A95;

// Highest byte first, the order of the raster header: kMagic goes out as 59 A6 6A 95.
void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The members stand in the order of the file's eight words, 32 bytes in all. Callers fill this
// struct by position, so changing the order changes the files without any message from the
// compiler.
struct Header {
  uint32_t magic, width, height, depth, length, type, mapType, mapLength;
};

// With littleEndian the order of the words stays and only the bytes inside each word are reversed.
// The probe check uses this for a file whose signature must not be recognized.
std::vector<uint8_t> headerBytes(const Header& h, bool littleEndian = false) {
  std::vector<uint8_t> out;
  const uint32_t f[8] = {h.magic, h.width, h.height, h.depth, h.length, h.type, h.mapType, h.mapLength};
  for (uint32_t v : f) littleEndian ? putLe32(out, v) : putBe32(out, v);
  return out;
}

// A word that does not lie wholly in the file gives 0xDEADBEEF, so a short or empty file ends in
// failed comparisons instead of a read past the vector. The casts matter for the top byte, since a
// plain uint8_t would be shifted as a signed int.
uint32_t be32At(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return 0xDEADBEEF;
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The host's image size: rows rounded up to 4 bytes.
uint64_t hostImageSize(uint64_t width, uint64_t height, uint64_t depth) {
  // Width 5 at 8 bits is 40 bits, (40 + 31) / 32 = 2 words, so 8 bytes a row. Width 65535 at 32
  // bits gives 262140. The 64-bit types are needed because the largest image passes 32 bits; with
  // a height of 1 the result is the host's bytesPerLine.
  return 4 * ((depth * width + 31) / 32) * height;
}

// ---------------------------------------------------------------- probe driver

struct Probe {
  int32_t status = 0;
  // False when the host's own open failed. runProbe then returns early with nothing called, and
  // its callers skip the checks that depend on the module's answer.
  bool opened = false;
  std::vector<std::string> lines;  // the module's kernel calls
  int32_t handle = -1;
};

// Puts bytes in a memory file, opens it as the host does, runs fltInfo on it,
// closes it and runs the kernel's end check.
Probe runProbe(const std::string& name, const std::vector<uint8_t>& file, Record& request, Record& info) {
  // The reset comes before the memory file is added, so each probe starts from a fresh kernel. The
  // journal mark is taken after the host's open and the lines are collected before the host's
  // close, so only the module's own calls are judged.
  Probe p;
  g_kv.reset();
  const char16_t* fileName = u"probe.ras";
  g_kv.addMemoryFile(fileName, file.data(), file.size());
  p.handle = g_kvOpen(fileName, 0x0, 0x100);
  p.opened = p.handle != -1;
  expectTrue(name + "/host open", p.opened, dec(p.handle), "a handle");
  if (!p.opened) return p;

  // The request has two fields, the open file at 0x08 and the address of the file description at
  // 0x0C. The first 8 bytes stay on the marker. Both fields are set before the snapshot, since
  // newInfoRecords allows no writes at all in the request.
  request.put32(0x08, static_cast<uint32_t>(p.handle));
  request.putPtr(0x0C, info.data());
  request.snapshot();
  info.snapshot();
  const size_t mark = journalText().size();
  p.status = g_fltInfo(request.data());
  p.lines = journalSince(mark);

  // The module reads the header once and leaves the host's file alone.
  const std::string h = dec(p.handle);
  // One seek, one read and two calls in total together rule out any third call. This holds for
  // refused files as well: even the empty file is positioned and read once before it is turned
  // down.
  expectInt(name + "/one seek", countPrefix(p.lines, "seek("), 1);
  expectInt(name + "/one read of 30 bytes", countPrefix(p.lines, "read(" + h + ",30)"), 1);
  expectInt(name + "/kernel calls", static_cast<int64_t>(p.lines.size()), 2);
  expectInt(name + "/file left open", countPrefix(p.lines, "close("), 0);
  expectNoStray(name + "/request record", request);
  expectUnchanged(name + "/request fields", request);

  expectInt(name + "/host close", g_kvClose(p.handle), 0);
  expectEndCheck(name + "/kernel end check");
  return p;
}

// Replaces both records, so any address taken from them earlier is void. Only the fields listed
// here become writable in the file description; the gaps, such as 0x008 to 0x407 and 0x414 to
// 0x41B, stay protected and reveal a wrong offset.
void newInfoRecords(Record& request, Record& info) {
  request = Record(kInfoRequestSize);
  info = Record(kFileInfoSize);
  info.allow(kInfoFormat, 4);
  info.allow(kInfoWidth, 4);
  info.allow(kInfoHeight, 4);
  info.allow(kInfoBpp, 4);
  info.allow(kInfoSizeLow, 4);
  info.allow(kInfoSizeHigh, 4);
  info.allow(kInfoCompression, 2 * kCompressionUnits);
  info.allow(kInfoBppOver8, 4);
}

// ================================================================ checks: frame

void checkExportsByOrdinal() {
  // Looks each export up by name and compares it with the address setUp found by ordinal. Three
  // names are expected without a stdcall suffix, the fourth with it. The extra test of byName
  // keeps two missing entries from counting as equal.
  const char* names[4] = {"fltInfo", "fltLoad", "fltSave", "_KOVRA_Load@0"};
  void* byOrdinal[4] = {reinterpret_cast<void*>(g_fltInfo), reinterpret_cast<void*>(g_fltLoad),
                        reinterpret_cast<void*>(g_fltSave), reinterpret_cast<void*>(g_kovraLoad)};
  for (int i = 0; i < 4; ++i) {
    void* byName = reinterpret_cast<void*>(GetProcAddress(g_module, names[i]));
    expectTrue(std::string("frame/export ") + dec(i + 1) + " is " + names[i], byName == byOrdinal[i] && byName,
               hex(reinterpret_cast<uintptr_t>(byName)), hex(reinterpret_cast<uintptr_t>(byOrdinal[i])));
  }
}

void checkNullRequests() {
  // Each export gets a null request on a fresh kernel. Besides the status of -13, the journal has
  // to stay empty, so the refusal must come before the first kernel call.
  struct {
    const char* name;
    ExportFn fn;
  } const cases[] = {{"fltInfo", g_fltInfo}, {"fltLoad", g_fltLoad}, {"fltSave", g_fltSave}};
  for (const auto& c : cases) {
    g_kv.reset();
    const size_t mark = journalText().size();
    const int32_t status = c.fn(nullptr);
    const std::vector<std::string> lines = journalSince(mark);
    const std::string name = std::string("frame/") + c.name + "(null)";
    expectInt(name + " status", status, -13);
    expectStr(name + " kernel calls", joined(lines), "(none)");
    expectEndCheck(name + " kernel end check");
  }
}

void checkModuleLoad() {
  // The values cover zero, both signs, both ends of the range and a pattern with many bits, so a
  // module that turned the answer into a yes or no, or cut it to fewer bits, would fail at least
  // one of them.
  const int32_t results[] = {1, 0, -1, 0x12345678, INT32_MIN, INT32_MAX};
  for (int32_t want : results) {
    const std::string name = "frame/_KOVRA_Load@0 result " + dec(want);
    g_kv.reset();
    g_kv.setModuleLoadResult(want);
    const size_t mark = journalText().size();
    const int32_t have = g_kovraLoad();
    const std::vector<std::string> lines = journalSince(mark);
    expectInt(name + " returned", have, want);
    expectInt(name + " kvOnModuleLoad calls", countPrefix(lines, "moduleload"), 1);
    expectInt(name + " kernel calls", static_cast<int64_t>(lines.size()), 1);
    // The address the module gives the kernel must be that of its own load export, the one bound
    // by ordinal 4.
    const uintptr_t address = reinterpret_cast<uintptr_t>(g_kv.lastModuleAddress());
    expectHex(name + " module address", address, reinterpret_cast<uintptr_t>(g_kovraLoad));
  }
}

// ================================================================ checks: probe

void checkProbe() {
  struct Case {
    const char* name;
    // Full 32-bit values, because the file fields are that wide while the module is expected to
    // use only the low 16 bits of each. The expected values are masked the same way below.
    uint32_t width, height, depth, type;  // as written (32-bit fields)
    size_t fileSize;                      // bytes of the file (header is 32)
    int32_t format;
    const char* compression;
  };
  const Case cases[] = {
      {"1-bit old", 100, 20, 1, 0, 32, 55, "None"},
      {"1-bit standard", 33, 7, 1, 1, 40, 55, "None"},
      {"8-bit run length", 17, 3, 8, 2, 32, 288, "Run Length"},
      {"24-bit rgb", 5, 7, 24, 3, 32, 55, "None"},
      {"32-bit tiff", 640, 480, 32, 4, 32, 55, "Embedded TIFF"},
      {"8-bit iff", 1, 1, 8, 5, 32, 55, "Embedded IFF"},
      {"type 6", 9, 9, 8, 6, 32, 55, "None"},
      {"experimental type", 9, 9, 8, 0xFFFF, 32, 55, "None"},
      {"4-bit", 3, 5, 4, 1, 32, 55, "None"},
      {"high halves ignored", 0x00070005, 0x12340009, 0x00010018, 1, 32, 55, "None"},
      {"largest", 65535, 65535, 32, 1, 32, 55, "None"},
      {"header of 30 bytes", 12, 34, 8, 1, 30, 55, "None"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("probe/") + c.name;
    // The data length and both map fields are zero here: the probe's answer has to come from the
    // other header fields alone.
    std::vector<uint8_t> file = headerBytes({kMagic, c.width, c.height, c.depth, 0, c.type, 0, 0});
    // Makes the file longer with filler or cuts it. A size of 30 drops the last two bytes of the
    // map length, and the file must still be accepted, since the module reads just 30 bytes.
    file.resize(c.fileSize, 0x5A);
    Record request(0), info(0);
    newInfoRecords(request, info);
    const Probe p = runProbe(name, file, request, info);
    if (!p.opened) continue;
    // For the case with high halves, 0x00070005 by 0x12340009 at 0x00010018 becomes 5 by 9 at 24
    // bits. The image size is then worked out from the masked values, as are width, height and
    // depth.
    const uint32_t w = c.width & 0xFFFF, h = c.height & 0xFFFF, d = c.depth & 0xFFFF;
    const uint64_t size = hostImageSize(w, h, d);
    expectInt(name + "/status", p.status, 1);
    expectInt(name + "/format", info.geti32(kInfoFormat), c.format);
    expectInt(name + "/width", info.geti32(kInfoWidth), w);
    expectInt(name + "/height", info.geti32(kInfoHeight), h);
    expectInt(name + "/bitsPerPixel", info.geti32(kInfoBpp), d);
    expectHex(name + "/imageSize low", info.get32(kInfoSizeLow), static_cast<uint32_t>(size));
    expectHex(name + "/imageSize high", info.get32(kInfoSizeHigh), static_cast<uint32_t>(size >> 32));
    expectStr(name + "/compression", utf16Field(info, kInfoCompression, kCompressionUnits), c.compression);
    expectInt(name + "/bppOver8", info.geti32(kInfoBppOver8), d > 8 ? 1 : 0);
    expectNoStray(name + "/file info record", info);
  }

  // The largest image, worked out by hand: 65535 rows of 262140 bytes.
  {
    Record request(0), info(0);
    newInfoRecords(request, info);
    const Probe p = runProbe("probe/64-bit image size", headerBytes({kMagic, 65535, 65535, 32, 0, 1, 0, 0}),
                             request, info);
    if (p.opened) {
      // 262140 is 0x3FFFC; times 65536 it is 0x3FFFC0000, and less one row it is 0x3FFF80004. That
      // gives 3 in the high word and 0xFFF80004 in the low one. These constants do not depend on
      // hostImageSize, which the loop above uses.
      expectHex("probe/64-bit image size/low", info.get32(kInfoSizeLow), 0xFFF80004u);
      expectHex("probe/64-bit image size/high", info.get32(kInfoSizeHigh), 3);
    }
  }

  // Refused files leave the file description exactly as it was.
  struct Bad {
    const char* name;
    std::vector<uint8_t> file;
    int32_t status;
  };
  std::vector<uint8_t> shortFile = headerBytes({kMagic, 8, 8, 8, 0, 1, 0, 0});
  // One byte less than the 30 the module reads. Together with the 30-byte case above this pins the
  // limit from both sides, and it must give the read status -7 although the signature is intact.
  shortFile.resize(29);
  std::vector<uint8_t> wrongMagic = headerBytes({0x59A66A96, 8, 8, 8, 0, 1, 0, 0});
  std::vector<uint8_t> zeroMagic = headerBytes({0, 8, 8, 8, 0, 1, 0, 0});
  const Bad bad[] = {
      {"29-byte file", shortFile, -7},
      {"empty file", {}, -7},
      {"wrong signature", wrongMagic, -9},
      {"zero signature", zeroMagic, -9},
      {"reversed byte order", headerBytes({kMagic, 8, 8, 8, 0, 1, 0, 0}, true), -9},
  };
  for (const Bad& b : bad) {
    const std::string name = std::string("probe/") + b.name;
    Record request(0), info(0);
    newInfoRecords(request, info);
    const Probe p = runProbe(name, b.file, request, info);
    if (!p.opened) continue;
    expectInt(name + "/status", p.status, b.status);
    expectUnchanged(name + "/file info record", info);
  }
}

// ================================================================ checks: load
//
// The loader smoke check: a small 8-bit file with a color map, read back
// through fltInfo and fltLoad with read buffers of several sizes.
// More load checks go in this section.

struct LoadState {
  // The row sink's memory, reached through the user data field of the request. The two addresses
  // are what the host passed in, for comparison; rowBytes must be set before the load, since the
  // sink copies that many bytes from each row it is given.
  uint8_t* fileInfo = nullptr;
  uint8_t* bitmap = nullptr;
  size_t rowBytes = 0;  // pixel bytes kept per row
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint32_t> flags;
  std::vector<int32_t> indices;
  bool argumentsOk = true;
  int32_t stopAfter = -1;  // rows to accept before answering stopResult
  int32_t stopResult = 0;
};

int32_t __stdcall rowSink(uint8_t* fileInfo, uint8_t* bitmap, uint8_t* rowBuffer, uint32_t rowFlags,
                          int32_t rowIndex, int32_t one, uintptr_t userData) {
  // Wrong arguments are only noted, and loadFile reports them after the call. The row's bytes are
  // copied at once, so a buffer that is filled again for the next row does not change what was
  // kept.
  LoadState* s = reinterpret_cast<LoadState*>(userData);
  if (fileInfo != s->fileInfo || bitmap != s->bitmap || one != 1 || !rowBuffer) s->argumentsOk = false;
  if (rowBuffer) s->rows.emplace_back(rowBuffer, rowBuffer + s->rowBytes);
  s->flags.push_back(rowFlags);
  s->indices.push_back(rowIndex);
  // The current row is already counted. With stopAfter 2 the first call answers 1 and the second
  // answers stopResult, so two rows are on record although the second one ended the load. A
  // negative stopAfter lets the load run to its end.
  if (s->stopAfter >= 0 && static_cast<int32_t>(s->rows.size()) >= s->stopAfter) return s->stopResult;
  return 1;
}

struct Loaded {
  int32_t status = 0;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> palette;  // 4-byte entries from kvSetPalette
  // Read from the bitmap record after the call, whether or not the module wrote them. A field that
  // was left alone therefore shows the marker value and not 0.
  int32_t colorCount = 0, rowOrder = 0, colorOrder = 0;
  std::vector<std::string> calls;  // the module's kernel calls, without source lines
  std::vector<std::string> flags;  // row flags as delivered
  int paletteCalls = 0;
  bool bitmapUntouched = false;
};

struct LoadOptions {
  // Leaving this at 0 keeps the pad byte out of the comparison. Checks that want the pad byte
  // compared as well set the padded length.
  size_t keep = 0;          // row bytes kept per delivered row; 0: the unpadded row length
  int32_t stopAfter = -1;   // rows the sink accepts before answering stopResult
  int32_t stopResult = 0;
  bool failOpen = false;    // kernel faults, set once fltInfo is done
  int failAllocation = 0;
};

// Describes and loads a file as the host does; checks the load's frame.
Loaded loadFile(const std::string& name, const char16_t* fileName, int32_t width, int32_t height, int32_t depth,
                uint32_t readBufferSize, const LoadOptions& options = LoadOptions()) {
  // A load is always preceded by a probe, because the load request points to the file description
  // the probe filled in. The probe uses a handle of the host's own, closed before the load. Its
  // status is checked, but the load goes ahead either way.
  Loaded out;
  Record infoRequest(0), info(0);
  newInfoRecords(infoRequest, info);
  const int32_t handle = g_kvOpen(fileName, 0x0, 0x100);
  infoRequest.put32(0x08, static_cast<uint32_t>(handle));
  infoRequest.putPtr(0x0C, info.data());
  expectInt(name + "/fltInfo", g_fltInfo(infoRequest.data()), 1);
  g_kvClose(handle);

  // The host's rows are multiples of 4 bytes while the file's are multiples of 2. At width 5 and 8
  // bits this field says 8 while the module's row holds 6, so mixing the two up is visible in the
  // journal's allocation sizes.
  const int32_t bytesPerLine = static_cast<int32_t>(hostImageSize(width, 1, depth));
  Record bitmap(kBitmapSize);
  bitmap.put32(kBmWidth, width);
  bitmap.put32(kBmHeight, height);
  bitmap.put32(kBmBpp, depth);
  bitmap.put32(kBmBytesPerLine, bytesPerLine);
  bitmap.allow(kBmColorCount, 4);
  bitmap.allow(kBmRowOrder, 4);
  bitmap.allow(kBmColorOrder, 4);

  LoadState state;
  state.fileInfo = info.data();
  state.bitmap = bitmap.data();
  // Rounds a partial last byte up: 17 one-bit pixels keep 3 bytes. The product is taken in 64
  // bits. The sink must not keep more than the row the module delivers.
  state.rowBytes = options.keep ? options.keep : static_cast<size_t>((int64_t{width} * depth + 7) / 8);
  state.stopAfter = options.stopAfter;
  state.stopResult = options.stopResult;

  Record request(kLoadRequestSize);
  // The file name is at 0x00, the bitmap at 0x04, the row sink at 0x0C, its user data at 0x10, the
  // read buffer size at 0x14 and the file description at 0x38. Fields not set here keep the
  // marker, and the module may not write to any of this record.
  request.putPtr(0x00, fileName);
  request.putPtr(0x04, bitmap.data());
  request.putPtr(0x0C, reinterpret_cast<void*>(&rowSink));
  request.putPtr(0x10, &state);
  request.put32(0x14, readBufferSize);
  request.putPtr(0x38, info.data());

  request.snapshot();
  bitmap.snapshot();
  info.snapshot();
  const size_t mark = journalText().size();
  // The faults are set only now, after the probe, so that they hit the load's own open and
  // allocations. They are cleared straight after the call, since the kernel's later work for this
  // check must not meet them.
  if (options.failOpen) g_kv.failOpen(1);
  if (options.failAllocation) g_kv.failAllocation(options.failAllocation);
  out.status = g_fltLoad(request.data());
  g_kv.failOpen(0);
  g_kv.failAllocation(0);
  const std::vector<std::string> lines = journalSince(mark);

  expectUnchanged(name + "/load request record", request);
  expectUnchanged(name + "/file info during load", info);
  expectNoStray(name + "/bitmap record", bitmap);
  expectInt(name + "/opened read-only once", countContaining(lines, "open(", ",0x0,0x100)="), 1);
  // A failed open is journaled with the result -1. In that case no close is expected, otherwise
  // exactly one, on every way out of the load.
  const bool opened = countContaining(lines, "open(", ")=-1") == 0;
  expectInt(name + "/closed once", countPrefix(lines, "close("), opened ? 1 : 0);
  expectTrue(name + "/callback arguments", state.argumentsOk, state.argumentsOk ? "as passed" : "wrong", "as passed");
  bool sequential = true;
  for (size_t i = 0; i < state.indices.size(); ++i) sequential = sequential && state.indices[i] == static_cast<int32_t>(i);
  expectTrue(name + "/row indices", sequential, sequential ? "0, 1, ..." : "out of order", "0, 1, ...");
  std::vector<std::string> wantFlags;
  // The wanted flags follow from the row's index: 0x3 on each row, 0x4 more on the first and 0x8
  // more on the last row of the image. Three rows give 0x7, 0x3, 0xB and a single row 0xF. A load
  // stopped early has no row with 0x8.
  for (size_t i = 0; i < state.flags.size(); ++i) {
    uint32_t want = 0x3;
    if (i == 0) want |= 0x4;
    if (static_cast<int32_t>(i) == height - 1) want |= 0x8;
    out.flags.push_back(hex(state.flags[i]));
    wantFlags.push_back(hex(want));
  }
  expectList(name + "/row flags", out.flags, wantFlags);
  expectEndCheck(name + "/kernel end check");
  out.calls = callsOf(lines);
  out.paletteCalls = countPrefix(lines, "palette(");
  out.bitmapUntouched = bitmap.firstChange() < 0;

  out.rows = state.rows;
  out.colorCount = bitmap.geti32(kBmColorCount);
  out.rowOrder = bitmap.geti32(kBmRowOrder);
  out.colorOrder = bitmap.geti32(kBmColorOrder);
  // Room for 256 entries. The count the kernel returns is limited to that before the copy, and a
  // count of 0 or less leaves the palette empty.
  uint8_t entries[256 * 4];
  const int32_t n = g_kv.lastPalette(entries, 256);
  if (n > 0) out.palette.assign(entries, entries + 4 * (n < 256 ? n : 256));
  return out;
}

void checkLoadSmoke() {
  // 5 x 3, 8 bits; rows padded to 6 bytes.
  const int32_t w = 5, h = 3;
  // With a colorCount of -1 the count and the palette are not compared. The run-length file has no
  // map of its own, and the palette the module builds in that case is checked in
  // checkLoadEveryDepth.
  struct File {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> rows;  // pixels as delivered
    int32_t colorCount;                      // -1: not checked
    const char* palette;
  };
  std::vector<File> files;
  {
    // Plain rows and a three-entry map (reds, greens, blues).
    const std::vector<std::vector<uint8_t>> rows = {{0, 1, 2, 1, 0}, {2, 2, 2, 2, 2}, {1, 0, 0x80, 0, 1}};
    const uint8_t map[9] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
    // 18 data bytes are three rows of 5 pixels and a pad byte; 9 map bytes are three planes of
    // three. Entry 0 takes the first byte of each plane, 10 40 70, and the kernel receives it as
    // 70 40 10 00.
    std::vector<uint8_t> file = headerBytes({kMagic, 5, 3, 8, 18, 1, 1, 9});
    file.insert(file.end(), map, map + 9);
    for (const auto& row : rows) {
      file.insert(file.end(), row.begin(), row.end());
      file.push_back(0);
    }
    files.push_back({"8-bit mapped", file, rows, 3, "70 40 10 00 80 50 20 00 90 60 30 00"});
  }
  {
    // Run-length stream: literals, an escaped 0x80, runs (one across rows' padding).
    const uint8_t stream[] = {0x01, 0x80, 0x00, 0x02, 0x03, 0x00, 0x00,  // 01 80 02 03 00 | 00
                              0x80, 0x05, 0x22,                          // 22 x 6
                              0x80, 0x02, 0x80, 0x07, 0x08, 0x00};       // 80 80 80 07 08 | 00
    // The 16 stream bytes expand to 18. A code of 80 00 is one literal 0x80, and 80 05 22 is six
    // bytes of 22, the count being one less than the run. That run also fills the second row's pad
    // byte, which the comparison leaves out.
    std::vector<uint8_t> file = headerBytes({kMagic, 5, 3, 8, sizeof stream, 2, 0, 0});
    file.insert(file.end(), stream, stream + sizeof stream);
    files.push_back({"8-bit run length", file,
                     {{0x01, 0x80, 0x02, 0x03, 0x00}, {0x22, 0x22, 0x22, 0x22, 0x22}, {0x80, 0x80, 0x80, 0x07, 0x08}},
                     -1, ""});
  }
  // With a buffer of 1 byte each escape code is split over several reads, 2 and 7 put the cuts in
  // other places, and 4096 takes the whole file in one read. The rows must be the same each time.
  const uint32_t bufferSizes[] = {1, 2, 7, 4096};
  for (const File& f : files) {
    for (uint32_t size : bufferSizes) {
      const std::string name = std::string("load/") + f.name + ", read buffer " + dec(size);
      g_kv.reset();
      g_kv.addMemoryFile(u"load.ras", f.bytes.data(), f.bytes.size());
      const Loaded l = loadFile(name, u"load.ras", w, h, 8, size);
      expectInt(name + "/status", l.status, 1);
      expectInt(name + "/rows delivered", static_cast<int64_t>(l.rows.size()), h);
      for (size_t r = 0; r < l.rows.size() && r < f.rows.size(); ++r) {
        expectStr(name + "/row " + dec(static_cast<int64_t>(r)), bytesText(l.rows[r]), bytesText(f.rows[r]));
      }
      expectInt(name + "/rowOrder", l.rowOrder, 1);
      if (f.colorCount >= 0) {
        expectInt(name + "/colorCount", l.colorCount, f.colorCount);
        expectStr(name + "/palette (blue green red 0)", bytesText(l.palette), f.palette);
      }
    }
  }
  const std::vector<uint8_t>& file = files[0].bytes;

  // The host's answer 0 stops the load; everything is still handed back.
  {
    const std::string name = "load/stopped by the row sink";
    g_kv.reset();
    g_kv.addMemoryFile(u"load.ras", file.data(), file.size());
    LoadOptions stop;
    // stopResult keeps its default of 0, so the second row is answered with 0 and the load must
    // return 0.
    stop.stopAfter = 2;
    const Loaded l = loadFile(name, u"load.ras", w, h, 8, 4096, stop);
    expectInt(name + "/status", l.status, 0);
    expectInt(name + "/rows delivered", static_cast<int64_t>(l.rows.size()), 2);
  }
}

// ================================================================ checks: save
//
// The save host's callbacks: a host bitmap goes out through prepare, rowSource
// and finish. runSave, with the saves at every depth, drives them.

struct SaveState {
  // What the host hands out in a save and what its callbacks have seen. The pointers belong to
  // runSave's local records and are good only while that call runs.
  uint8_t* bitmap = nullptr;
  uint8_t* converted = nullptr;
  uint8_t* lineBuffer = nullptr;
  uint8_t* colorTable = nullptr;
  int32_t width = 0, height = 0, bytesPerLine = 0, depth = 0;
  // Not owned. Null when saveRows found the image too big to build; a rowSource call then marks
  // the arguments as wrong, so such a save passes only if it stops before the first row.
  const std::vector<std::vector<uint8_t>>* rows = nullptr;  // host rows, storage order
  uintptr_t hostArg2 = 0;
  uint32_t flagsToPrepare = 0, flagsToRows = 0;
  int prepareCalls = 0, finishCalls = 0, rowCalls = 0;
  bool argumentsOk = true;
  std::vector<int32_t> rowIndices;
  int32_t prepareResult = 1;
  // Counts accepted rows, unlike the stop count of the load: with 1 here the second call is
  // refused, and rowCalls ends at 2.
  int32_t stopAfter = -1;  // rowSource calls answered 1 before one answers 0
};

// Needed by saveFinish alone, whose arguments carry nothing of the host's. runSave sets it before
// the module is called and clears it afterwards, so only one save can run at a time.
SaveState* g_save = nullptr;
constexpr uint32_t kPrepareFlag = 0x40000;

int32_t __stdcall savePrepare(uint8_t* bitmap, uint8_t** converted, int32_t bitsPerPixel, uint32_t* flags,
                              uint8_t** lineBuffer, int32_t one, uintptr_t hostArg1, uintptr_t hostArg2,
                              uint8_t** colorTable) {
  // The buffers are handed back even when the answer is a refusal, because the module still calls
  // finish and saveFinish compares them with what was given out here.
  SaveState* s = reinterpret_cast<SaveState*>(hostArg1);
  ++s->prepareCalls;
  g_kv.note("prepare");
  if (bitmap != s->bitmap || one != 1 || hostArg2 != s->hostArg2 || bitsPerPixel != s->depth || !flags)
    s->argumentsOk = false;
  if (flags) {
    // The flags are recorded before the host adds its own bit, so a check can tell what the module
    // itself had put in from what came back to it.
    s->flagsToPrepare = *flags;
    *flags |= kPrepareFlag;  // the host's own mark: must reach rowSource and the request
  }
  *converted = s->converted;
  *lineBuffer = s->lineBuffer;
  *colorTable = s->colorTable;
  return s->prepareResult;
}

int32_t __stdcall saveRowSource(uint8_t* bitmap, uint8_t* converted, uint8_t* rowBuffer, int32_t rowIndex,
                                int32_t one, uint32_t flags, uintptr_t hostArg1, uintptr_t hostArg2,
                                uint8_t* colorTable) {
  SaveState* s = reinterpret_cast<SaveState*>(hostArg1);
  ++s->rowCalls;
  // Comes before the arguments are examined and before the index is recorded, so the refused call
  // raises rowCalls but leaves no entry in rowIndices.
  if (s->stopAfter >= 0 && s->rowCalls > s->stopAfter) return 0;
  if (!s->rows || bitmap != s->bitmap || converted != s->converted || one != 1 || hostArg2 != s->hostArg2 ||
      colorTable != s->colorTable || !rowBuffer || rowIndex < 0 || rowIndex >= s->height) {
    s->argumentsOk = false;
    return 0;
  }
  s->flagsToRows = flags;
  s->rowIndices.push_back(rowIndex);
  const std::vector<uint8_t>& row = (*s->rows)[static_cast<size_t>(rowIndex)];
  // Clears the host's whole row first and then copies the pixels, so the pad bytes reach the file
  // as 0. For 5 pixels at 8 bits that is 8 cleared bytes and 5 copied ones; the module's buffer
  // must therefore hold bytesPerLine bytes.
  memset(rowBuffer, 0, static_cast<size_t>(s->bytesPerLine));
  memcpy(rowBuffer, row.data(), row.size());
  return 1;
}

int32_t __stdcall saveFinish(uint8_t* bitmap, uint8_t** converted, uint32_t* flags, uint8_t** lineBuffer,
                             uint8_t** colorTable) {
  // finish has no host argument; the save in progress is the current one.
  SaveState* s = g_save;
  ++s->finishCalls;
  // The note goes into the kernel's journal among the module's own calls. This is how the expected
  // call lists can require that finish comes after the file is closed.
  g_kv.note("finish");
  if (bitmap != s->bitmap || !converted || *converted != s->converted || !flags || !lineBuffer || *lineBuffer != s->lineBuffer ||
      !colorTable || *colorTable != s->colorTable)
    s->argumentsOk = false;
  return 1;
}

// ================================================================ checks: every depth
//
// Plain and run-length files at every depth with odd and even widths (so that
// padded rows show), the color maps from the file and the built-in ones, saves
// at every depth read back through the loader, and the exits with what the
// kernel saw last.

// Bytes of one row before padding; rows are padded to an even byte count.
size_t rowLengthOf(int64_t width, int32_t depth) {
  // Partial bytes are rounded up: 17 pixels at 1 bit take 3 bytes and 5 pixels at 4 bits take 3.
  // The default covers 32 bits, so a depth outside the tested five would be treated as that one.
  switch (depth) {
    case 1: return static_cast<size_t>((width + 7) / 8);
    case 4: return static_cast<size_t>((width + 1) / 2);
    case 8: return static_cast<size_t>(width);
    case 24: return static_cast<size_t>(3 * width);
    default: return static_cast<size_t>(4 * width);
  }
}
// Adds one and clears the lowest bit: 3 becomes 4, 9 becomes 10, and 6 stays 6.
size_t paddedOf(size_t length) { return (length + 1) & ~size_t{1}; }

// Row bytes that call for every kind of run-length code: runs of the escape
// byte, runs of one value (across rows too), literals, pairs, short runs
// between single escape bytes, and all of these three bytes at a time.
uint8_t patternByte(int32_t r, size_t i) {
  // The row number picks the recipe. Row 1 is all 0x22, row 2 changes at each byte, row 3 holds
  // pairs, and row 4 has an escape byte at each fifth place among short runs of 0x40 and 0x41. The
  // row number must not be negative.
  switch (r % 6) {
    case 0: return 0x80;
    case 1: return static_cast<uint8_t>(0x11 * (r % 7 + 1));
    case 2: return static_cast<uint8_t>(i * 7 + static_cast<size_t>(r));
    case 3: return static_cast<uint8_t>((i / 2) * 3 + static_cast<size_t>(r));
    case 4: return i % 5 == 0 ? 0x80 : static_cast<uint8_t>(0x40 + (i / 3) % 2);
    default: {
      const size_t k = static_cast<size_t>(r);
      // The remainder by 5 picks one of the first five recipes, so this calls itself only once and
      // cannot reach the default case again.
      return patternByte(static_cast<int32_t>((i / 3 + k) % 5), i + 13 * k);
    }
  }
}
// Mixed rows, for files with few and short rows.
std::vector<uint8_t> mixedRow(int32_t r, size_t length) {
  std::vector<uint8_t> row(length);
  // 6 * r + 5 always leaves 5 on division by 6, so each row uses the recipe that changes every
  // three bytes. Row 0 starts 80 80 80 22 22 22.
  for (size_t i = 0; i < length; ++i) row[i] = patternByte(6 * r + 5, i);
  return row;
}
std::vector<uint8_t> patternRow(int32_t r, size_t length) {
  std::vector<uint8_t> row(length);
  for (size_t i = 0; i < length; ++i) row[i] = patternByte(r, i);
  return row;
}

// Color map entry i: the same values in a file's planes and in a host color table.
uint8_t mapRed(int32_t i) { return static_cast<uint8_t>(i * 7 + 3); }
// The casts wrap the values: green entry 51 is 257 and is stored as 1. The three factors differ,
// so a swap of planes or of the bytes in an entry shows up from entry 0 on, which is 3, 2, 1.
uint8_t mapGreen(int32_t i) { return static_cast<uint8_t>(i * 5 + 2); }
uint8_t mapBlue(int32_t i) { return static_cast<uint8_t>(i * 3 + 1); }

// A kvSetPalette table (blue, green, red, 0) of entries given as red, green, blue.
std::vector<uint8_t> paletteFromRgb(const std::vector<uint8_t>& rgb) {
  // Reverses each triple and adds the zero byte. One or two bytes left over at the end are
  // dropped.
  std::vector<uint8_t> out;
  for (size_t k = 0; k + 2 < rgb.size(); k += 3) out.insert(out.end(), {rgb[k + 2], rgb[k + 1], rgb[k], 0});
  return out;
}
std::vector<uint8_t> filePalette(int32_t n) {
  std::vector<uint8_t> rgb;
  // Stops at 256 entries even if the file has more. For a map of 300 entries the expected palette
  // is the first 256, while each plane in the file still holds 300 bytes, which matters for
  // finding the greens and blues.
  for (int32_t i = 0; i < n && i < 256; ++i) rgb.insert(rgb.end(), {mapRed(i), mapGreen(i), mapBlue(i)});
  return paletteFromRgb(rgb);
}
std::vector<uint8_t> grayPalette(int32_t n, int32_t step) {
  std::vector<uint8_t> rgb;
  // Equal red, green and blue per entry. 16 entries with step 17 run from 0 to 255 exactly, as do
  // 256 entries with step 1.
  for (int32_t k = 0; k < n; ++k) rgb.insert(rgb.end(), 3, static_cast<uint8_t>(step * k));
  return paletteFromRgb(rgb);
}

std::vector<std::string> entriesText(const std::vector<uint8_t>& palette) {
  std::vector<std::string> out;
  for (size_t k = 0; k + 3 < palette.size(); k += 4)
    out.push_back(bytesText(std::vector<uint8_t>(palette.begin() + k, palette.begin() + k + 4)));
  return out;
}

// Byte strings: short ones shown whole, long ones by their first difference.
void expectBytes(const std::string& name, const std::vector<uint8_t>& have, const std::vector<uint8_t>& want) {
  expectSequence(name, have, want, 40, "bytes", bytesText, [](const std::vector<uint8_t>& b, size_t k) {
    // Both ends are limited to the size, because the first difference may lie just past the last
    // byte of the shorter side. Up to 8 bytes from that point are shown.
    const size_t from = k < b.size() ? k : b.size(), to = k + 8 < b.size() ? k + 8 : b.size();
    return dec(static_cast<int64_t>(b.size())) + " bytes, at " + hex(k) + ": " +
           bytesText(std::vector<uint8_t>(b.begin() + from, b.begin() + to));
  });
}

// Four marker bytes read as one word, the value of a 32-bit field the module never wrote.
constexpr uint32_t kMarkerWord = 0xEEEEEEEEu;

// ---------------------------------------------------------------- loads at every depth

enum MapKind { kNoMap, kRawMap, kFileMap };

// One file of the load table: its header values and how its map and rows are laid out.
// buildLoadFixture turns it into the bytes of the file and the result the loader should give.
struct LoadCase {
  const char* name;
  int32_t depth, width, height, type;
  MapKind map;
  int32_t mapCount;  // kFileMap: entries in the file; kRawMap: the map length field (no map bytes follow)
  bool unpadded;     // plain rows stored without padding, the file exactly that long
};

struct LoadFixture {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> rows;  // as the row sink should see them
  size_t keep = 0;                         // row bytes delivered
  std::vector<uint8_t> palette;            // empty: no palette
};

LoadFixture buildLoadFixture(const LoadCase& c, int32_t seed) {
  LoadFixture f;
  const size_t length = rowLengthOf(c.width, c.depth);
  const bool encoded = c.type == 2;
  // Only plain files can be stored without padding; a run-length file is padded whatever the flag
  // says. Rows are also delivered in this length, so 5 pixels at 8 bits come back as 5 bytes in
  // the one case and 6 in the other.
  f.keep = c.unpadded && !encoded ? length : paddedOf(length);
  std::vector<uint8_t> data;
  for (int32_t r = 0; r < c.height; ++r) {
    std::vector<uint8_t> row = mixedRow(r + seed, length);
    // Rows of odd length get a pad byte of 0xA0 plus the row number. A loader that skipped or
    // shifted a pad byte would deliver a value that points to the row it came from. Rows of even
    // or unpadded length are not changed here.
    row.resize(f.keep, static_cast<uint8_t>(0xA0 + r));  // each row's pad byte its own
    data.insert(data.end(), row.begin(), row.end());
    f.rows.push_back(row);
  }
  // The image is encoded as one stream after all rows are joined, so a run may start in one row
  // and end in the next.
  if (encoded) data = rastest::rleEncode(data);
  const uint32_t mapType = c.map == kNoMap ? 0 : c.map == kRawMap ? 2 : 1;
  // For a raw map the length field is filled in but no map bytes are written, so the image data
  // starts right after the header. The loader has to find it there in spite of the stated length.
  const uint32_t mapLength = c.map == kFileMap ? 3 * static_cast<uint32_t>(c.mapCount)
                             : c.map == kRawMap ? static_cast<uint32_t>(c.mapCount) : 0;
  f.bytes = headerBytes({kMagic, static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height),
                         static_cast<uint32_t>(c.depth), static_cast<uint32_t>(data.size()),
                         static_cast<uint32_t>(c.type), mapType, mapLength});
  if (c.map == kFileMap) {
    for (int32_t i = 0; i < c.mapCount; ++i) f.bytes.push_back(mapRed(i));
    for (int32_t i = 0; i < c.mapCount; ++i) f.bytes.push_back(mapGreen(i));
    for (int32_t i = 0; i < c.mapCount; ++i) f.bytes.push_back(mapBlue(i));
    f.palette = filePalette(c.mapCount);
  } else if (c.map == kRawMap) {
    // A raw map gives fixed colors: two entries at 1 bit and 16 grays in steps of 17 at 8 bits. At
    // the other depths the palette stays empty, which checkLoadEveryDepth takes to mean that
    // kvSetPalette must not be called.
    if (c.depth == 1) f.palette = {0x02, 0x01, 0x00, 0x00, 0x05, 0x04, 0x03, 0x00};  // (0,1,2), (3,4,5)
    if (c.depth == 8) f.palette = grayPalette(16, 17);
  } else {
    if (c.depth == 1) f.palette = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};  // white, black
    if (c.depth == 8) f.palette = grayPalette(256, 1);
  }
  f.bytes.insert(f.bytes.end(), data.begin(), data.end());
  return f;
}

void checkLoadEveryDepth() {
  const LoadCase cases[] = {
      {"1-bit odd width, built-in white/black", 1, 17, 3, 1, kNoMap, 0, false},
      {"1-bit even width, old type, raw map", 1, 16, 1, 0, kRawMap, 6, false},
      {"1-bit odd width run length, file map", 1, 17, 3, 2, kFileMap, 2, false},
      {"1-bit even width run length, raw map", 1, 16, 1, 2, kRawMap, 0, false},
      {"4-bit odd width, file map", 4, 5, 3, 1, kFileMap, 16, false},
      {"4-bit even width, no map", 4, 8, 1, 1, kNoMap, 0, false},
      {"4-bit odd width run length, raw map", 4, 5, 3, 2, kRawMap, 48, false},
      {"4-bit even width run length, file map", 4, 8, 3, 2, kFileMap, 3, false},
      {"8-bit odd width, built-in gray", 8, 5, 3, 1, kNoMap, 0, false},
      {"8-bit even width, raw map", 8, 6, 1, 1, kRawMap, 48, false},
      {"8-bit odd width run length, 256-entry map", 8, 5, 3, 2, kFileMap, 256, false},
      {"8-bit even width run length, 300-entry map", 8, 6, 1, 2, kFileMap, 300, false},
      {"24-bit odd width, rgb type", 24, 3, 3, 3, kNoMap, 0, false},
      {"24-bit even width, file map", 24, 4, 1, 1, kFileMap, 2, false},
      {"24-bit odd width run length", 24, 3, 3, 2, kNoMap, 0, false},
      {"24-bit even width run length, raw map", 24, 4, 3, 2, kRawMap, 0, false},
      {"32-bit odd width, old type", 32, 3, 3, 0, kNoMap, 0, false},
      {"32-bit even width, rgb type", 32, 2, 1, 3, kNoMap, 0, false},
      {"32-bit odd width run length, file map", 32, 3, 3, 2, kFileMap, 4, false},
      {"32-bit even width run length", 32, 2, 1, 2, kNoMap, 0, false},
      {"1-bit unpadded rows", 1, 20, 3, 1, kNoMap, 0, true},
      {"4-bit unpadded rows", 4, 5, 3, 1, kNoMap, 0, true},
      {"8-bit unpadded rows, file map", 8, 5, 3, 1, kFileMap, 3, true},
      {"24-bit unpadded rows", 24, 3, 3, 3, kNoMap, 0, true},
  };
  // A buffer of 3 bytes ends in the middle of rows and of run-length codes; one of 4096 holds more
  // than each of these small files needs for its image.
  const uint32_t bufferSizes[] = {3, 4096};
  int32_t seed = 0;
  for (const LoadCase& c : cases) {
    // The seed shifts the row recipes, so cases of the same size do not share their pixel bytes.
    // The fixture is built once and used for both buffer sizes.
    const LoadFixture f = buildLoadFixture(c, seed++);
    for (uint32_t size : bufferSizes) {
      const std::string name = std::string("load/") + c.name + ", read buffer " + dec(size);
      g_kv.reset();
      g_kv.addMemoryFile(u"depth.ras", f.bytes.data(), f.bytes.size());
      LoadOptions options;
      // The padded length is kept here, so the pad bytes are compared along with the pixels.
      options.keep = f.keep;
      const Loaded l = loadFile(name, u"depth.ras", c.width, c.height, c.depth, size, options);
      expectInt(name + "/status", l.status, 1);
      expectList(name + "/rows", rowsText(l.rows), rowsText(f.rows));
      expectStr(name + "/row flags as wanted", joined(l.flags), c.height == 1 ? "0xF" : "0x7 | 0x3 | 0xB");
      expectInt(name + "/rowOrder at 0x30", l.rowOrder, 1);
      // Only type 3 files hold their pixels in red, green, blue order, and for them the field must
      // be 0; each other type, the 8-bit and 1-bit ones included, must give 1.
      expectInt(name + "/colorOrder at 0x34", l.colorOrder, c.type == 3 ? 0 : 1);
      const int32_t entries = static_cast<int32_t>(f.palette.size() / 4);
      expectInt(name + "/kvSetPalette calls", l.paletteCalls, entries > 0 ? 1 : 0);
      // Without a palette the module must leave the count field as the host left it, so the marker
      // is wanted and not 0.
      expectHex(name + "/colorCount at 0x28", static_cast<uint32_t>(l.colorCount),
                entries > 0 ? static_cast<uint32_t>(entries) : kMarkerWord);
      if (entries > 0) expectList(name + "/palette (blue green red 0)", entriesText(l.palette), entriesText(f.palette));
    }
  }
}

// ---------------------------------------------------------------- saves at every depth

struct SaveJob {
  // The defaults are a complete small job, a plain 8-bit image of 5 by 3 pixels, top-down, with
  // three colors. The fault fields are off at 0, and numbers that count calls start at 1.
  int32_t format = 55, depth = 8, width = 5, height = 3;
  int32_t rowOrder = 1, colorCount = 3;
  int32_t bytesPerLine = 0;  // 0: the host's rows, 4-byte multiples
  int32_t prepareResult = 1, stopAfter = -1;
  bool failOpen = false, onDisk = false;
  int failAllocation = 0, shortWriteAt = 0;
  uint32_t shortWriteCount = 0;

  // Copies with one thing changed, so that the tables read as a base job and its twist.
  template <typename F>
  SaveJob with(F change) const {
    // Works on a copy, so plain.prepare(0) leaves plain as it was and one base job can serve a
    // whole table.
    SaveJob j = *this;
    change(j);
    return j;
  }
  SaveJob order(int32_t o) const { return with([o](SaveJob& j) { j.rowOrder = o; }); }
  SaveJob colors(int32_t n) const { return with([n](SaveJob& j) { j.colorCount = n; }); }
  SaveJob line(int32_t b) const { return with([b](SaveJob& j) { j.bytesPerLine = b; }); }
  SaveJob prepare(int32_t r) const { return with([r](SaveJob& j) { j.prepareResult = r; }); }
  SaveJob stopAt(int32_t n) const { return with([n](SaveJob& j) { j.stopAfter = n; }); }
  SaveJob openFails() const { return with([](SaveJob& j) { j.failOpen = true; }); }
  SaveJob allocFails(int k) const { return with([k](SaveJob& j) { j.failAllocation = k; }); }
  // The k-th write of the save reports only n bytes, whatever it was asked to write. Both numbers
  // must be set together, hence one function for the two.
  SaveJob shortWrite(int k, uint32_t n) const {
    return with([k, n](SaveJob& j) {
      j.shortWriteAt = k;
      j.shortWriteCount = n;
    });
  }
  SaveJob disk() const { return with([](SaveJob& j) { j.onDisk = true; }); }
};

SaveJob saveJob(int32_t format, int32_t depth, int32_t width, int32_t height) {
  SaveJob j;
  j.format = format;
  j.depth = depth;
  j.width = width;
  j.height = height;
  return j;
}

int32_t bytesPerLineOf(const SaveJob& j) {
  // A size given in the job wins, which lets a test claim rows much wider than the pixels need.
  // Otherwise 5 pixels at 8 bits give 8 bytes and 101 pixels at 32 bits give 404.
  if (j.bytesPerLine) return j.bytesPerLine;
  return static_cast<int32_t>(hostImageSize(static_cast<uint64_t>(j.width), 1, static_cast<uint64_t>(j.depth)));
}

// The two functions must spell the same name: the first goes to the module, the second is looked
// for in the journal. Both results are literals, so the pointer stays valid after the job is gone.
const char16_t* saveName(const SaveJob& j) { return j.onDisk ? u"wine_save.ras" : u"save.ras"; }
std::string saveNameText(const SaveJob& j) { return j.onDisk ? "wine_save.ras" : "save.ras"; }

// The host's rows in storage order; none for images too big to hold (their
// saves must stop before any row is asked for).
std::vector<std::vector<uint8_t>> saveRows(const SaveJob& j) {
  std::vector<std::vector<uint8_t>> rows;
  const size_t length = rowLengthOf(j.width, j.depth);
  // The limit is 4 MiB, and the product is taken in 64 bits because 65535 rows of 262140 bytes
  // would not fit in 32. Callers must cope with an empty result; only saves that have to fail
  // early get one.
  if (uint64_t{length} * static_cast<uint64_t>(j.height) > (1u << 22)) return rows;
  // Starting the recipe at the depth gives each depth a different first row: at 8 bits it is
  // recipe 2, the one without repeats.
  for (int32_t r = 0; r < j.height; ++r) rows.push_back(patternRow(r + j.depth, length));
  return rows;
}

// The file rows top-down: bottom-up bitmaps hand row h-1 first; pads are 0.
std::vector<std::vector<uint8_t>> fileRows(const SaveJob& j, const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<std::vector<uint8_t>> out;
  const size_t padded = paddedOf(rowLengthOf(j.width, j.depth));
  for (int32_t k = 0; k < j.height; ++k) {
    // With a height of 4 and row order 4, file row 0 is host row 3. The rows must not be empty, so
    // this is not called for the images that saveRows leaves out.
    std::vector<uint8_t> row = rows[static_cast<size_t>(j.rowOrder == 4 ? j.height - 1 - k : k)];
    row.resize(padded, 0);
    out.push_back(row);
  }
  return out;
}

struct SaveLayout {
  std::vector<uint8_t> file;  // the whole file as it should be
  size_t headerBytes = 0;     // header and map
  size_t dataBytes = 0;       // ras_length
};

SaveLayout expectedSave(const SaveJob& j, const std::vector<std::vector<uint8_t>>& rows) {
  SaveLayout out;
  std::vector<uint8_t> data;
  for (const auto& row : fileRows(j, rows)) data.insert(data.end(), row.begin(), row.end());
  // Encoded as one stream, pad bytes included, in the same way as the load fixtures. The length
  // field then holds the encoded size and not that of the rows.
  if (j.format == 288) data = rastest::rleEncode(data);
  const bool mapped = j.depth <= 8;
  // Above 8 bits no map is written, even if the job names colors: the 24-bit case with 7 colors
  // must give map type 0 and map length 0. For the small 8-bit job the plain file is 32 + 9 + 18 =
  // 59 bytes.
  const uint32_t n = mapped ? static_cast<uint32_t>(j.colorCount) : 0;
  out.file = headerBytes({kMagic, static_cast<uint32_t>(j.width), static_cast<uint32_t>(j.height),
                          static_cast<uint32_t>(j.depth), static_cast<uint32_t>(data.size()),
                          j.format == 288 ? 2u : 1u, mapped ? 1u : 0u, 3 * n});
  for (uint32_t i = 0; i < n; ++i) out.file.push_back(mapRed(static_cast<int32_t>(i)));
  for (uint32_t i = 0; i < n; ++i) out.file.push_back(mapGreen(static_cast<int32_t>(i)));
  for (uint32_t i = 0; i < n; ++i) out.file.push_back(mapBlue(static_cast<int32_t>(i)));
  out.headerBytes = out.file.size();
  out.dataBytes = data.size();
  out.file.insert(out.file.end(), data.begin(), data.end());
  return out;
}

struct Saved {
  int32_t status = 0;
  std::vector<std::string> calls;  // the module's kernel calls and the host's notes
  std::vector<uint8_t> file;
  std::vector<std::vector<uint8_t>> rows;  // host rows, storage order
  int rowCalls = 0;
  std::vector<std::string> rowIndices;
  uint32_t flagsToPrepare = 0, flagsToRows = 0, requestFlags = 0;
};

std::vector<uint8_t> readDiskFile(const char16_t* name) {
  std::vector<uint8_t> out;
  // The cast works because wchar_t is 16 bits wide on Windows, like char16_t. A file that cannot
  // be opened gives an empty vector, which the checks on the content then report.
  FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(name), L"rb");
  if (!f) return out;
  uint8_t buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// The records a save is handed: the bitmap as the caller fills it, the
// converted bitmap the kernel makes of it, and a color table whose head keeps
// the marker and whose entries are blue, green, red, reserved.
void putSaveRecords(Record& bitmap, Record& converted, Record& table, int32_t width, int32_t height, int32_t depth,
                    int32_t rowOrder, int32_t bytesPerLine, int32_t colorCount, uint8_t reserved) {
  // The caller's bitmap gets no bytesPerLine and no color count, and the converted one gets no row
  // order. Those fields keep the marker, so a module that reads one of them from the wrong record
  // ends up with 0xEEEEEEEE.
  bitmap.put32(kBmWidth, static_cast<uint32_t>(width));
  bitmap.put32(kBmHeight, static_cast<uint32_t>(height));
  bitmap.put32(kBmBpp, static_cast<uint32_t>(depth));
  bitmap.put32(kBmRowOrder, static_cast<uint32_t>(rowOrder));
  converted.put32(kBmWidth, static_cast<uint32_t>(width));
  converted.put32(kBmHeight, static_cast<uint32_t>(height));
  converted.put32(kBmBpp, static_cast<uint32_t>(depth));
  converted.put32(kBmBytesPerLine, static_cast<uint32_t>(bytesPerLine));
  converted.put32(kBmColorCount, static_cast<uint32_t>(colorCount));
  // All 256 entries are filled whatever the color count is, so map bytes beyond that count in the
  // file would be real values and not zeros. The reserved byte must never reach the file.
  for (int32_t i = 0; i < 256; ++i) {
    uint8_t* e = table.data() + 8 + 4 * i;
    e[0] = mapBlue(i);
    e[1] = mapGreen(i);
    e[2] = mapRed(i);
    e[3] = reserved;
  }
}

// Runs one save of the host rows (storage order) through prepare, rowSource and
// finish with the kernel faults of the job; checks the frame every save keeps.
Saved runSave(const std::string& name, const SaveJob& j, const std::vector<std::vector<uint8_t>>& rows) {
  Saved out;
  out.rows = rows;
  const int32_t bytesPerLine = bytesPerLineOf(j);

  SaveState s;
  // The records and the line buffer live until the end of this function, longer than the module's
  // call, and their addresses go into both the request and the state. They must not be replaced
  // once those are filled.
  Record bitmap(kBitmapSize), converted(kBitmapSize), table(kColorTableSize);
  std::vector<uint8_t> lineBuffer(static_cast<size_t>(bytesPerLine), kMarker);
  putSaveRecords(bitmap, converted, table, j.width, j.height, j.depth, j.rowOrder, bytesPerLine, j.colorCount, 0x77);

  s.bitmap = bitmap.data();
  s.converted = converted.data();
  s.lineBuffer = lineBuffer.data();
  s.colorTable = table.data();
  s.width = j.width;
  s.height = j.height;
  s.bytesPerLine = bytesPerLine;
  s.depth = j.depth;
  s.rows = out.rows.empty() ? nullptr : &out.rows;
  s.hostArg2 = 0x5A5A0002;
  s.prepareResult = j.prepareResult;
  s.stopAfter = j.stopAfter;
  g_save = &s;

  const char16_t* fileName = saveName(j);
  Record request(kSaveRequestSize);
  // The name is at 0x000, the bitmap at 0x004, depth and format follow, then the flags at 0x010
  // and the two host arguments. The callbacks stand at the very end, prepare at 0x35C, finish at
  // 0x360 and rowSource at 0x364.
  request.putPtr(0x000, fileName);
  request.putPtr(0x004, bitmap.data());
  request.put32(0x008, static_cast<uint32_t>(j.depth));
  request.put32(0x00C, static_cast<uint32_t>(j.format));
  request.put32(0x010, 0x20);
  request.putPtr(0x014, &s);
  request.put32(0x018, static_cast<uint32_t>(s.hostArg2));
  request.putPtr(0x35C, reinterpret_cast<void*>(&savePrepare));
  request.putPtr(0x360, reinterpret_cast<void*>(&saveFinish));
  request.putPtr(0x364, reinterpret_cast<void*>(&saveRowSource));
  // The flags are the only field the module may change. It has to carry back the bit that prepare
  // adds.
  request.allow(0x010, 4);

  g_kv.reset();
  if (j.onDisk) {
    // A file left by an earlier run would otherwise be read back as this save's output if the
    // module failed to create its own.
    DeleteFileW(reinterpret_cast<const wchar_t*>(fileName));
  } else {
    // An empty memory file under this name makes the kernel keep the output in memory. Without it
    // the save would create a real file, which checkMendedFaults relies on.
    g_kv.addMemoryFile(fileName, nullptr, 0);
  }
  request.snapshot();
  bitmap.snapshot();
  converted.snapshot();
  table.snapshot();
  // Taken after the set-up, so that the journal lines start with the note of prepare. The faults
  // are set after it and cleared right after the call, as in loadFile.
  const size_t mark = journalText().size();
  if (j.failOpen) g_kv.failOpen(1);
  if (j.failAllocation) g_kv.failAllocation(j.failAllocation);
  if (j.shortWriteAt) g_kv.shortWrite(j.shortWriteAt, j.shortWriteCount);
  out.status = g_fltSave(request.data());
  g_kv.failOpen(0);
  g_kv.failAllocation(0);
  g_kv.shortWrite(0, 0);
  out.calls = callsOf(journalSince(mark));
  g_save = nullptr;

  // One prepare and one finish make 11. Every save has to reach this, refused ones too: finish is
  // called even when prepare turned the save down or the file could not be opened.
  expectInt(name + "/prepare, finish calls", s.prepareCalls * 10 + s.finishCalls, 11);
  expectTrue(name + "/callback arguments", s.argumentsOk, s.argumentsOk ? "as passed" : "wrong", "as passed");
  expectNoStray(name + "/save request record", request);
  expectUnchanged(name + "/bitmap record", bitmap);
  expectUnchanged(name + "/converted record", converted);
  expectUnchanged(name + "/color table", table);
  expectEndCheck(name + "/kernel end check");

  if (j.onDisk) {
    out.file = readDiskFile(fileName);
  } else {
    // The buffer starts at 1 MiB and is then cut to the size the kernel returns. The largest image
    // in the tables is about 72000 bytes before encoding, so this leaves ample room; a bigger case
    // would need a bigger buffer.
    out.file.resize(1 << 20);
    out.file.resize(g_kv.getMemoryFile(fileName, out.file.data(), out.file.size()));
  }
  out.rowCalls = s.rowCalls;
  for (int32_t r : s.rowIndices) out.rowIndices.push_back(dec(r));
  out.flagsToPrepare = s.flagsToPrepare;
  out.flagsToRows = s.flagsToRows;
  out.requestFlags = request.get32(0x010);
  return out;
}
Saved runSave(const std::string& name, const SaveJob& j) { return runSave(name, j, saveRows(j)); }

// What the kernel sees of a save that goes through.
std::vector<std::string> wantSaveCalls(const SaveJob& j, const SaveLayout& layout) {
  // The save's open is the first one after the reset, and the expected handle is 3. Note that
  // prepare comes before the file is created, and finish after it is closed.
  const std::string h = "3";
  std::vector<std::string> want = {"note(prepare)", "open(\"" + saveNameText(j) + "\",0x102,0x80)=" + h,
                                   "alloc(1,32768)=#1"};
  auto write = [&](size_t n) {
    const std::string count = dec(static_cast<int64_t>(n));
    want.push_back("write(" + h + "," + count + ")=" + count);
  };
  if (j.format == 288) {
    // Run-length blocks in order: twice the image for the encoded bytes, as an image of nothing
    // but escape bytes doubles, then the gathered image, then one row. For 5 by 3 pixels at 8 bits
    // these are 2 x 24, 24 and 8 bytes. The header with the map and the stream are two separate
    // writes.
    const std::string image = dec(int64_t{bytesPerLineOf(j)} * j.height);
    want.push_back("alloc(2," + image + ")=#2");
    want.push_back("alloc(1," + image + ")=#3");
    want.push_back("alloc(1," + dec(bytesPerLineOf(j)) + ")=#4");
    write(layout.headerBytes);
    write(layout.dataBytes);
    for (const char* r : {"release(#2)=0", "release(#3)=0", "release(#4)=0", "release(#1)=0"}) want.push_back(r);
  } else {
    // Blocks of 32768 bytes as they fill, then one write of the rest (0 included).
    const size_t total = layout.file.size();
    // For 95 by 333 pixels at 8 bits with 256 colors the file is 32 + 768 + 96 x 333 = 32768
    // bytes: one full write followed by one of 0 bytes. The small 59-byte file is a single write,
    // the header and map going through the same buffer as the rows.
    for (size_t k = 0; k < total / 32768; ++k) write(32768);
    write(total % 32768);
    want.push_back("release(#1)=0");
  }
  want.push_back("close(" + h + ")=0");
  want.push_back("note(finish)");
  return want;
}

// The save round trip: the fixed parts of the file byte by byte, then the file
// back through the loader.
void checkSaveRoundTrip() {
  struct Case {
    const char* name;
    int32_t format;
    int32_t rowOrder;
    int32_t depth;
  };
  const Case cases[] = {
      {"8-bit plain top-down", 55, 1, 8},   {"8-bit plain bottom-up", 55, 4, 8},
      {"8-bit run length top-down", 288, 1, 8}, {"8-bit run length bottom-up", 288, 4, 8},
      {"24-bit plain", 55, 1, 24},          {"24-bit run length", 288, 1, 24},
  };
  const int32_t w = 7, h = 4;
  for (const Case& c : cases) {
    const std::string name = std::string("save/") + c.name;
    const int32_t bpp = c.depth / 8;
    const size_t pixelBytes = static_cast<size_t>(w * bpp);
    // Rows in the file are even: 7 bytes become 8 and 21 become 22.
    const size_t padded = (pixelBytes + 1) & ~size_t{1};
    // Host rows in storage order; runs, escape bytes and plain bytes.
    std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(pixelBytes));
    for (int32_t r = 0; r < h; ++r) {
      for (size_t i = 0; i < pixelBytes; ++i) {
        // The second row is all escape bytes and the third a single run, both wider than the row
        // itself needs for a run code. The first and last rows rise by 3 per byte, so a shifted
        // byte is noticed.
        rows[r][i] = r == 1 ? 0x80 : r == 2 ? 0x33 : static_cast<uint8_t>(r * 40 + i * 3);
      }
    }
    const int32_t colorCount = c.depth <= 8 ? 3 : 0;
    const SaveJob j = saveJob(c.format, c.depth, w, h).order(c.rowOrder).colors(colorCount);
    const Saved s = runSave(name, j, rows);

    // The host passes 0x20 and the module adds 0x1000 for depths above 8 before it calls prepare.
    // The bit that prepare sets must then appear both in the flags for rowSource and in the
    // request after the save.
    const uint32_t wantFlags = 0x20u | (c.depth > 8 ? 0x1000u : 0u);
    expectInt(name + "/status", s.status, 1);
    expectInt(name + "/rowSource calls", s.rowCalls, h);
    expectHex(name + "/flags to prepare", s.flagsToPrepare, wantFlags);
    expectHex(name + "/flags to rowSource", s.flagsToRows, wantFlags | kPrepareFlag);
    expectHex(name + "/request flags", s.requestFlags, wantFlags | kPrepareFlag);
    expectInt(name + "/created read-write", countPrefix(s.calls, "open(\"save.ras\",0x102,0x80)"), 1);

    const std::vector<uint8_t>& file = s.file;
    const size_t mapBytes = static_cast<size_t>(3 * colorCount);
    expectHex(name + "/file magic", be32At(file, 0), kMagic);
    expectInt(name + "/file width", be32At(file, 4), w);
    expectInt(name + "/file height", be32At(file, 8), h);
    expectInt(name + "/file depth", be32At(file, 12), c.depth);
    expectInt(name + "/file type", be32At(file, 20), c.format == 288 ? 2 : 1);
    expectInt(name + "/file map type", be32At(file, 24), colorCount ? 1 : 0);
    expectInt(name + "/file map length", be32At(file, 28), static_cast<int64_t>(mapBytes));
    // Worked out from the real size of the file, so the field is tied to the bytes that follow the
    // map and not to a second computation of the stream.
    expectInt(name + "/file data length", be32At(file, 16), static_cast<int64_t>(file.size() - 32 - mapBytes));
    if (c.format == 55) expectInt(name + "/file size", static_cast<int64_t>(file.size()), 32 + mapBytes + h * padded);
    // runSave's color table: entry i is red 7i+3, green 5i+2, blue 3i+1.
    if (colorCount) {
      std::vector<uint8_t> map(file.begin() + 32, file.begin() + 32 + (file.size() >= 41 ? 9 : 0));
      expectStr(name + "/file color map (reds greens blues)", bytesText(map), "03 0A 11 02 07 0C 01 04 07");
    }

    // Back through the loader: file rows top-down, whatever the bitmap's order.
    const Loaded l = loadFile(name + "/reload", saveName(j), w, h, c.depth, 4096);
    expectInt(name + "/reload status", l.status, 1);
    expectInt(name + "/reload rows", static_cast<int64_t>(l.rows.size()), h);
    for (int32_t k = 0; k < h && k < static_cast<int32_t>(l.rows.size()); ++k) {
      // Loading gives the rows as the file stores them, top-down. For a bottom-up bitmap of 4
      // rows, loaded row 0 must equal host row 3.
      const int32_t source = c.rowOrder == 4 ? h - 1 - k : k;
      expectStr(name + "/reload row " + dec(k), bytesText(l.rows[k]), bytesText(rows[source]));
    }
    if (colorCount) {
      expectStr(name + "/reload palette", bytesText(l.palette), "01 02 03 00 04 07 0A 00 07 0C 11 00");
    }
  }
}

void checkSaveEveryDepth() {
  struct Case {
    int32_t depth, width, height, colorCount;
    // Holds a format number, so of the two saves made for a case only the matching one goes to a
    // real file.
    int32_t diskFormat;  // the format saved to a real file instead of a memory file; 0: none
  };
  // Heights make some plain files longer than one 32768-byte block; the 8-bit
  // 95-pixel case is exactly one block (then a final write of 0 bytes). Rows of
  // 257 and 513 bytes of one value end in a run code and a single byte.
  const Case cases[] = {
      {1, 2001, 150, 2, 0},  {1, 16, 3, 2, 0},   {4, 5, 3, 16, 0},   {4, 1000, 70, 16, 0},
      {8, 95, 333, 256, 288}, {8, 6, 1, 5, 0},    {8, 257, 12, 200, 0},
      {24, 7, 3, 7, 55},     {24, 400, 60, 0, 0}, {24, 171, 6, 0, 0},
      {32, 101, 100, 0, 0},  {32, 2, 1, 9, 0},
  };
  for (const Case& c : cases) {
    for (int32_t format : {55, 288}) {
      SaveJob j = saveJob(format, c.depth, c.width, c.height).order(4).colors(c.colorCount);
      if (format == c.diskFormat) j = j.disk();
      const std::string name = "save/" + dec(c.depth) + "-bit " + (c.width % 2 ? "odd" : "even") + " width " +
                               dec(c.width) + "x" + dec(c.height) + (format == 288 ? " run length" : " plain") +
                               " bottom-up" + (j.onDisk ? " on disk" : "");
      const Saved s = runSave(name, j);
      const SaveLayout want = expectedSave(j, s.rows);
      expectInt(name + "/status", s.status, 1);
      std::vector<std::string> wantIndices;
      // All jobs here are bottom-up, so rowSource has to be asked for the last host row first.
      for (int32_t r = c.height - 1; r >= 0; --r) wantIndices.push_back(dec(r));
      expectList(name + "/rowSource rows", s.rowIndices, wantIndices);

      const size_t mapBytes = c.depth <= 8 ? 3 * static_cast<size_t>(c.colorCount) : 0;
      expectInt(name + "/ras_length", be32At(s.file, 16), static_cast<int64_t>(want.dataBytes));
      expectInt(name + "/ras_length is the data after the map", be32At(s.file, 16),
                static_cast<int64_t>(s.file.size()) - 32 - static_cast<int64_t>(mapBytes));
      expectInt(name + "/maptype", be32At(s.file, 24), c.depth <= 8 ? 1 : 0);
      expectInt(name + "/maplength", be32At(s.file, 28), static_cast<int64_t>(mapBytes));
      // Cuts a piece out of the file with both ends limited to its size. A file that came out too
      // short gives short pieces, and expectBytes then reports where they end.
      auto part = [](const std::vector<uint8_t>& b, size_t from, size_t to) {
        return std::vector<uint8_t>(b.begin() + (from < b.size() ? from : b.size()),
                                    b.begin() + (to < b.size() ? to : b.size()));
      };
      expectBytes(name + "/header", part(s.file, 0, 32), part(want.file, 0, 32));
      expectBytes(name + "/map planes (reds greens blues)", part(s.file, 32, want.headerBytes),
                  part(want.file, 32, want.headerBytes));
      expectBytes(name + "/image data", part(s.file, want.headerBytes, s.file.size()),
                  part(want.file, want.headerBytes, want.file.size()));
      expectList(name + "/kernel calls", s.calls, wantSaveCalls(j, want));

      // Back through the loader, top-down as stored.
      LoadOptions options;
      options.keep = paddedOf(rowLengthOf(c.width, c.depth));
      // Odd widths are read back through a 7-byte buffer and even ones through 4096, so the table
      // covers both without loading each file twice.
      const uint32_t readBufferSize = c.width % 2 ? 7 : 4096;
      const Loaded l = loadFile(name + "/reload", saveName(j), c.width, c.height, c.depth, readBufferSize, options);
      expectInt(name + "/reload status", l.status, 1);
      expectList(name + "/reload rows", rowsText(l.rows), rowsText(fileRows(j, s.rows)));
      if (c.depth <= 8) {
        expectInt(name + "/reload colorCount", l.colorCount, c.colorCount);
        expectList(name + "/reload palette", entriesText(l.palette), entriesText(filePalette(c.colorCount)));
      } else {
        expectInt(name + "/reload kvSetPalette calls", l.paletteCalls, 0);
      }
      // Only after the reload, which still needs the file.
      if (j.onDisk) DeleteFileW(reinterpret_cast<const wchar_t*>(saveName(j)));
    }
  }
}

// ---------------------------------------------------------------- exits

LoadOptions failOpenLoad() {
  LoadOptions o;
  o.failOpen = true;
  return o;
}
LoadOptions failAllocLoad(int k) {
  LoadOptions o;
  o.failAllocation = k;
  return o;
}
LoadOptions stopLoad(int32_t after, int32_t result) {
  LoadOptions o;
  o.stopAfter = after;
  o.stopResult = result;
  return o;
}

void checkLoadExits() {
  const LoadFixture plain = buildLoadFixture({"", 8, 5, 3, 1, kFileMap, 3, false}, 2);
  const LoadFixture encoded = buildLoadFixture({"", 8, 5, 3, 2, kFileMap, 3, false}, 2);
  // Run-length files whose expansion block (height + 1) x 262140 bytes cannot
  // be had by a 32-bit host: 65535 and 16384 rows do not fit 32 bits at all,
  // 16383 rows (4294901760 bytes) fit but no 32-bit process has that much.
  auto huge = [](uint32_t height) {
    // The six data bytes are two run codes of 256 bytes each. The file stays tiny while its header
    // asks for rows of 262140 bytes, so it is the size of the block that stops the load and not
    // the data.
    LoadFixture f;
    f.bytes = headerBytes({kMagic, 65535, height, 32, 6, 2, 0, 0});
    f.bytes.insert(f.bytes.end(), {0x80, 0xFF, 0x11, 0x80, 0xFF, 0x22});
    return f;
  };
  const LoadFixture huge65535 = huge(65535), huge16384 = huge(16384), huge16383 = huge(16383);
  struct Exit {
    std::string name;
    const LoadFixture* file;
    int32_t width, height, depth;
    uint32_t readBufferSize;
    LoadOptions options;
    int32_t status;
    int32_t rows;    // rows delivered
    int32_t allocs;  // kvAllocate calls
    // When true, the journal must match from the first call on. For the failed open the bitmap
    // record must also be untouched, since the module has then read nothing it could describe.
    bool whole;      // the calls are the whole journal, not only its tail
    std::vector<std::string> calls;
  };
  // loadFile's own probe takes the first handle, so the module's open gets the next one. This is
  // why the load tables expect 4 where the save tables expect 3.
  const std::string open4 = "open(\"exit.ras\",0x0,0x100)";
  // The order of the last calls differs by exit. When a block is refused, the file is closed first
  // and the blocks already held are released after it. When the row sink ends the load, the blocks
  // go first and the close comes last. The sink's answers 0, -3 and 2 each end the load and come
  // back as its status.
  const std::vector<Exit> exits = {
      {"open fails", &plain, 5, 3, 8, 64, failOpenLoad(), -10, 0, 0, true, {open4 + "=-1 [fault]"}},
      {"plain, read buffer refused", &plain, 5, 3, 8, 64, failAllocLoad(1), -1, 0, 1, false,
       {"palette(3)=1", "alloc(1,64)=null [fault]", "close(4)=0"}},
      {"plain, row buffer refused", &plain, 5, 3, 8, 64, failAllocLoad(2), -1, 0, 2, false,
       {"alloc(1,6)=null [fault]", "close(4)=0", "release(#1)=0"}},
      {"run length, read buffer refused", &encoded, 5, 3, 8, 64, failAllocLoad(1), -1, 0, 1, false,
       {"palette(3)=1", "alloc(1,64)=null [fault]", "close(4)=0"}},
      {"run length, expansion refused", &encoded, 5, 3, 8, 64, failAllocLoad(2), -1, 0, 2, false,
       {"alloc(4,6)=null [fault]", "close(4)=0", "release(#1)=0"}},
      {"run length, row buffer refused", &encoded, 5, 3, 8, 64, failAllocLoad(3), -1, 0, 3, false,
       {"alloc(1,6)=null [fault]", "close(4)=0", "release(#2)=0", "release(#1)=0"}},
      {"read buffer of 0 bytes", &plain, 5, 3, 8, 0, LoadOptions(), -1, 0, 0, false, {"palette(3)=1", "close(4)=0"}},
      {"plain, row sink answers 0", &plain, 5, 3, 8, 64, stopLoad(1, 0), 0, 1, 2, false,
       {"release(#2)=0", "release(#1)=0", "close(4)=0"}},
      {"plain, row sink answers -3", &plain, 5, 3, 8, 64, stopLoad(2, -3), -3, 2, 2, false,
       {"release(#2)=0", "release(#1)=0", "close(4)=0"}},
      {"run length, row sink answers 0", &encoded, 5, 3, 8, 64, stopLoad(2, 0), 0, 2, 3, false,
       {"release(#2)=0", "release(#3)=0", "release(#1)=0", "close(4)=0"}},
      {"run length, row sink answers 2", &encoded, 5, 3, 8, 64, stopLoad(1, 2), 2, 1, 3, false,
       {"release(#2)=0", "release(#3)=0", "release(#1)=0", "close(4)=0"}},
      {"run length 65535x65535 at 32 bits", &huge65535, 65535, 65535, 32, 64, LoadOptions(), -1, 0, 1, false,
       {"alloc(1,64)=#1", "seek(4,0,1)=32", "read(4,64)=6", "close(4)=0", "release(#1)=0"}},
      {"run length 65535x16384 at 32 bits", &huge16384, 65535, 16384, 32, 64, LoadOptions(), -1, 0, 1, false,
       {"alloc(1,64)=#1", "seek(4,0,1)=32", "read(4,64)=6", "close(4)=0", "release(#1)=0"}},
      {"run length 65535x16383 at 32 bits", &huge16383, 65535, 16383, 32, 64, LoadOptions(), -1, 0, 2, false,
       {"read(4,64)=6", "alloc(16384,262140)=null", "close(4)=0", "release(#1)=0"}},
  };
  for (const Exit& e : exits) {
    const std::string name = "load exit/" + e.name;
    g_kv.reset();
    g_kv.addMemoryFile(u"exit.ras", e.file->bytes.data(), e.file->bytes.size());
    LoadOptions options = e.options;
    // The padded length, which is at most what the module delivers for these files. The three huge
    // cases have to deliver no row at all, so nothing is ever copied at their width.
    options.keep = paddedOf(rowLengthOf(e.width, e.depth));
    const Loaded l = loadFile(name, u"exit.ras", e.width, e.height, e.depth, e.readBufferSize, options);
    expectInt(name + "/status", l.status, e.status);
    expectInt(name + "/rows delivered", static_cast<int64_t>(l.rows.size()), e.rows);
    expectInt(name + "/kvAllocate calls", countPrefix(l.calls, "alloc("), e.allocs);
    if (e.whole) {
      expectList(name + "/kernel calls", l.calls, e.calls);
      expectTrue(name + "/bitmap record", l.bitmapUntouched, l.bitmapUntouched ? "untouched" : "written", "untouched");
    } else {
      expectTail(name + "/last kernel calls", l.calls, e.calls);
    }
  }
}

void checkSaveExits() {
  const SaveJob plain = saveJob(55, 8, 5, 3), encoded = saveJob(288, 8, 5, 3);
  // 5 pixels, 8 bytes a host row, rows of 6 in the file; header and 3-entry map 41 bytes.
  const size_t stream = expectedSave(encoded, saveRows(encoded)).dataBytes;
  const std::string open3 = "open(\"save.ras\",0x102,0x80)";
  // The order after the blocks were all obtained: encoded block, image, row and last the output
  // buffer, then the close and the note of finish. It holds for a stop by rowSource as for a short
  // write.
  const std::vector<std::string> releasedInOrder = {"release(#2)=0", "release(#3)=0", "release(#4)=0",
                                                    "release(#1)=0", "close(3)=0", "note(finish)"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  // Refused before the file is created: no file, no block.
  const std::vector<std::string> sizeRefused = {"note(prepare)", "note(finish)"};
  struct Exit {
    std::string name;
    SaveJob job;
    int32_t status;
    int32_t rowCalls;
    bool whole;  // the calls are the whole journal, not only its tail
    std::vector<std::string> calls;
  };
  // If a block is refused halfway, the ones held are released newest first. Prepare's 0 and -3
  // come back as the status, while 2 lets the save go on and it returns 1. For the short block
  // write, header and 81 rows are 32 + 81 x 404 = 32756 bytes, so row 82 crosses 32768.
  const std::vector<Exit> exits = {
      {"prepare answers 0", plain.prepare(0), 0, 0, true, {"note(prepare)", "note(finish)"}},
      {"prepare answers -3", encoded.prepare(-3), -3, 0, true, {"note(prepare)", "note(finish)"}},
      {"prepare answers 2", plain.prepare(2), 1, 3, false,
       {"write(3,59)=59", "release(#1)=0", "close(3)=0", "note(finish)"}},
      {"open fails", plain.openFails(), -14, 0, true, {"note(prepare)", open3 + "=-1 [fault]", "note(finish)"}},
      {"plain, output buffer refused", plain.allocFails(1), -1, 0, true,
       {"note(prepare)", open3 + "=3", "alloc(1,32768)=null [fault]", "close(3)=0", "note(finish)"}},
      {"plain, final write short", plain.shortWrite(1, 10), -5, 3, false,
       {"write(3,59)=10 [fault]", "release(#1)=0", "close(3)=0", "note(finish)"}},
      // 404-byte rows: the first block fills during row 82.
      {"plain, 32768-byte write short", saveJob(55, 32, 101, 100).shortWrite(1, 1000), -5, 82, false,
       {"alloc(1,32768)=#1", "write(3,32768)=1000 [fault]", "release(#1)=0", "close(3)=0", "note(finish)"}},
      {"plain, rowSource stops", plain.stopAt(1), 0, 2, false,
       {"alloc(1,32768)=#1", "release(#1)=0", "close(3)=0", "note(finish)"}},
      {"run length, output buffer refused", encoded.allocFails(1), -1, 0, false,
       {open3 + "=3", "alloc(1,32768)=null [fault]", "close(3)=0", "note(finish)"}},
      {"run length, encoded block refused", encoded.allocFails(2), -1, 0, false,
       {"alloc(1,32768)=#1", "alloc(2,24)=null [fault]", "release(#1)=0", "close(3)=0", "note(finish)"}},
      {"run length, image block refused", encoded.allocFails(3), -1, 0, false,
       {"alloc(2,24)=#2", "alloc(1,24)=null [fault]", "release(#2)=0", "release(#1)=0", "close(3)=0",
        "note(finish)"}},
      {"run length, row block refused", encoded.allocFails(4), -1, 0, false,
       {"alloc(1,24)=#3", "alloc(1,8)=null [fault]", "release(#3)=0", "release(#2)=0", "release(#1)=0",
        "close(3)=0", "note(finish)"}},
      {"run length, rowSource stops", encoded.stopAt(2), 0, 3, false, with({"alloc(1,8)=#4"}, releasedInOrder)},
      {"run length, header write short", encoded.shortWrite(1, 5), -5, 3, false,
       with({"alloc(1,8)=#4", "write(3,41)=5 [fault]"}, releasedInOrder)},
      {"run length, stream write short", encoded.shortWrite(2, 1), -5, 3, false,
       with({"write(3,41)=41", "write(3," + dec(static_cast<int64_t>(stream)) + ")=1 [fault]"}, releasedInOrder)},
      // bytesPerLine x height beyond 32 bits, and twice it beyond 32 bits: refused
      // before any block of it is asked for.
      {"run length 65535x65535 at 32 bits", saveJob(288, 32, 65535, 65535), -1, 0, true, sizeRefused},
      {"run length 65536 x 32768 bytes at 8 bits", saveJob(288, 8, 65535, 32768).line(65536), -1, 0, true,
       sizeRefused},
      // Twice 65536 x 32767 fits 32 bits; the kernel cannot hand out that much.
      {"run length 65536 x 32767 bytes at 8 bits", saveJob(288, 8, 65535, 32767).line(65536), -1, 0, true,
       {"note(prepare)", open3 + "=3", "alloc(1,32768)=#1", "alloc(2,2147418112)=null", "release(#1)=0",
        "close(3)=0", "note(finish)"}},
  };
  for (const Exit& e : exits) {
    const std::string name = "save exit/" + e.name;
    // For the three oversized jobs runSave gets no host rows, so a rowSource call would fail the
    // check of the callback arguments as well as the count below.
    const Saved s = runSave(name, e.job);
    expectInt(name + "/status", s.status, e.status);
    expectInt(name + "/rowSource calls", s.rowCalls, e.rowCalls);
    if (e.whole) {
      expectList(name + "/kernel calls", s.calls, e.calls);
    } else {
      expectTail(name + "/last kernel calls", s.calls, e.calls);
    }
  }
}

// ---------------------------------------------------------------- set-up

std::string exeDirectory() {
  char path[MAX_PATH];
  // A null module means the program itself. Both libraries are then loaded by full path from its
  // directory, so the run does not depend on the current directory.
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  const size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// The pointer type comes from the member it is stored in, so that member's declaration has to
// agree with the real export; the lookup by name cannot tell. A missing name stores null, is
// reported and returns false.
template <typename T>
bool bind(HMODULE dll, const char* name, T* out) {
  *out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  expectTrue(std::string("setup/Kvkrnu.dll exports ") + name, *out != nullptr, *out ? "found" : "missing", "found");
  return *out != nullptr;
}

bool setUp() {
  const std::string dir = exeDirectory();
  // The kernel is loaded before the module. An import of Kvkrnu.dll by the module then resolves to
  // the copy already in the process, the same one whose controls and journal are bound here.
  HMODULE kernel = LoadLibraryA((dir + "\\Kvkrnu.dll").c_str());
  expectTrue("setup/load Kvkrnu.dll", kernel != nullptr, kernel ? "loaded" : "error " + dec(GetLastError()), "loaded");
  if (!kernel) return false;
  g_kvOpen = reinterpret_cast<KvOpenFn>(reinterpret_cast<void*>(GetProcAddress(kernel, MAKEINTRESOURCEA(184))));
  g_kvClose = reinterpret_cast<KvCloseFn>(reinterpret_cast<void*>(GetProcAddress(kernel, MAKEINTRESOURCEA(183))));
  expectTrue("setup/Kvkrnu.dll ordinals 183 184", g_kvOpen && g_kvClose, g_kvOpen && g_kvClose ? "found" : "missing",
             "found");
  bool ok = g_kvOpen && g_kvClose;
  // The compound assignment still calls bind after an earlier failure, so one run lists each
  // missing export instead of just the first.
  ok &= bind(kernel, "kvcReset", &g_kv.reset);
  ok &= bind(kernel, "kvcAddMemoryFile", &g_kv.addMemoryFile);
  ok &= bind(kernel, "kvcGetMemoryFile", &g_kv.getMemoryFile);
  ok &= bind(kernel, "kvcJournal", &g_kv.journal);
  ok &= bind(kernel, "kvcEndCheck", &g_kv.endCheck);
  ok &= bind(kernel, "kvcLastPalette", &g_kv.lastPalette);
  ok &= bind(kernel, "kvcLastModuleAddress", &g_kv.lastModuleAddress);
  ok &= bind(kernel, "kvcSetModuleLoadResult", &g_kv.setModuleLoadResult);
  ok &= bind(kernel, "kvcNote", &g_kv.note);
  ok &= bind(kernel, "kvcFailAllocation", &g_kv.failAllocation);
  ok &= bind(kernel, "kvcShortWrite", &g_kv.shortWrite);
  ok &= bind(kernel, "kvcFailOpen", &g_kv.failOpen);
  if (!ok) return false;

  g_module = LoadLibraryA((dir + "\\Kfrasu.dll").c_str());
  expectTrue("setup/load Kfrasu.dll", g_module != nullptr, g_module ? "loaded" : "error " + dec(GetLastError()),
             "loaded");
  if (!g_module) return false;
  void* exports[4];
  for (int i = 0; i < 4; ++i) {
    // Ordinals start at 1 and the array at 0. The order is fltInfo, fltLoad, fltSave and the
    // module load function; checkExportsByOrdinal later compares it with the names.
    exports[i] = reinterpret_cast<void*>(GetProcAddress(g_module, MAKEINTRESOURCEA(i + 1)));
    expectTrue("setup/Kfrasu.dll ordinal " + dec(i + 1), exports[i] != nullptr, exports[i] ? "found" : "missing",
               "found");
    ok &= exports[i] != nullptr;
  }
  if (!ok) return false;
  g_fltInfo = reinterpret_cast<ExportFn>(exports[0]);
  g_fltLoad = reinterpret_cast<ExportFn>(exports[1]);
  g_fltSave = reinterpret_cast<ExportFn>(exports[2]);
  g_kovraLoad = reinterpret_cast<KovraFn>(exports[3]);
  return true;
}

// ---------------------------------------------------------------- mended faults
//
// The faults mended in the module, on the shipped binary: a read that reports
// more than it was asked for counts as no bytes read; the unpadded-row test of
// plain files is taken in 64 bits; a save requires each buffer only where it
// is read; a run-length row that the host fills short leaves zeros; a
// run-length save too large for the blocks is refused before the file exists.
void checkMendedFaults() {
  typedef void (*OverReadFn)(int k, uint32_t reported);
  typedef void (*FakeSizeFn)(int on, int64_t size);
  // These two controls are looked up here and not in setUp, so a kernel without them fails one
  // check and ends only this function. GetModuleHandleA finds the library setUp has already
  // loaded.
  HMODULE kernel = GetModuleHandleA("Kvkrnu.dll");
  OverReadFn overRead =
      kernel ? reinterpret_cast<OverReadFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "kvcOverRead"))) : nullptr;
  FakeSizeFn fakeSize = kernel ? reinterpret_cast<FakeSizeFn>(
                                     reinterpret_cast<void*>(GetProcAddress(kernel, "kvcFakeFileSize")))
                               : nullptr;
  expectTrue("mended/Kvkrnu.dll exports kvcOverRead and kvcFakeFileSize", overRead && fakeSize,
             overRead && fakeSize ? "found" : "missing", "found");
  if (!overRead || !fakeSize) return;

  // 1. Over-reported reads. 8-bit 5 x 3, rows of 6; the data bytes 01 .. 12
  // hold no escape and no repeat, so plain and run-length files carry the same
  // 18 bytes. Reads: the probe's (1), the type and map fields (2), then the
  // fills of a 4-byte read buffer (3 on). A fill that reports more than asked
  // moves nothing: its 4 bytes are zeros and the file goes on after them.
  std::vector<uint8_t> data;
  for (uint8_t v = 1; v <= 18; ++v) data.push_back(v);
  for (uint32_t type : {1u, 2u}) {
    std::vector<uint8_t> file = headerBytes({kMagic, 5, 3, 8, 18, type, 0, 0});
    file.insert(file.end(), data.begin(), data.end());
    for (int fill = 0; fill < 6; ++fill) {
      for (uint32_t reported : {0xFFFFFFFFu, 5u}) {
        const std::string name = std::string("mended/over-reported read, ") + (type == 2 ? "run length" : "plain") +
                                 ", fill " + dec(fill) + " reports " + dec(reported) + " of 4";
        g_kv.reset();
        g_kv.addMemoryFile(u"over.ras", file.data(), file.size());
        // Set before loadFile and therefore counting the probe's read as number 1, unlike the
        // faults in LoadOptions, which start after the probe. Fill 0 is read number 3.
        overRead(3 + fill, reported);
        LoadOptions options;
        options.keep = 6;
        const Loaded l = loadFile(name, u"over.ras", 5, 3, 8, 4, options);
        overRead(0, 0);
        std::vector<uint8_t> stream = data;
        stream.resize(4 * 6, 0);  // past the file, zeros
        // Builds the expected image: zeros stand where the bad fill was, and the data goes on
        // behind them. With fill 1 the rows are 01 02 03 04 00 00, then 00 00 05 06 07 08, then 09
        // to 0E. At fill 5 the gap starts at byte 20, past the 18 that count, so the image is
        // unchanged.
        stream.insert(stream.begin() + 4 * fill, 4, 0);
        stream.resize(18, 0);
        std::vector<std::vector<uint8_t>> want;
        for (size_t r = 0; r < 3; ++r) want.emplace_back(stream.begin() + 6 * r, stream.begin() + 6 * r + 6);
        expectInt(name + "/status", l.status, 1);
        expectList(name + "/rows", rowsText(l.rows), rowsText(want));
      }
    }
    // The type and map fields reported over-long: a read error, no rows.
    const std::string name = std::string("mended/over-reported field read, ") + (type == 2 ? "run length" : "plain");
    g_kv.reset();
    g_kv.addMemoryFile(u"over.ras", file.data(), file.size());
    // The second read is the one for the type and map fields. Unlike a bad fill of the read
    // buffer, which goes on with zeros, this one has to end the load with -7 before a row is
    // delivered.
    overRead(2, 11);
    const Loaded l = loadFile(name, u"over.ras", 5, 3, 8, 4);
    overRead(0, 0);
    expectInt(name + "/status", l.status, -7);
    expectInt(name + "/rows delivered", static_cast<int64_t>(l.rows.size()), 0);
  }

  // 2. Plain rows of odd length in a file past 2 GiB: 65535 rows of 32769
  // bytes. The file holds four rows, the kernel reports the size unpadded rows
  // need (or one byte more), and the row sink stops the load after three rows.
  for (int64_t extra : {0, 1}) {
    const size_t rowBytes = extra ? 32770 : 32769;
    const std::string name = "mended/odd rows past 2 GiB, " + std::string(extra ? "one byte more: padded" : "unpadded");
    std::vector<uint8_t> file = headerBytes({kMagic, 32769, 65535, 8, 0, 1, 0, 0});
    std::vector<uint8_t> rows(4 * 32769);
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<uint8_t>(k * 7 + k / 251);
    file.insert(file.end(), rows.begin(), rows.end());
    g_kv.reset();
    g_kv.addMemoryFile(u"large.ras", file.data(), file.size());
    // 65535 x 32769 is 2147516415, just above the 2147483647 a signed 32-bit number can hold. The
    // stated size decides the layout: exactly this much data means rows of 32769 bytes, and one
    // byte more means padded rows of 32770.
    fakeSize(1, 32 + int64_t{65535} * 32769 + extra);
    LoadOptions options;
    options.keep = rowBytes;
    // Three rows are enough to see the row length, and three padded ones, 98310 bytes, still lie
    // within the 131076 bytes the file really has. The sink's answer is 0, so the wanted status is
    // 0.
    options.stopAfter = 3;
    const Loaded l = loadFile(name, u"large.ras", 32769, 65535, 8, 65536, options);
    fakeSize(0, 0);
    expectInt(name + "/status", l.status, 0);
    expectInt(name + "/row block", countPrefix(l.calls, "alloc(1," + dec(static_cast<int64_t>(rowBytes)) + ")="), 1);
    std::vector<std::vector<uint8_t>> want;
    // The same data cut at the tested row length. In the padded case row 1 starts at byte 32770,
    // so a loader that picked the wrong length would be off by one byte there and by two in row 2.
    for (size_t r = 0; r < 3; ++r) want.emplace_back(rows.begin() + r * rowBytes, rows.begin() + (r + 1) * rowBytes);
    expectInt(name + "/rows delivered", static_cast<int64_t>(l.rows.size()), 3);
    for (size_t r = 0; r < 3 && r < l.rows.size(); ++r) expectBytes(name + "/row " + dec(r), l.rows[r], want[r]);
  }

  // 3 to 5. Saves through a host of its own: which buffers prepare hands
  // back, whether rows after the first are filled only in their first byte.
  struct Host {
    // Null is allowed for the line buffer and the color table here, and prepare hands it on as it
    // is. The object itself travels as the first host argument of the request.
    uint8_t* converted;
    uint8_t* lineBuffer;
    uint8_t* colorTable;
    std::vector<uint8_t> rows;  // padded rows of 6 bytes, no zero byte in them
    bool shortRows;             // rows after the first get their first byte only
    int rowCalls, finishCalls;
    static int32_t __stdcall prepare(uint8_t*, uint8_t** converted, int32_t, uint32_t*, uint8_t** lineBuffer,
                                     int32_t, uintptr_t hostArg1, uintptr_t, uint8_t** colorTable) {
      Host* h = reinterpret_cast<Host*>(hostArg1);
      g_kv.note("prepare");
      *converted = h->converted;
      *lineBuffer = h->lineBuffer;
      *colorTable = h->colorTable;
      return 1;
    }
    static int32_t __stdcall rowSource(uint8_t*, uint8_t*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                                       uint32_t, uintptr_t hostArg1, uintptr_t, uint8_t*) {
      Host* h = reinterpret_cast<Host*>(hostArg1);
      ++h->rowCalls;
      if (!rowBuffer || rowIndex < 0 || rowIndex > 2) return 0;
      // With shortRows set, later rows write one byte and leave the other five as the module
      // prepared them. The answer is still 1, so the module is not told of the short row.
      memcpy(rowBuffer, h->rows.data() + 6 * rowIndex, h->shortRows && rowIndex > 0 ? 1 : 6);
      return 1;
    }
  };
  // finish receives no host argument, so it finds its host here. The pointer is static because a
  // member function of a local struct cannot reach an automatic variable of the function around
  // it.
  static Host* current = nullptr;
  struct Finish {
    static int32_t __stdcall finish(uint8_t*, uint8_t**, uint32_t*, uint8_t**, uint8_t**) {
      ++current->finishCalls;
      g_kv.note("finish");
      return 1;
    }
  };
  struct SaveCase {
    const char* name;
    int32_t format, depth, colorCount;
    bool nullLine, nullTable, shortRows;
    int32_t width, height, bytesPerLine;  // of the converted bitmap; the request's height too
    int32_t status;
  };
  // A null line buffer matters only to a plain save and a null table only when there are colors;
  // each unused one must be accepted. In the last two cases the image size itself still fits 32
  // bits, 4294901760 and 2147483648 bytes, but twice that size does not.
  const SaveCase saves[] = {
      {"run length, null line buffer", 288, 8, 2, true, false, false, 5, 3, 8, 1},
      {"plain, null line buffer", 55, 8, 2, true, false, false, 5, 3, 8, -9},
      {"plain, null color table without colors", 55, 8, 0, false, true, false, 5, 3, 8, 1},
      {"run length, null color table without colors", 288, 8, 0, false, true, false, 5, 3, 8, 1},
      {"plain, null color table with 2 colors", 55, 8, 2, false, true, false, 5, 3, 8, -9},
      {"run length, rows after the first filled short", 288, 8, 2, false, false, true, 5, 3, 8, 1},
      {"run length 65535 x 65535 at 8 bits, rows of 65536", 288, 8, 2, false, false, false, 65535, 65535, 65536, -1},
      {"run length 65535 x 32768 at 8 bits, rows of 65536", 288, 8, 2, false, false, false, 65535, 32768, 65536, -1},
  };
  for (const SaveCase& c : saves) {
    const std::string name = std::string("mended/save, ") + c.name;
    Record bitmap(kBitmapSize), converted(kBitmapSize), table(kColorTableSize);
    putSaveRecords(bitmap, converted, table, c.width, c.height, c.depth, 1, c.bytesPerLine, c.colorCount, kMarker);
    std::vector<uint8_t> lineBuffer(8, kMarker);
    Host host{converted.data(), c.nullLine ? nullptr : lineBuffer.data(), c.nullTable ? nullptr : table.data(),
              {}, c.shortRows, 0, 0};
    // The sixth byte of each row is the pad and is 0. The other 15 are all different, not zero and
    // below the escape value: the first row is 41 44 47 4A 4D 00. A zero among the pixels of the
    // result can therefore only be a byte the host did not fill.
    for (uint8_t v = 0; v < 18; ++v) host.rows.push_back(v % 6 == 5 ? 0 : static_cast<uint8_t>(0x41 + 3 * v));
    Record request(kSaveRequestSize);
    request.putPtr(0x000, u"mended.ras");
    request.putPtr(0x004, bitmap.data());
    request.put32(0x008, static_cast<uint32_t>(c.depth));
    request.put32(0x00C, static_cast<uint32_t>(c.format));
    request.put32(0x010, 0);
    request.putPtr(0x014, &host);
    request.put32(0x018, 0);
    request.putPtr(0x35C, reinterpret_cast<void*>(&Host::prepare));
    request.putPtr(0x360, reinterpret_cast<void*>(&Finish::finish));
    request.putPtr(0x364, reinterpret_cast<void*>(&Host::rowSource));
    g_kv.reset();
    DeleteFileW(L"mended.ras");
    const size_t mark = journalText().size();
    current = &host;
    const int32_t status = g_fltSave(request.data());
    current = nullptr;
    const std::vector<std::string> calls = callsOf(journalSince(mark));
    expectInt(name + "/status", status, c.status);
    expectInt(name + "/finish calls", host.finishCalls, 1);
    expectEndCheck(name + "/kernel end check");
    // Each refused case must stop before rowSource, and the whole journal must be the two notes,
    // so no file was created and no block was asked for. There is nothing on disk to compare, and
    // the loop moves on.
    if (c.status != 1) {
      expectInt(name + "/rowSource calls", host.rowCalls, 0);
      if (c.status == -1 || c.nullLine || c.nullTable)
        expectList(name + "/kernel calls", calls, {"note(prepare)", "note(finish)"});
      continue;
    }
    // No memory file was made: the save created a real one.
    const std::vector<uint8_t> file = readDiskFile(u"mended.ras");
    DeleteFileW(L"mended.ras");
    std::vector<uint8_t> rows = host.rows;
    if (c.shortRows) {
      // Keeps the first byte of the second and third rows, 53 and 65, and wants zeros for the
      // rest. Bytes of the row before must not show through.
      for (size_t k = 6; k < rows.size(); ++k) rows[k] = k % 6 ? 0 : rows[k];
    }
    const size_t head = 32 + 3 * static_cast<size_t>(c.colorCount);
    expectInt(name + "/map length", be32At(file, 28), static_cast<int64_t>(3 * c.colorCount));
    std::vector<uint8_t> want = c.format == 288 ? rastest::rleEncode(rows) : rows;
    // The image starts after the 32 header bytes and the map, at 38 for two colors. If the file is
    // shorter than that, the range is empty and the comparison fails with the missing bytes shown.
    expectBytes(name + "/image data", std::vector<uint8_t>(file.begin() + (file.size() < head ? file.size() : head),
                                                           file.end()),
                want);
  }
}

}  // namespace

int main() {
  // In text mode the runtime would write each newline as two characters; binary mode keeps the
  // lines the same for whatever reads them.
  _setmode(_fileno(stdout), _O_BINARY);
  setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
  // If the set-up fails, no check runs, because the pointers they use may be null. The failure has
  // been counted already, so the last line and the exit code still show it.
  if (setUp()) {
    checkExportsByOrdinal();
    checkNullRequests();
    checkModuleLoad();
    checkProbe();
    checkLoadSmoke();
    checkSaveRoundTrip();
    checkLoadEveryDepth();
    checkSaveEveryDepth();
    checkLoadExits();
    checkSaveExits();
    checkMendedFaults();
  }
  printf("%d passed, %d failed\n", g_passed, g_failed);
  fflush(stdout);
  // The limit matters where only the low 8 bits of an exit code survive: 256 failures would
  // otherwise read as 0, the sign of success.
  return g_failed > 100 ? 100 : g_failed;
}
