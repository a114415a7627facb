// kfrasu._kfrasu: the module driven from Python through the host library
// (tools/host), with the CPython API. Five calls, each a thin wrapper:
//
//   describe(header, alpha, maxPixels) what a load will make, from the header and map alone
//   decode(source, alpha, partial, rows, width, height, kind)
//                                      the rows into a Pillow image's memory (rows: the
//                                      address of its row table), or, rows None, into bytes
//   encode(kind, width, height, pixels, bits, palette, depth, rle) -> the file's bytes
//   info(source, verbose) -> JSON text    check(source) -> JSON text
//
// A source is a file descriptor of a regular file (read where it lies, through
// /proc/self/fd/N) or a bytes-like object (held in a memory file for the
// call). Each call has its own memory file, so that calls on many threads
// never share a kernel file name. Decoding and encoding run without the GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host.h"
#include "image.h"
#include "inspect.h"
#include "kv_control.h"
#include "memory_file.h"
#include "image_limits.h"
#include "pillow_rows.h"
#include "report.h"

namespace {

using namespace rasconv;

using kfrasu::kindNumber;

// A source argument: an int (a descriptor) or a bytes-like object, held as a
// descriptor for the call.
class SourceArg {
 public:
  ~SourceArg() {
    if (view_.obj) PyBuffer_Release(&view_);
  }
  // With the GIL.
  bool parse(PyObject* arg) {
    if (PyLong_Check(arg)) {
      fd_ = int(PyLong_AsLong(arg));
      if (fd_ < 0 || PyErr_Occurred()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a negative file descriptor");
        return false;
      }
      return true;
    }
    return PyObject_GetBuffer(arg, &view_, PyBUF_SIMPLE) == 0;
  }
  // Without the GIL: the descriptor to read.
  bool open(std::string* error) {
    if (!view_.obj) return true;
    if (!memory_.open("kfrasu", error) || !memory_.append(view_.buf, size_t(view_.len), error)) return false;
    fd_ = memory_.fd();
    return true;
  }
  int fd() const { return fd_; }

 private:
  Py_buffer view_ = {};
  MemoryFile memory_;
  int fd_ = -1;
};

PyObject* raiseOSError(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  return nullptr;
}

// ---------------------------------------------------------------- describe

PyObject* paletteBytes(const RowLayout& l) {
  std::string rgb;
  for (const RGBEntry& e : l.palette) {
    rgb.push_back(char(e.r));
    rgb.push_back(char(e.g));
    rgb.push_back(char(e.b));
  }
  return PyBytes_FromStringAndSize(rgb.data(), Py_ssize_t(rgb.size()));
}

// describe(header, alpha) -> (width, height, depth, format, compression, kind, indexBits, palette or None)
PyObject* describe(PyObject*, PyObject* args) {
  PyObject* sourceArg;
  int alpha;
  unsigned long long maxPixels;
  if (!PyArg_ParseTuple(args, "OpK", &sourceArg, &alpha, &maxPixels)) return nullptr;
  SourceArg source;
  if (!source.parse(sourceArg)) return nullptr;
  std::string error;
  kfrasu::Described d;
  bool described = false;
  Py_BEGIN_ALLOW_THREADS
  if (source.open(&error)) {
    FdSource file(source.fd());
    described = kfrasu::describeFile(file, alpha != 0, uint64_t(maxPixels), &d, &error);
  }
  Py_END_ALLOW_THREADS
  if (!described) return raiseOSError(error);
  const RasInfo& info = d.info;
  if (!d.probed)
    return Py_BuildValue("(iiiisOiO)", info.width, info.height, info.depth, info.format, info.compression.c_str(),
                         Py_None, 0, Py_None);
  const RowLayout& l = d.layout;
  PyObject* palette = nullptr;
  if (l.kind == OutKind::Indexed) {
    palette = paletteBytes(l);
    if (!palette) return nullptr;
  } else {
    Py_INCREF(Py_None);
    palette = Py_None;
  }
  return Py_BuildValue("(iiiisiiN)", info.width, info.height, info.depth, info.format, info.compression.c_str(),
                       kindNumber(l.kind), l.kind == OutKind::Indexed ? l.indexBits : 0, palette);
}

// ---------------------------------------------------------------- decode

// decode(source, alpha, partial, rows, width, height, kind) -> rows delivered, or (rows delivered, bytes)
PyObject* decode(PyObject*, PyObject* args) {
  PyObject* sourceArg;
  int alpha, partial;
  PyObject* rowsArg;
  int width, height, kind;
  if (!PyArg_ParseTuple(args, "OppOiii", &sourceArg, &alpha, &partial, &rowsArg, &width, &height, &kind))
    return nullptr;
  uint8_t** rows = nullptr;
  if (rowsArg != Py_None) {
    rows = static_cast<uint8_t**>(PyLong_AsVoidPtr(rowsArg));
    if (!rows) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a null row table");
      return nullptr;
    }
  }
  SourceArg source;
  if (!source.parse(sourceArg)) return nullptr;
  std::string error, packed;
  DecodeSummary summary;
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  if (source.open(&error)) {
    FdSource file(source.fd());
    ok = kfrasu::decodeFile(file, alpha != 0, partial != 0, rows, width, height, kind, &packed, &summary, &error);
  }
  Py_END_ALLOW_THREADS
  if (!ok) return raiseOSError(error);
  if (rows) return PyLong_FromLong(summary.rowsDelivered);
  return Py_BuildValue("(iy#)", summary.rowsDelivered, packed.data(), Py_ssize_t(packed.size()));
}

