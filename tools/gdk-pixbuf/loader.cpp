// The gdk-pixbuf loader module: Sun Raster files for every program that
// loads images through gdk-pixbuf (viewers, the thumbnailer, GTK widgets).
//
// It is a third host of the module beside rasconv and the Python package,
// and keeps none of the host's work for itself: the header's judgement, the
// limits, fltLoad and fltSave with their row conversions all come from the
// host library (tools/host). What is here is what gdk-pixbuf asks for:
//
//   - the incremental load, a small state machine. fltLoad opens a file by
//     name and takes its size first, so the pieces are kept in a memory file
//     (memfd, named /proc/self/fd/N to the kernel, so unique to the load)
//     until stop_load decodes it. The header is judged by the module as soon
//     as it is in: a bad or oversized one fails at once, a good one
//     allocates the pixbuf (all black until rows arrive) and announces it.
//     No byte past what the header says the image can need is kept.
//   - the rows a decode hands over, expanded to 8-bit red, green, blue in
//     the pixbuf and announced a window of rows at a time.
//   - saving: 24 bits from RGB, 32 bits from RGBA (alpha in the pad byte),
//     plain or run-length by the option "compression".
//
// It never keeps anything between calls but the kernel's mode, set once; the
// only names it exports are fill_info and fill_vtable (loader.map).
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "host.h"
#include "image.h"
#include "memory_file.h"
#include "kv_control.h"
#include "pixels.h"
#include "ras_core.h"

namespace {

using rasconv::RowLayout;
using rasconv::RowWriter;

// The stand-in kernel's fast mode (plain heap blocks) without its journal,
// as rasconv runs it; once for the process.
void startKernel() {
  static gsize started = 0;
  if (g_once_init_enter(&started)) {
    kvcSetChecked(0);
    kvcSetJournal(0);
    g_once_init_leave(&started, 1);
  }
}

void setError(GError** error, GdkPixbufError code, const std::string& message) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// ===================================================================== rows

// Rows announced to the viewer at once: about 256 KiB of pixbuf.
int32_t windowRows(int rowstride) { return int32_t(MAX(1, (256 << 10) / MAX(rowstride, 1))); }

// Rows of a decode, in the host library's layout, into the pixbuf as 8-bit
// red, green, blue: RGB rows land in place, the others are expanded through
// a table of their index's (or gray level's) color.
class PixbufRows : public RowWriter {
 public:
  PixbufRows(GdkPixbuf* pixbuf, GdkPixbufModuleUpdatedFunc updated, gpointer user)
      : pixbuf_(pixbuf), updated_(updated), user_(user) {
    pixels_ = gdk_pixbuf_get_pixels(pixbuf);
    rowstride_ = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    width_ = gdk_pixbuf_get_width(pixbuf);
    height_ = gdk_pixbuf_get_height(pixbuf);
    window_ = windowRows(int(rowstride_));
  }

  bool start(const RowLayout& layout, std::string* error) {
    if (layout.width != width_ || layout.height != height_) {
      *error = "the decode's rows do not fit the image announced";
      return false;
    }
    kind_ = layout.kind;
    uint8_t colors[256 * 3];
    switch (layout.kind) {
      case rasconv::OutKind::RGB: return true;
      case rasconv::OutKind::Bilevel: {  // 1 is black
        const uint8_t bw[6] = {255, 255, 255, 0, 0, 0};
        table_.reset(new rasconv::SampleTable());
        table_->build(1, 3, bw);
        break;
      }
      case rasconv::OutKind::Gray:
        for (int i = 0; i < 256; ++i) colors[3 * i] = colors[3 * i + 1] = colors[3 * i + 2] = uint8_t(i);
        table_.reset(new rasconv::SampleTable());
        table_->build(8, 3, colors);
        break;
      case rasconv::OutKind::Indexed: {
        const size_t entries = size_t(1) << layout.indexBits;
        if (layout.palette.size() < entries) {
          *error = "the decode's palette is short";
          return false;
        }
        for (size_t i = 0; i < entries; ++i) {
          colors[3 * i] = layout.palette[i].r;
          colors[3 * i + 1] = layout.palette[i].g;
          colors[3 * i + 2] = layout.palette[i].b;
        }
        table_.reset(new rasconv::SampleTable());
        table_->build(layout.indexBits, 3, colors);
        break;
      }
      case rasconv::OutKind::RGBA:
        *error = "the decode's rows carry alpha, which the loader does not ask for";
        return false;
    }
    if (!scratch_.resize(rasconv::layoutRowBytes(layout) + 8)) {
      *error = "not enough memory for a row";
      return false;
    }
    return true;
  }

