#!/usr/bin/env bash
# CI stage: the module and the stand-in kernel built natively for 32-bit x86
# (-m32 -msse2, gcc, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/m32, then the unit tests, the kernel tests, the fault sweep and the
# fuzz replays run there: the DLL's 32-bit size_t and its arithmetic under the
# sanitizers (no sanitizer runs inside the mingw DLL itself). GoogleTest is
# built for -m32 from /usr/src/googletest first (Debian ships it 64-bit only).
#   BUILD_DIR      build directory (default build/m32)
#   JOBS           parallel jobs (default 2)
#   STAGE_TIMEOUT  seconds for the whole ctest run (default 1200)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/m32}
JOBS=${JOBS:-2}
GTEST_SOURCE=${GTEST_SOURCE:-/usr/src/googletest}

[ -f "$GTEST_SOURCE/CMakeLists.txt" ] || { echo "stage-m32: $GTEST_SOURCE is missing (googletest)" >&2; exit 1; }
mkdir -p "$BUILD"
echo 'int main() { return 0; }' >"$BUILD/probe.cpp"
if ! g++ -m32 -msse2 -fsanitize=address,undefined "$BUILD/probe.cpp" -o "$BUILD/probe" 2>/dev/null; then
  echo "stage-m32: g++ -m32 with ASan and UBSan does not link (needs g++-multilib, lib32asan8, lib32ubsan1)" >&2
  exit 1
fi
rm -f "$BUILD/probe.cpp" "$BUILD/probe"

flags="-m32"
if [ ! -f "$BUILD/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S "$GTEST_SOURCE" -B "$BUILD/gtest-build" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$BUILD/gtest" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$BUILD/gtest-build" -j"$JOBS" --target install >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD/tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DRAS_SANITIZE=ON -DRAS_BUILD_TOOLS=OFF \
  -DGTest_DIR="$BUILD/gtest/lib/cmake/GTest"
cmake --build "$BUILD/tree" -j"$JOBS"

# The module's code must be that of the DLL: 32-bit, SSE2.
grep -q -- '-msse2' "$BUILD/tree/CMakeFiles/ras.dir/flags.make" || { echo "stage-m32: ras is not built with -msse2" >&2; exit 1; }

# Any report stops the program with a failing status. A block the 32-bit
# address space cannot hold is a null from the kernel, as on a 32-bit host.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cd "$BUILD/tree"
timeout "${STAGE_TIMEOUT:-1200}" ctest --output-on-failure -j"$JOBS" -LE win32
