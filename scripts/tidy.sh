#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the given sources, or else over the sources
# changed against origin/main (HEAD~1 when there is no origin/main), with the compile
# commands of a build folder (DRAVO_BUILD_DIR, default build/default; configured first
# when it has none). A changed header is checked through the source of the same name.
# Exits non-zero when clang-tidy reports anything. Too slow for CI on two cores.
# Usage: scripts/tidy.sh [file...]
set -euo pipefail
cd "$(dirname "$0")/.."

build="${DRAVO_BUILD_DIR:-build/default}"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  base=HEAD~1
  if git rev-parse --verify -q origin/main >/dev/null; then
    base=$(git merge-base origin/main HEAD)
  fi
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- '*.h' '*.cpp')
fi

# Only sources with a compile command can be checked; a header maps to its source.
sources=()
for f in "${files[@]}"; do
  case "$f" in
    *.h) f="${f%.h}.cpp" ;;
  esac
  [ -f "$f" ] || continue
  if grep -q "\"file\": \"$(pwd)/$f\"" "$build/compile_commands.json"; then
    sources+=("$f")
  fi
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "tidy: no changed source with a compile command in $build"
  exit 0
fi
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
echo "tidy: ${#sources[@]} file(s)"
clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${sources[@]}"