  uint8_t* rowSpace() override {
    if (row_ >= height_) {
      error_ = "the decode handed over more rows than the image has";
      return nullptr;
    }
    return kind_ == rasconv::OutKind::RGB ? pixels_ + size_t(row_) * rowstride_ : scratch_.data();
  }

  bool commitRow() override {
    if (kind_ != rasconv::OutKind::RGB) table_->expand(scratch_.data(), width_, pixels_ + size_t(row_) * rowstride_);
    ++row_;
    if (row_ - announced_ >= window_) announce();
    return true;
  }

  bool finish() override {
    announce();
    return true;
  }

 private:
  void announce() {
    if (row_ > announced_ && updated_) updated_(pixbuf_, 0, announced_, width_, row_ - announced_, user_);
    announced_ = row_;
  }

  GdkPixbuf* pixbuf_;
  GdkPixbufModuleUpdatedFunc updated_;
  gpointer user_;
  uint8_t* pixels_;
  size_t rowstride_;
  int32_t width_, height_, window_;
  rasconv::OutKind kind_ = rasconv::OutKind::RGB;
  std::unique_ptr<rasconv::SampleTable> table_;
  rasconv::Buffer scratch_;
  int32_t row_ = 0;
  int32_t announced_ = 0;
};

class PixbufRowsMaker : public rasconv::RowWriterMaker {
 public:
  PixbufRowsMaker(GdkPixbuf* pixbuf, GdkPixbufModuleUpdatedFunc updated, gpointer user)
      : pixbuf_(pixbuf), updated_(updated), user_(user) {}
  virtual ~PixbufRowsMaker() = default;
  RowWriter* make(const RowLayout& layout, std::string* error) override {
    std::unique_ptr<PixbufRows> rows(new PixbufRows(pixbuf_, updated_, user_));
    if (!rows->start(layout, error)) return nullptr;
    return rows.release();
  }

 private:
  GdkPixbuf* pixbuf_;
  GdkPixbufModuleUpdatedFunc updated_;
  gpointer user_;
};

// =========================================================== incremental load

struct LoadContext {
  GdkPixbufModuleSizeFunc sizeFunc = nullptr;
  GdkPixbufModulePreparedFunc preparedFunc = nullptr;
  GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
  gpointer user = nullptr;

  enum class State {
    Header,    // fewer than the header's bytes in
    Data,      // header judged, pixbuf announced: bytes kept up to bound
    SizeOnly,  // the caller wanted the size alone: bytes dropped
    Failed     // an error was given: nothing more is taken
  } state = State::Header;
  rasconv::MemoryFile file;
  uint64_t bound = 0;  // bytes kept at most (Data)
  GdkPixbuf* pixbuf = nullptr;
  std::string error;
  GdkPixbufError code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
};

void freeContext(LoadContext* c) {
  if (c->pixbuf) g_object_unref(c->pixbuf);
  delete c;
}

bool fail(LoadContext* c, GdkPixbufError code, const std::string& message, GError** error) {
  c->state = LoadContext::State::Failed;
  c->code = code;
  c->error = message;
  setError(error, code, message);
  return false;
}

// The header is in: the module judges it, the host's limits apply, and the
// pixbuf is made and announced.
bool takeHeader(LoadContext* c, GError** error) {
  rasconv::RasInfo info;
  std::string message;
  if (!rasconv::probeRas(c->file.kernelName(), &info, &message))
    return fail(c, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message, error);
  if (!rasconv::checkRasInfo(info, &message)) return fail(c, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message, error);
  uint8_t head[ras::kHeaderSize];
  if (c->file.readHead(head, sizeof head, &message) != sizeof head)
    return fail(c, GDK_PIXBUF_ERROR_FAILED, "cannot read the header back: " + message, error);
  rasconv::RasHeader h;
  rasconv::parseRasHeader(head, &h);
  // A depth without rows keeps the header and map alone; the decode says why
  // it cannot go on.
  c->bound = h.rowBytes < 0 ? uint64_t(h.dataStart()) : h.fileBound();

  int width = info.width, height = info.height;
  if (c->sizeFunc) {
    c->sizeFunc(&width, &height, c->user);
    // A size of 0 asks for the size alone: the load is about to be closed.
    if (width == 0 || height == 0) {
      c->state = LoadContext::State::SizeOnly;
      return true;
    }
  }
  c->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, info.width, info.height);
  if (!c->pixbuf)
    return fail(c, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for an image of " + std::to_string(info.width) + "x" + std::to_string(info.height),
                error);
  // Black until the rows arrive: a viewer may draw the pixbuf at once.
  gdk_pixbuf_fill(c->pixbuf, 0x000000FFu);
  c->state = LoadContext::State::Data;
  if (c->preparedFunc) c->preparedFunc(c->pixbuf, nullptr, c->user);
  return true;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer user, GError** error) {
  startKernel();
  std::unique_ptr<LoadContext> c(new LoadContext());
  c->sizeFunc = sizeFunc;
  c->preparedFunc = preparedFunc;
  c->updatedFunc = updatedFunc;
  c->user = user;
  std::string message;
  if (!c->file.open("kfrasu-pixbuf", &message)) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, message);
    return nullptr;
  }
  return c.release();
}

