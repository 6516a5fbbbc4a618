#!/usr/bin/env bash
# Start-up of our window against an empty Qt Quick Controls Material window, measured in the same
# run: time from process start to the first frame and peak memory (each process reports both at
# its first frame); for ours also the first screen after the loading screen (the tutorial on an
# empty profile). Then the idle cost with a connected tunnel.
# Usage: bench/startup_vs_empty.sh [BUILD_DIR] [RUNS]   (needs a build with -DVARROWMEDE_BUILD_BENCH=ON)
set -euo pipefail
build="${1:-build-bench}"
runs="${2:-5}"
export QT_LOGGING_RULES="varrowmede.*=false"
XDG_RUNTIME_DIR="$(mktemp -d)"
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
xvfb-run -a -s "-screen 0 1024x900x24" bash -c '
  build="$1"; runs="$2"
  for i in $(seq 1 "$runs"); do
    "$build/bench/bench_empty_window" | sed "s/^/empty /"
    profile="$(mktemp -d)"
    VARROWMEDE_CONFIG_DIR="$profile" "$build/bench/bench_startup_window" ours | sed "s/^/ours /"
    rm -rf "$profile"
  done | awk "
    { k = \$1 \" \" \$2; t[k] += \$3; m[k] += \$4; n[k]++ }
    function line(label, k) { printf \"%-34s %6.0f ms  %6.1f MiB\n\", label, t[k]/n[k], m[k]/n[k]/1024 }
    END {
      line(\"empty Material window, first frame:\", \"empty first-frame\");
      line(\"our window, first frame:\", \"ours first-frame\");
      line(\"our window, first screen:\", \"ours first-screen\");
      e = \"empty first-frame\"
      printf \"ratio at the first frame:  time %.2f, memory %.2f\n\", (t[\"ours first-frame\"]/n[\"ours first-frame\"])/(t[e]/n[e]), (m[\"ours first-frame\"]/n[\"ours first-frame\"])/(m[e]/n[e]);
      printf \"ratio at the first screen: time %.2f, memory %.2f\n\", (t[\"ours first-screen\"]/n[\"ours first-screen\"])/(t[e]/n[e]), (m[\"ours first-screen\"]/n[\"ours first-screen\"])/(m[e]/n[e]) }"
  "$build/bench/bench_startup_window" idle 10
' _ "$build" "$runs"
