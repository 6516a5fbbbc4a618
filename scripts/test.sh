#!/usr/bin/env bash
# Checks the C++ style, builds everything, runs clang-tidy and every test offscreen, then the
# sanitizer run and a short fuzzing run. At the end (also after a failure) it prints how long each
# stage took, so that a slow one shows.
set -euo pipefail
cd "$(dirname "$0")/.."

durations=()
minutes() { printf '%3dm%02ds' $(($1 / 60)) $(($1 % 60)); }
report() {
  [ ${#durations[@]} -gt 0 ] || return 0
  echo
  echo "Stage durations:"
  printf '  %s\n' "${durations[@]}"
  printf '  %-12s %s\n' total "$(minutes "$SECONDS")"
}
trap report EXIT

# Runs one stage and notes its duration; a failing stage ends the run with its status.
stage() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  local took=$((SECONDS - start))
  local line
  line=$(printf '%-12s %s' "$name" "$(minutes $took)")
  if [ $status != 0 ]; then
    durations+=("$line  FAILED")
    exit $status
  fi
  durations+=("$line")
}

stage format bash scripts/format_check.sh
stage build bash scripts/build.sh
stage qml-lint bash scripts/qml_lint.sh
# clang-tidy over our sources with the build's compile commands; any finding fails.
stage clang-tidy bash scripts/tidy.sh
export QT_QPA_PLATFORM=offscreen
stage ctest ctest --test-dir build --output-on-failure --parallel "$(nproc)"
# The core and its tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
stage sanitizer bash scripts/sanitize.sh
# Every parser of outside input under libFuzzer, a few seconds each (longer runs: scripts/fuzz.sh 600).
stage fuzz bash scripts/fuzz.sh 5