// ---------------------------------------------------------------- encode

// encode(channels, width, height, pixels, indexBits, palette, depth, rle, rows, dest) -> bytes or None
// channels 1, 3 or 4 with indexBits 0: pixels are packed 8-bit samples, or,
// rows not None (depths 24 and 32 only), the address of a table of row
// pointers (a Pillow image's: 4 bytes a pixel, channels 4). dest None: the
// file's bytes are returned; else the descriptor of an empty regular file
// that the file is written into.
// indexBits 1, 2, 4 or 8: pixels are rows of indices (each (width * bits + 7)
// / 8 bytes), palette their red-green-blue triplets, channels what the
// samples are (1 gray, 3 color); the indices are written as they are when
// they fit the depth.
PyObject* encode(PyObject*, PyObject* args) {
  int channels, width, height, indexBits, depth, rle;
  Py_buffer pixels;
  PyObject *paletteArg, *rowsArg, *destArg;
  if (!PyArg_ParseTuple(args, "iiiy*iOipOO", &channels, &width, &height, &pixels, &indexBits, &paletteArg, &depth,
                        &rle, &rowsArg, &destArg))
    return nullptr;
  struct Release {
    Py_buffer* b;
    ~Release() { PyBuffer_Release(b); }
  } release{&pixels};
  if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF)
    return raiseOSError("an image of " + std::to_string(width) + "x" + std::to_string(height) +
                        " cannot be written as SUN (1 to 65535 pixels a side)");
  if (channels != 1 && channels != 3 && channels != 4) {
    PyErr_SetString(PyExc_ValueError, "channels must be 1, 3 or 4");
    return nullptr;
  }
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  size_t need;
  if (indexBits) {
    if (indexBits != 1 && indexBits != 2 && indexBits != 4 && indexBits != 8) {
      PyErr_SetString(PyExc_ValueError, "indexBits must be 0, 1, 2, 4 or 8");
      return nullptr;
    }
    Py_buffer pal;
    if (PyObject_GetBuffer(paletteArg, &pal, PyBUF_SIMPLE) != 0) return nullptr;
    const size_t entries = size_t(1) << indexBits;
    const uint8_t* p = static_cast<const uint8_t*>(pal.buf);
    img.palette.assign(entries, RGBEntry{0, 0, 0});
    for (size_t i = 0; i < entries && 3 * i + 2 < size_t(pal.len); ++i)
      img.palette[i] = RGBEntry{p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    PyBuffer_Release(&pal);
    img.indexBits = indexBits;
    img.indexStride = (size_t(width) * size_t(indexBits) + 7) / 8;
    img.indexRows = static_cast<const uint8_t*>(pixels.buf);
    need = img.indexStride * size_t(height);
  } else if (rowsArg != Py_None) {
    img.rowTable = static_cast<const uint8_t* const*>(PyLong_AsVoidPtr(rowsArg));
    if (!img.rowTable || channels != 4 || (depth != 24 && depth != 32)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "rows are for 4-byte pixels written at 24 or 32 bits");
      return nullptr;
    }
    need = 0;
  } else {
    img.pixels = static_cast<const uint8_t*>(pixels.buf);
    need = img.stride() * size_t(height);
  }
  int dest = -1;
  if (destArg != Py_None) {
    dest = int(PyLong_AsLong(destArg));
    if (dest < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a negative file descriptor");
      return nullptr;
    }
  }
  if (size_t(pixels.len) < need) {
    PyErr_SetString(PyExc_ValueError, "the pixels are shorter than the image");
    return nullptr;
  }
  EncodeOptions options;
  options.depth = depth;
  options.rle = rle != 0;
  options.ownPalette = true;  // images of indices at their own depth keep their palette and indices
  EncodeSummary summary;
  std::string error;
  bool ok = false;
  MemoryFile out;
  void* mapped = MAP_FAILED;
  size_t size = 0;
  Py_BEGIN_ALLOW_THREADS
  if (dest >= 0) {
    ok = encodeRas(img, options, fdKernelName(dest), &summary, &error);
  } else if (out.open("kfrasu-out", &error)) {
    ok = encodeRas(img, options, fdKernelName(out.fd()), &summary, &error);
    struct stat st;
    if (ok && fstat(out.fd(), &st) == 0 && st.st_size > 0) {
      size = size_t(st.st_size);
      mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, out.fd(), 0);
    }
    if (ok && mapped == MAP_FAILED) {
      ok = false;
      error = std::string("cannot read the written file back: ") + strerror(errno);
    }
  }
  Py_END_ALLOW_THREADS
  if (!ok) return raiseOSError(error);
  if (dest >= 0) Py_RETURN_NONE;
  PyObject* bytes = PyBytes_FromStringAndSize(static_cast<const char*>(mapped), Py_ssize_t(size));
  munmap(mapped, size);
  return bytes;
}

