// rasconv check (see check.h).
#include "check.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "image.h"
#include "input.h"
#include "report.h"

namespace rasconv {

namespace {

// Turns a list of Raster files into a report and one exit status. Options and names are sorted out
// first, so a bad option ends the run before a file is opened. Each file is then read whole and
// analysed on its own, and a failure is recorded without stopping the loop. Two sticky flags carry
// the outcome to the final status.
const char* const kCheckHelp =
    "usage: rasconv check [--json] [-q] FILE...\n"
    "\n"
    "Checks Sun Raster files and prints one line per problem, FILE: error: ...\n"
    "or FILE: note: ... Errors are what makes readers lose data, misread the\n"
    "file or refuse it: data or map cut short, run-length codes cut off,\n"
    "ras_length that disagrees with the data, map lengths that are not a\n"
    "multiple of 3 or longer than 768 bytes, a map on a 24- or 32-bit file, map\n"
    "bytes of another map type, unpadded rows, header fields above 65535, types\n"
    "and depths that are not decoded, pixels whose index is past the color map\n"
    "(the first one's row and index given). Notes harm no reader: data past\n"
    "the last row, ras_length 0 in an old-type file, types some readers do not\n"
    "take.\n"
    "'-' reads standard input.\n"
    "\n"
    "  --json       one JSON array: file, status (ok, problems, unreadable), problems\n"
    "  -q, --quiet  print nothing; the exit status says it all\n"
    "\n"
    "Exit status: 0 no file has an error, 1 a file has an error, 2 bad usage or\n"
    "a file that cannot be read.\n";

}  // namespace

int cmdCheck(int argc, char** argv) {
  bool json = false, quiet = false;
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kCheckHelp, stdout);
      return 0;
    }
    if (a == "--json") json = true;
    else if (a == "-q" || a == "--quiet") quiet = true;
    else if (a == "--") {
      // The inner loop uses up i, so everything after -- is a file name, even one like -q, and the
      // outer loop ends too.
      for (++i; i < argc; ++i) files.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "rasconv check: unknown option %s (see rasconv check --help)\n", a.c_str());
      return 2;
    } else {
      // A lone - lands here because the option test asks for more than one character.
      files.push_back(a);
    }
  }
  if (files.empty()) {
    fputs("rasconv check: no files (see rasconv check --help)\n", stderr);
    return 2;
  }
  bool anyError = false, unreadable = false;
  std::string jsonOut = "[\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    Buffer data;
    std::string error;
    // The entry is built in every mode, but printed only with --json and without -q.
    std::string entry = "  {\"file\": " + jsonString(f);
    Input input;
    // A stream is held in a memory file first, no further than its header says the image needs.
    if (!input.open(f, &error) || !prepareRasInput(input, false, &error) || !input.readFile(&data, &error)) {
      // The steps short-circuit, so error holds the message of the first one that failed.
      unreadable = true;
      if (!json && !quiet) fprintf(stderr, "rasconv: %s: %s\n", f.c_str(), error.c_str());
      entry += ", \"status\": \"unreadable\", \"error\": " + jsonString(error) + "}";
    } else {
      const RasAnalysis a = analyseRas(data.data(), data.size());
      // Status follows hasError, not whether the problem list is empty.
      const bool bad = a.hasError();
      anyError = anyError || bad;
      if (!json && !quiet)
        for (const RasProblem& p : a.problems)
          printf("%s: %s: %s\n", f.c_str(), p.severity == Severity::Error ? "error" : "note", p.text.c_str());
      entry += std::string(", \"status\": \"") + (bad ? "problems" : "ok") + "\", \"problems\": " + problemsJson(a) + "}";
    }
    // With two files, the first entry ends in a comma and the second does not.
    jsonOut += entry + (i + 1 < files.size() ? ",\n" : "\n");
  }
  if (json && !quiet) fputs((jsonOut + "]\n").c_str(), stdout);
  // Output is buffered, so a full disk may show only at the flush; ferror catches writes that
  // failed earlier.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "rasconv check: standard output: %s\n", strerror(errno));
    return 2;
  }
  // An unreadable file outranks errors found in others: one of each gives 2.
  return unreadable ? 2 : anyError ? 1 : 0;
}

}  // namespace rasconv
