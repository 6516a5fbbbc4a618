#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time on a scratch copy of its seed corpus in fuzz/corpus/.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target ...]
# FUZZ_UNIT_TIMEOUT (seconds, default 10) is the longest one input may take; raise it for long
# runs on a machine that is busy with other work.
# Fails on the first crash, sanitizer report, leak or broken property; the input is kept in
# build-fuzz/artifacts/ (add it to the target's corpus once the fault is fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so that every clone shares the compiler cache; the debug
# information names them relative too (-ffile-prefix-map), so the working directory need not be
# part of the cache's key.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/setup.sh clang-14 libclang-rt-14-dev

SECONDS_EACH="${1:-20}"
shift || true
if [ $# -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for dir in fuzz/corpus/*/; do TARGETS+=("$(basename "$dir")"); done
fi

CLANG=clang-14
CLANGXX=clang++-14
command -v "$CLANGXX" >/dev/null || { CLANG=clang; CLANGXX=clang++; }
if [ ! -f build-fuzz/build.ninja ]; then
  CC="$CLANG" CXX="$CLANGXX" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARROWMEDE_FUZZ=ON -DVARROWMEDE_BUILD_APP=OFF -DVARROWMEDE_BUILD_TESTS=OFF \
    -DVARROWMEDE_BUILD_DEMO=OFF -DVARROWMEDE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-fuzz --parallel "$(nproc)" --target "${TARGETS[@]}"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/artifacts
failed=()
for target in "${TARGETS[@]}"; do
  cp -r "fuzz/corpus/$target" "$work/$target"
  log="$work/$target.log"
  if build-fuzz/fuzz/"$target" -max_total_time="$SECONDS_EACH" -timeout="${FUZZ_UNIT_TIMEOUT:-10}" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$PWD/build-fuzz/artifacts/$target-" \
      "$work/$target" >"$log" 2>&1; then
    # The last status line: executions, coverage (cov, ft), corpus size, executions per second.
    summary="$(grep -E '^#[0-9]+' "$log" | tail -1 || true)"
    echo "$target: ok  $summary"
  else
    echo "$target: FAILED"
    tail -60 "$log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets with findings: ${failed[*]} (inputs in build-fuzz/artifacts/)"
  exit 1
fi
