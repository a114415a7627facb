// The loader's incremental path as gdk-pixbuf drives it: begin_load, the
// file in pieces whose sizes come from the input's last four bytes (from one
// byte up), stop_load. The same file is also loaded in one piece, and the
// two loads must agree: both fail, or both succeed with the same pixels.
// Every announced area must lie in the pixbuf and follow the one before; a
// failure must come with a message; a success must have announced every row
// once. The kernel runs checked, and must be left with every file closed and
// every block released.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "kv_control.h"
#include "image_limits.h"

extern "C" void fill_vtable(GdkPixbufModule* module);

namespace {

struct Seen {
  GdkPixbuf* pixbuf = nullptr;
  int prepared = 0;
  int nextRow = 0;  // the row after the last announced
  int sizeCalls = 0;
  int blackAreas = 0;
};

void onSize(gint* width, gint* height, gpointer user) {
  Seen& s = *static_cast<Seen*>(user);
  FUZZ_CHECK(*width > 0 && *height > 0);
  ++s.sizeCalls;
}

void onPrepared(GdkPixbuf* pixbuf, GdkPixbufAnimation* anim, gpointer user) {
  Seen& s = *static_cast<Seen*>(user);
  FUZZ_CHECK(pixbuf && !anim && s.prepared == 0 && s.sizeCalls == 1);
  FUZZ_CHECK(gdk_pixbuf_get_n_channels(pixbuf) == 3 && !gdk_pixbuf_get_has_alpha(pixbuf));
  s.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
  ++s.prepared;
}

void onUpdated(GdkPixbuf* pixbuf, int x, int y, int width, int height, gpointer user) {
  Seen& s = *static_cast<Seen*>(user);
  FUZZ_CHECK(pixbuf == s.pixbuf);
  FUZZ_CHECK(x == 0 && width == gdk_pixbuf_get_width(pixbuf));
  FUZZ_CHECK_EQ(y, s.nextRow);
  FUZZ_CHECK(height > 0 && y + height <= gdk_pixbuf_get_height(pixbuf));
  s.nextRow = y + height;
  // Every byte of the rows announced is read, and the sum decides a branch
  // (an uninitialised byte shows under memcheck).
  const guint8* p = gdk_pixbuf_read_pixels(pixbuf);
  const size_t stride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
  unsigned sum = 0;
  for (int r = y; r < y + height; ++r)
    for (int i = 0; i < 3 * width; ++i) sum += p[size_t(r) * stride + size_t(i)];
  if (sum == 0) ++s.blackAreas;
}

struct Result {
  bool ok = false;
  std::vector<uint8_t> pixels;  // packed RGB
  int width = 0, height = 0;
};

// One load of data with pieces from the given generator state (0: one piece).
Result load(const GdkPixbufModule& m, const uint8_t* data, size_t size, uint32_t split) {
  Seen seen;
  GError* error = nullptr;
  gpointer context = m.begin_load(onSize, onPrepared, onUpdated, &seen, &error);
  FUZZ_CHECK(context && !error);
  bool ok = true;
  size_t at = 0;
  uint32_t state = split | 1;
  const uint32_t maxPiece = 1u << (split % 13);  // 1 to 4096
  while (ok && at < size) {
    size_t n = size - at;
    if (split != 0) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      n = std::min<size_t>(n, 1 + state % maxPiece);
    }
    ok = m.load_increment(context, data + at, guint(n), &error);
    FUZZ_CHECK(ok == (error == nullptr));
    at += n;
  }
  if (!ok) {
    FUZZ_CHECK(error->message && error->message[0]);
    g_clear_error(&error);
    GError* closing = nullptr;
    m.stop_load(context, &closing);
    g_clear_error(&closing);
  } else {
    ok = m.stop_load(context, &error);
    FUZZ_CHECK(ok == (error == nullptr));
    if (!ok) FUZZ_CHECK(error->message && error->message[0]);
    g_clear_error(&error);
  }
  Result r;
  r.ok = ok;
  if (ok && seen.pixbuf) {
    r.width = gdk_pixbuf_get_width(seen.pixbuf);
    r.height = gdk_pixbuf_get_height(seen.pixbuf);
    FUZZ_CHECK_EQ(seen.nextRow, r.height);
    const guint8* p = gdk_pixbuf_read_pixels(seen.pixbuf);
    const size_t stride = size_t(gdk_pixbuf_get_rowstride(seen.pixbuf));
    for (int y = 0; y < r.height; ++y) r.pixels.insert(r.pixels.end(), p + size_t(y) * stride, p + size_t(y) * stride + 3 * size_t(r.width));
  }
  // A load that succeeds has made and announced its pixbuf.
  if (ok) FUZZ_CHECK(seen.prepared == 1);
  if (seen.pixbuf) g_object_unref(seen.pixbuf);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GdkPixbufModule module;
  static bool started = false;
  if (!started) {
    fill_vtable(&module);
    // A first load sets the kernel's mode for the process; every run after
    // it is checked.
    GError* error = nullptr;
    gpointer context = module.begin_load(nullptr, nullptr, nullptr, nullptr, &error);
    FUZZ_CHECK(context);
    module.stop_load(context, &error);
    g_clear_error(&error);
    started = true;
  }
  kvcReset();
  kvcSetJournal(0);
  rasconv::setMaxPixels(uint64_t(1) << 20);
  if (size < 4) return 0;
  const size_t fileSize = size - 4;
  uint32_t split;
  memcpy(&split, data + fileSize, 4);
  if (split == 0) split = 1;

  const Result whole = load(module, data, fileSize, 0);
  const Result pieces = load(module, data, fileSize, split);
  FUZZ_CHECK_EQ(whole.ok, pieces.ok);
  if (whole.ok) {
    FUZZ_CHECK(whole.width == pieces.width && whole.height == pieces.height);
    FUZZ_CHECK(whole.pixels == pieces.pixels);
  }
  fuzz::requireEndCheck();
  return 0;
}
