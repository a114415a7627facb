// The loader is marked thread-safe, so gdk-pixbuf runs loads on several
// threads at once: eight threads load 4- and 8-bit files of different color
// maps (and 24-bit ones) over and over, and every load must give the pixels
// that the same file gives loaded alone.
//   pixbuf_thread_test FILE...
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" void fill_vtable(GdkPixbufModule* module);

namespace {

GdkPixbufModule g_module;

void onPrepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer user) {
  *static_cast<GdkPixbuf**>(user) = GDK_PIXBUF(g_object_ref(pixbuf));
}

// Packed RGB of a load in pieces of 4096 bytes; empty with the message on failure.
std::vector<guint8> load(const std::vector<guint8>& file, std::string* message) {
  GdkPixbuf* pixbuf = nullptr;
  GError* error = nullptr;
  gpointer context = g_module.begin_load(nullptr, onPrepared, nullptr, &pixbuf, &error);
  bool ok = context != nullptr;
  for (size_t at = 0; ok && at < file.size(); at += 4096)
    ok = g_module.load_increment(context, file.data() + at, guint(std::min<size_t>(4096, file.size() - at)), &error);
  if (context) ok = g_module.stop_load(context, ok ? &error : nullptr) && ok;
  std::vector<guint8> rgb;
  if (ok && pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const size_t stride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* p = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < h; ++y) rgb.insert(rgb.end(), p + size_t(y) * stride, p + size_t(y) * stride + 3 * size_t(w));
  } else {
    *message = error ? error->message : "no pixbuf";
  }
  if (error) g_error_free(error);
  if (pixbuf) g_object_unref(pixbuf);
  return rgb;
}

}  // namespace

int main(int argc, char** argv) {
  fill_vtable(&g_module);
  std::vector<std::vector<guint8>> files, want;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string message;
    want.push_back(load(files.back(), &message));
    if (want.back().empty()) {
      fprintf(stderr, "FAIL: %s does not load alone: %s\n", argv[i], message.c_str());
      return 1;
    }
  }
  if (files.size() < 2) {
    fprintf(stderr, "FAIL: give two files or more\n");
    return 1;
  }
  std::atomic<int> wrong{0}, loads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 60; ++k) {
        const size_t i = size_t(t + k) % files.size();
        std::string message;
        if (load(files[i], &message) != want[i]) {
          if (wrong++ < 5) fprintf(stderr, "FAIL: %s on thread %d: other pixels (%s)\n", argv[i + 1], t, message.c_str());
        }
        ++loads;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  printf("%d loads on 8 threads, %d gave other pixels\n", loads.load(), wrong.load());
  return wrong == 0 ? 0 : 1;
}
