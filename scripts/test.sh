#!/usr/bin/env bash
# Checks the C++ style, builds everything, runs clang-tidy and every test offscreen, then the
# sanitizer run and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/format_check.sh
bash scripts/build.sh
bash scripts/qml_lint.sh
# clang-tidy over our sources with the build's compile commands; any finding fails.
bash scripts/tidy.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
# The core and its tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
# Every parser of outside input under libFuzzer, a few seconds each (longer runs: scripts/fuzz.sh 600).
bash scripts/fuzz.sh 5
