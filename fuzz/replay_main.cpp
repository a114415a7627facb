// Replays inputs through a fuzz target without libFuzzer: every argument is a
// file or a directory of files (not recursive), each run once through
// LLVMFuzzerTestOneInput. A missing path or a directory that cannot be listed
// is an error; an empty directory is not.
// A target that finds a fault aborts, so the exit status tells.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

int runOne(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!readFile(path, &bytes)) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
  // An exact-size copy, so that a read past the input shows under a sanitizer.
  uint8_t* copy = new uint8_t[bytes.size() ? bytes.size() : 1];
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy, bytes.size());
  delete[] copy;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  size_t runs = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string path = argv[a];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      fprintf(stderr, "no such file or directory: %s\n", path.c_str());
      ++failures;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += runOne(path);
      ++runs;
      continue;
    }
    // A directory that cannot be listed would replay nothing and pass.
    DIR* d = opendir(path.c_str());
    if (!d) {
      fprintf(stderr, "cannot list %s\n", path.c_str());
      ++failures;
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == ".gitkeep" || name == "README.md") continue;
      names.push_back(path + "/" + name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      struct stat fs;
      if (stat(n.c_str(), &fs) == 0 && S_ISREG(fs.st_mode)) {
        failures += runOne(n);
        ++runs;
      }
    }
  }
  fprintf(stderr, "%zu inputs replayed, %d unreadable\n", runs, failures);
  return failures == 0 ? 0 : 1;
}
