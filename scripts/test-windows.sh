#!/usr/bin/env bash
# Runs the unit tests of a Windows build (scripts/build-windows.sh builds them) under Wine,
# headless, in a Wine prefix of its own under the build folder. Fails when a test fails or
# when Wine reports an unhandled exception, even in a test that otherwise passed.
# 32-bit Wine needs a kernel that runs 32-bit programs; where it does not (ia32 emulation
# off), test the x86_64 build instead.
# Usage: scripts/test-windows.sh [--arch i686|x86_64] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
arch=i686
if [ "${1:-}" = "--arch" ]; then
  arch=$2
  shift 2
fi
# Debian's loaders and servers for each width (the wine and wineserver wrappers on PATH
# prefer the 32-bit ones whenever they are installed).
case "$arch" in
  i686) packages=(wine wine32:i386) wine=/usr/lib/wine/wine wineserver=/usr/lib/wine/wineserver32 ;;
  x86_64) packages=(wine wine64) wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64 ;;
  *) echo "unknown architecture: $arch (i686 or x86_64)" >&2; exit 2 ;;
esac
build=build/windows-$arch

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$arch" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! "$wineserver" --version >/dev/null 2>&1; then
  echo "$wineserver does not run here (a 32-bit program on a kernel without 32-bit support?);" \
    "scripts/build-windows.sh --arch x86_64 and scripts/test-windows.sh --arch x86_64 test the same sources" >&2
  exit 1
fi

export WINEPREFIX=$PWD/$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installs in a fresh prefix
unset DISPLAY

# One persistent Wine server and a warm prefix, so each test does not pay Wine's start-up.
# A server already running for the prefix (status 2) is used and left running.
server_rc=0
"$wineserver" -p || server_rc=$?
if [ "$server_rc" -eq 0 ]; then
  trap '"$wineserver" -k || true' EXIT
elif [ "$server_rc" -ne 2 ]; then
  exit "$server_rc"
fi
"$wine" cmd /c exit 0

log=$build/Testing/wine-ctest.log
mkdir -p "$(dirname "$log")"
status=0
ctest --test-dir "$build" -L unit --output-on-failure "$@" 2>&1 | tee "$log" || status=$?
if grep -q "Unhandled" "$log"; then
  echo "Wine reported an unhandled exception (see $log)" >&2
  status=1
fi
exit "$status"
