#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, skipping what is there.
# Run as root (or with sudo available).
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake g++ pkg-config patch
  libgtest-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev valgrind
  g++-multilib lib32asan8 lib32ubsan1
  g++-mingw-w64-i686
  wine wine32:i386
  netpbm imagemagick graphicsmagick ffmpeg python3-pil
  libpng-dev libspng-dev libimagequant-dev zlib1g-dev libjpeg62-turbo-dev libtiff-dev
  util-linux help2man man-db bash-completion
  python3-numpy python3-opencv
  libdeflate-dev pigz pngcheck
  python3-dev python3-pytest
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin gir1.2-gdkpixbuf-2.0 python3-gi
  eog xvfb xauth x11-utils dbus dbus-daemon
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
    echo "install-deps: run as root (or install sudo)" >&2
    exit 1
  fi
fi

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" = "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"

for p in "${missing[@]}"; do
  installed "$p" || { echo "install-deps: $p did not install" >&2; exit 1; }
done
echo "install-deps: done"
