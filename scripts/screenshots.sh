#!/usr/bin/env bash
# Writes a PNG of every page of the configuration dialog (and of the SSL Settings dialog and
# the template editor) into a folder, by opening the dialog through drvDriverDialog under a
# virtual X server (Xvfb), as a desktop host would show it.
# Usage: scripts/screenshots.sh [folder]          (default: docs/screenshots)
# DRAVO_BUILD_DIR names an existing build folder to use instead of the default preset's.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/screenshots}"
scripts/setup-deps.sh
if [ -n "${DRAVO_BUILD_DIR:-}" ]; then
  build="$DRAVO_BUILD_DIR"
  cmake --build "$build" --target dialog_tests
else
  build=build/default
  scripts/build.sh default dialog_tests
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
DRAVO_SCREENSHOT_DIR="$out" DRAVO_BIN_DIR="$(cd "$build/bin" && pwd)" QT_QPA_PLATFORM=xcb \
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  "$build/bin/dialog_tests" --gtest_filter='ScreenshotTest.*'
ls -1 "$out"/*.png
