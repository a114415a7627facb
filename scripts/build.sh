#!/usr/bin/env bash
# Configures and builds both builds: build/win32 (mingw, Kfrasu.dll + stand-in
# Kvkrnu.dll + wine host) and build/native (tests, tools; wine tests wired to build/win32).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${RAS_JOBS:-2}

cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build build/win32 -j"$jobs"

cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAS_WIN32_BUILD_DIR="$root/build/win32"
cmake --build build/native -j"$jobs"
