#!/usr/bin/env bash
# Start-up time to the first frame and peak memory of our window against an empty Material window,
# measured in the same run, then the idle cost with a connected tunnel.
# Usage: bench/startup_vs_empty.sh [BUILD_DIR] [RUNS]   (needs a build with -DVARROWMEDE_BUILD_BENCH=ON)
set -euo pipefail
build="${1:-build-bench}"
runs="${2:-5}"
exe="$build/bench/bench_startup_window"
measure() {  # prints "seconds kilobytes" for one run
  /usr/bin/time -f "%e %M" "$exe" "$1" 2>&1 >/dev/null | tail -n 1
}
export QT_LOGGING_RULES="varrowmede.*=false"
xvfb-run -a -s "-screen 0 1024x900x24" bash -c '
  exe="$1"; runs="$2"
  for mode in empty ours; do
    for i in $(seq 1 "$runs"); do /usr/bin/time -f "$mode %e %M" "$exe" "$mode" 2>&1 >/dev/null | tail -n 1; done
  done | awk "{t[\$1]+=\$2; m[\$1]+=\$3; n[\$1]++} END {
    printf \"empty window: %.3f s, %.1f MiB\n\", t[\"empty\"]/n[\"empty\"], m[\"empty\"]/n[\"empty\"]/1024;
    printf \"our window:   %.3f s, %.1f MiB\n\", t[\"ours\"]/n[\"ours\"], m[\"ours\"]/n[\"ours\"]/1024;
    printf \"ratio: time %.2f, memory %.2f\n\", t[\"ours\"]/t[\"empty\"], m[\"ours\"]/m[\"empty\"] }"
  "$exe" idle 10
' _ "$exe" "$runs"
