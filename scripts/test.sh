#!/usr/bin/env bash
# The test command: installs dependencies, checks the include direction and the format,
# builds, runs every test, then builds the unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/check-includes.sh
# Every source in the repository's format (.clang-format); prints each deviation.
find src host tests bench fuzz valcore include -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
  xargs -0 -r clang-format --dry-run -Werror
export DRAVO_WERROR=1
jobs=$(nproc)
scripts/build.sh default
ctest --test-dir build/default --output-on-failure -j "$jobs"
scripts/build.sh asan unit_tests
ctest --test-dir build/asan --output-on-failure -L unit -j "$jobs"
