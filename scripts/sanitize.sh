#!/usr/bin/env bash
# AddressSanitizer and UndefinedBehaviorSanitizer build of the core and its tests in build-asan,
# then the core tests under both, offscreen. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so that every clone shares the compiler cache; the debug
# information names them relative too (-ffile-prefix-map), so the working directory need not be
# part of the cache's key.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/setup.sh

SANITIZE_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVARROWMEDE_BUILD_APP=OFF -DVARROWMEDE_BUILD_DEMO=OFF -DVARROWMEDE_BUILD_TESTS=ON \
  -DVARROWMEDE_BUILD_BENCH=OFF -DVARROWMEDE_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="$SANITIZE_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-asan --parallel "$(nproc)"

# Leaks are reported only when every frame of the allocation is outside our code (see lsan.supp).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen
# The end-to-end suite needs the demo service and runs in the main build only.
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" -LE 'e2e|package'
