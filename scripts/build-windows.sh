#!/usr/bin/env bash
# Cross-builds MQTT.dll, valcore.dll, mqtt-host.exe and the unit tests for Windows with
# mingw-w64 (static runtime) into build/windows-<arch>; scripts/test-windows.sh runs the
# tests under Wine. The product is 32-bit (i686, the default); x86_64 builds the same sources
# for 64-bit Wine, which runs the tests where the kernel runs no 32-bit programs.
# Installs the cross compiler when missing, and builds OpenSSL and pugixml for Windows from
# Debian's source packages once: they are kept under build/windows-<arch>/deps and reused.
# Usage: scripts/build-windows.sh [--arch i686|x86_64] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
arch=i686
if [ "${1:-}" = "--arch" ]; then
  arch=$2
  shift 2
fi
case "$arch" in
  i686) openssl_target=mingw packages=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686) ;;
  x86_64) openssl_target=mingw64 packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64) ;;
  *) echo "unknown architecture: $arch (i686 or x86_64)" >&2; exit 2 ;;
esac
root=$PWD
preset=windows-$arch
deps=$root/build/$preset/deps
prefix=$deps/prefix
sources=$root/build/windows-sources
toolchain=$root/cmake/toolchains/mingw-$arch.cmake
triple=$arch-w64-mingw32
jobs=2

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in "${packages[@]}" cmake ninja-build googletest make perl; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# apt-get source needs a deb-src entry: one is added for the download and removed again, so
# the machine's package sources stay as they were.
debsrc=/etc/apt/sources.list.d/dravo-windows-deb-src.list
remove_debsrc() { $SUDO rm -f "$debsrc"; }
# The machine's first Debian archive as a one-line deb-src entry, from either source format.
debsrc_entry() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p' | head -n1)
  [ -n "$uri" ] || uri=$(sed -n 's|^deb  *\(\[[^]]*\] *\)\?\(http[^ ]*/debian\)/* .*|\2|p' \
    /etc/apt/sources.list 2>/dev/null | head -n1)
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${uri:-http://deb.debian.org/debian} bookworm main"
}
# Prints the upstream tarball of a Debian source package, downloading it once.
fetch_source() {
  local package=$1
  mkdir -p "$sources"
  if ! compgen -G "$sources/${package}_*.orig.tar.*" >/dev/null; then
    trap remove_debsrc EXIT
    debsrc_entry | $SUDO tee "$debsrc" >/dev/null
    $SUDO apt-get update -qq >&2
    # The download folder is the caller's, which apt's unprivileged user may not enter.
    (cd "$sources" && apt-get source --download-only -qq -o APT::Sandbox::User=root \
      "$package/bookworm" >&2)
    remove_debsrc
    trap - EXIT
  fi
  compgen -G "$sources/${package}_*.orig.tar.*" | grep -v '\.asc$' | head -n1
}
# Unpacks a tarball into deps/src/<its top folder> once and prints that folder.
unpack() {
  local tarball=$1 top
  top=$(tar -tf "$tarball" | head -n1 | cut -d/ -f1)
  mkdir -p "$deps/src"
  [ -d "$deps/src/$top" ] || tar -xf "$tarball" -C "$deps/src"
  echo "$deps/src/$top"
}

# OpenSSL: static libraries only; the DLL links them in, so it needs no OpenSSL DLLs.
openssl_tarball=$(fetch_source openssl)
openssl_stamp="$prefix/.$(basename "$openssl_tarball").installed"
if [ ! -f "$openssl_stamp" ]; then
  src=$(unpack "$openssl_tarball")
  echo "Building OpenSSL for $triple ($(basename "$src"))"
  # OpenSSL's own warnings go to the log, which is shown only when the build fails.
  log=$deps/openssl-build.log
  if ! (
    cd "$src"
    ./Configure "$openssl_target" no-shared no-tests --cross-compile-prefix="$triple-" \
      CC=gcc-posix CXX=g++-posix --prefix="$prefix" --libdir=lib
    make -s -j"$jobs" build_libs
    make -s install_dev
  ) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    exit 1
  fi
  touch "$openssl_stamp"
fi

# pugixml: a static library through its own CMake build, with the same toolchain.
pugixml_tarball=$(fetch_source pugixml)
pugixml_stamp="$prefix/.$(basename "$pugixml_tarball").installed"
if [ ! -f "$pugixml_stamp" ]; then
  src=$(unpack "$pugixml_tarball")
  echo "Building pugixml for $triple ($(basename "$src"))"
  cmake -S "$src" -B "$deps/pugixml-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$deps/pugixml-build" -j "$jobs" >/dev/null
  cmake --install "$deps/pugixml-build" >/dev/null
  touch "$pugixml_stamp"
fi

targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --preset "$preset" -DDRAVO_WERROR=ON >/dev/null
cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
