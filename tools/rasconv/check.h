// rasconv check: the problems of Sun Raster files (report.h words them).
#ifndef RASCONV_CHECK_H
#define RASCONV_CHECK_H

namespace rasconv {

// rasconv check FILE...: one line per problem; exit 0 when no file has an
// error, 1 when one has, 2 for bad usage or a file that cannot be read.
int cmdCheck(int argc, char** argv);

}  // namespace rasconv

#endif  // RASCONV_CHECK_H
