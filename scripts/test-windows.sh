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
build=build/windows-$arch
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
start_wine "$arch" "$PWD/$build/wineprefix"
trap stop_wine EXIT

log=$build/Testing/wine-ctest.log
mkdir -p "$(dirname "$log")"
status=0
ctest --test-dir "$build" -L unit --output-on-failure "$@" 2>&1 | tee "$log" || status=$?
if grep -q "Unhandled" "$log"; then
  echo "Wine reported an unhandled exception (see $log)" >&2
  status=1
fi
exit "$status"