gboolean loadIncrement(gpointer context, const guchar* buf, guint size, GError** error) {
  LoadContext* c = static_cast<LoadContext*>(context);
  std::string message;
  while (size > 0) {
    switch (c->state) {
      case LoadContext::State::Failed:
        setError(error, c->code, c->error);
        return FALSE;
      case LoadContext::State::SizeOnly: return TRUE;
      case LoadContext::State::Header: {
        const size_t take = MIN(size_t(size), size_t(ras::kHeaderSize - c->file.size()));
        if (!c->file.append(buf, take, &message)) return fail(c, GDK_PIXBUF_ERROR_FAILED, message, error);
        buf += take;
        size -= guint(take);
        if (c->file.size() == ras::kHeaderSize && !takeHeader(c, error)) return FALSE;
        break;
      }
      case LoadContext::State::Data: {
        // Bytes past what the image can need are not kept (the module would
        // not read them).
        const uint64_t room = c->bound - MIN(c->bound, uint64_t(c->file.size()));
        const size_t take = size_t(MIN(uint64_t(size), room));
        if (take > 0 && !c->file.append(buf, take, &message))
          return fail(c, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, message, error);
        return TRUE;
      }
    }
  }
  return TRUE;
}

// Decodes what the load holds into its pixbuf; false with the message.
bool decode(LoadContext* c, GError** error) {
  rasconv::DecodeOptions options;  // 32-bit pad bytes ignored, truncated files refused
  rasconv::DecodeSummary summary;
  PixbufRowsMaker rows(c->pixbuf, c->updatedFunc, c->user);
  std::string message;
  if (!rasconv::decodeRas(c->file, options, rows, &summary, &message))
    return fail(c, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message, error);
  return true;
}

gboolean stopLoadKeeping(LoadContext* c, GdkPixbuf** result, GError** error) {
  bool ok = true;
  switch (c->state) {
    case LoadContext::State::Failed:
      setError(error, c->code, c->error);
      ok = false;
      break;
    case LoadContext::State::SizeOnly: break;
    case LoadContext::State::Header: {
      // Too short for a header: the module says so (a file of 30 or 31
      // bytes holds what it probes, but not the map's length).
      rasconv::RasInfo info;
      std::string message;
      if (rasconv::probeRas(c->file.kernelName(), &info, &message)) message = "the file ends within its header";
      setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message);
      ok = false;
      break;
    }
    case LoadContext::State::Data: ok = decode(c, error); break;
  }
  if (ok && result && c->pixbuf) *result = GDK_PIXBUF(g_object_ref(c->pixbuf));
  freeContext(c);
  return ok;
}

gboolean stopLoad(gpointer context, GError** error) {
  return stopLoadKeeping(static_cast<LoadContext*>(context), nullptr, error);
}

// The whole file through the same path, read as it comes.
GdkPixbuf* loadFile(FILE* f, GError** error) {
  LoadContext* c = static_cast<LoadContext*>(beginLoad(nullptr, nullptr, nullptr, nullptr, error));
  if (!c) return nullptr;
  guchar chunk[65536];
  size_t n;
  // The file is read no further than the image can need.
  while ((c->state == LoadContext::State::Header || uint64_t(c->file.size()) < c->bound) &&
         (n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (!loadIncrement(c, chunk, guint(n), error)) {
      freeContext(c);
      return nullptr;
    }
  }
  if (ferror(f)) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, std::string("cannot read the file: ") + strerror(errno));
    freeContext(c);
    return nullptr;
  }
  GdkPixbuf* pixbuf = nullptr;
  if (!stopLoadKeeping(c, &pixbuf, error)) return nullptr;
  return pixbuf;
}

// =================================================================== saving