// ---------------------------------------------------------------- info, check

bool readAll(int fd, std::vector<uint8_t>* out, std::string* error) {
  FdSource file(fd);
  out->resize(size_t(file.size()));
  const size_t got = file.readHead(out->data(), out->size(), error);
  if (got == size_t(-1)) return false;
  out->resize(got);
  return true;
}

// info(source, verbose) -> the JSON members of rasconv info --json for the file, braced
PyObject* info(PyObject*, PyObject* args) {
  PyObject* sourceArg;
  int verbose;
  if (!PyArg_ParseTuple(args, "Op", &sourceArg, &verbose)) return nullptr;
  SourceArg source;
  if (!source.parse(sourceArg)) return nullptr;
  std::string error, json;
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  if (source.open(&error)) {
    FdSource file(source.fd());
    RasInfo ri;
    ok = probeRas(file.kernelName(), &ri, &error);
    if (ok) {
      json = "{" + fltInfoJson(ri);
      if (verbose) {
        std::vector<uint8_t> data;
        ok = readAll(source.fd(), &data, &error);
        if (ok) json += ", " + verboseJson(analyseRas(data.data(), data.size()));
      }
      json += "}";
    }
  }
  Py_END_ALLOW_THREADS
  if (!ok) return raiseOSError(error);
  return PyUnicode_FromStringAndSize(json.data(), Py_ssize_t(json.size()));
}

// check(source) -> (has an error, the problems as rasconv check --json's JSON array)
PyObject* check(PyObject*, PyObject* args) {
  PyObject* sourceArg;
  if (!PyArg_ParseTuple(args, "O", &sourceArg)) return nullptr;
  SourceArg source;
  if (!source.parse(sourceArg)) return nullptr;
  std::string error, json;
  bool ok = false, bad = false;
  Py_BEGIN_ALLOW_THREADS
  std::vector<uint8_t> data;
  if (source.open(&error) && readAll(source.fd(), &data, &error)) {
    const RasAnalysis a = analyseRas(data.data(), data.size());
    bad = a.hasError();
    json = problemsJson(a);
    ok = true;
  }
  Py_END_ALLOW_THREADS
  if (!ok) return raiseOSError(error);
  return Py_BuildValue("(Os#)", bad ? Py_True : Py_False, json.data(), Py_ssize_t(json.size()));
}

PyMethodDef kMethods[] = {
    {"describe", describe, METH_VARARGS,
     "describe(source, alpha, maxPixels): what a load makes, from the header and map (kind None over maxPixels)"},
    {"decode", decode, METH_VARARGS, "decode(source, alpha, partial, rows, width, height, kind)"},
    {"encode", encode, METH_VARARGS, "encode(channels, width, height, pixels, indexBits, palette, depth, rle)"},
    {"info", info, METH_VARARGS, "info(source, verbose): rasconv info --json's entry as JSON text"},
    {"check", check, METH_VARARGS, "check(source): (error found, rasconv check --json's problems as JSON text)"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_kfrasu", "The Sun Raster module through the host library.", -1,
                       kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kfrasu(void) {
  // The kernel as rasconv runs it: plain blocks, no journal. Set once, before
  // any call; nothing here resets it. Pillow's MAX_IMAGE_PIXELS is the
  // pixel limit of this host, applied by the plugin.
  kvcSetChecked(0);
  kvcSetJournal(0);
  setMaxPixels(0);
  PyObject* m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  if (PyModule_AddIntConstant(m, "BILEVEL", kindNumber(OutKind::Bilevel)) < 0 ||
      PyModule_AddIntConstant(m, "GRAY", kindNumber(OutKind::Gray)) < 0 ||
      PyModule_AddIntConstant(m, "INDEXED", kindNumber(OutKind::Indexed)) < 0 ||
      PyModule_AddIntConstant(m, "RGB", kindNumber(OutKind::RGB)) < 0 ||
      PyModule_AddIntConstant(m, "RGBA", kindNumber(OutKind::RGBA)) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