// The options gdk_pixbuf_save takes: "compression" = "none" or "rle".
bool readSaveOptions(gchar** keys, gchar** values, bool* rle, GError** error) {
  *rle = false;
  for (size_t i = 0; keys && keys[i]; ++i) {
    const char* value = values ? values[i] : nullptr;
    if (strcmp(keys[i], "compression") != 0) {
      setError(error, GDK_PIXBUF_ERROR_BAD_OPTION,
               std::string("unknown option \"") + keys[i] + "\" (Sun Raster takes compression=none|rle)");
      return false;
    }
    if (value && strcmp(value, "rle") == 0) *rle = true;
    else if (value && strcmp(value, "none") == 0) *rle = false;
    else {
      setError(error, GDK_PIXBUF_ERROR_BAD_OPTION,
               std::string("compression \"") + (value ? value : "") + "\" is not none or rle");
      return false;
    }
  }
  return true;
}

gboolean saveToCallback(GdkPixbufSaveFunc saveFunc, gpointer user, GdkPixbuf* pixbuf, gchar** keys, gchar** values,
                        GError** error) {
  startKernel();
  bool rle;
  if (!readSaveOptions(keys, values, &rle, error)) return FALSE;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4)) {
    setError(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION, "only 8-bit RGB and RGBA images are saved");
    return FALSE;
  }
  // The host library takes rows packed without padding.
  rasconv::Image image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  image.channels = channels;
  const size_t packed = image.stride();
  const size_t rowstride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
  if (!image.storage.resize(MAX(packed * size_t(image.height), size_t(1)))) {
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory to save the image");
    return FALSE;
  }
  const guint8* from = gdk_pixbuf_read_pixels(pixbuf);
  for (int32_t y = 0; y < image.height; ++y)
    memcpy(image.storage.data() + size_t(y) * packed, from + size_t(y) * rowstride, packed);
  image.pixels = image.storage.data();

  rasconv::EncodeOptions options;
  options.depth = channels == 4 ? 32 : 24;
  options.rle = rle;
  rasconv::EncodeSummary summary;
  rasconv::MemoryFile out;
  std::string message;
  if (!out.open("kfrasu-pixbuf-save", &message) || !rasconv::encodeRas(image, options, out.kernelName(), &summary, &message)) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, message);
    return FALSE;
  }
  // The whole file is made before a byte of it is handed on.
  const int64_t size = out.currentSize();
  if (size < 0) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, std::string("cannot measure the saved image: ") + strerror(errno));
    return FALSE;
  }
  gchar chunk[65536];
  for (int64_t at = 0; at < size;) {
    const size_t n = out.readAt(at, reinterpret_cast<uint8_t*>(chunk), size_t(MIN(int64_t(sizeof chunk), size - at)),
                                &message);
    if (n == size_t(-1) || n == 0) {
      setError(error, GDK_PIXBUF_ERROR_FAILED, "cannot read the saved image back: " + message);
      return FALSE;
    }
    // A callback that refuses sets the error itself.
    if (!saveFunc(chunk, n, error, user)) {
      if (error && !*error) setError(error, GDK_PIXBUF_ERROR_FAILED, "the saved bytes were refused");
      return FALSE;
    }
    at += int64_t(n);
  }
  return TRUE;
}

gboolean writeToFile(const gchar* buf, gsize count, GError** error, gpointer data) {
  if (fwrite(buf, 1, count, static_cast<FILE*>(data)) == count) return TRUE;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "cannot write the file: %s", g_strerror(errno));
  return FALSE;
}

gboolean saveFile(FILE* f, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
  return saveToCallback(writeToFile, f, pixbuf, keys, values, error);
}

gboolean saveOptionSupported(const gchar* key) { return strcmp(key, "compression") == 0; }

}  // namespace

// ================================================================ the module

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
  module->load = loadFile;
  module->begin_load = beginLoad;
  module->load_increment = loadIncrement;
  module->stop_load = stopLoad;
  module->save = saveFile;
  module->save_to_callback = saveToCallback;
  module->is_save_option_supported = saveOptionSupported;
}

void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("\x59\xA6\x6A\x95"), nullptr, 100},
      {nullptr, nullptr, 0},
  };
  static const gchar* mimeTypes[] = {"image/x-sun-raster", nullptr};
  static const gchar* extensions[] = {"ras", "sun", "rs", "im1", "im8", "im24", "im32", nullptr};
  info->name = const_cast<gchar*>("ras");
  info->signature = signature;
  info->description = const_cast<gchar*>("Sun Raster image");
  info->mime_types = const_cast<gchar**>(mimeTypes);
  info->extensions = const_cast<gchar**>(extensions);
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("other");
}

}  // extern "C"
