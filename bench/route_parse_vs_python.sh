#!/usr/bin/env bash
# The project's route extraction against the same extraction in Python and against a plain C++
# scanner (the bench's reference), on the same generated files. The inputs are made first in a
# process of their own; then every measurement is a fresh process timing one extraction, RUNS
# rounds per file with the order of the three sides rotated each round, nothing pinned to a CPU.
# Prints min / median / max seconds per side, the ratios of the medians, and whether every side
# found the same entries (count and digest). The project's whole parse of the other table shapes
# follows for the record.
# Usage: bench/route_parse_vs_python.sh [BUILD_DIR] [RUNS]   (default: build-bench-route 7)
# BUILD_DIR is configured (Release) only when it has not been configured yet: a tree another
# benchmark uses is built in as it is, and must already be a Release tree with the benchmarks on.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-bench-route}"
runs="${2:-7}"
if ! [ "$runs" -ge 5 ] 2> /dev/null; then
  echo "RUNS must be a number of at least 5" >&2
  exit 2
fi

if [ -f "$build_dir/CMakeCache.txt" ]; then
  if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build_dir/CMakeCache.txt" ||
     ! grep -qx 'VARROWMEDE_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    echo "$build_dir is not a Release tree with VARROWMEDE_BUILD_BENCH=ON; left as it is" >&2
    exit 2
  fi
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARROWMEDE_BUILD_BENCH=ON \
    -DVARROWMEDE_BUILD_TESTS=OFF -DVARROWMEDE_BUILD_APP=OFF > /dev/null
fi
cmake --build "$build_dir" --target bench_route_parse > /dev/null
bench="$build_dir/bench/bench_route_parse"

data_dir="$(mktemp -d)"
trap 'rm -rf "$data_dir"' EXIT
"$bench" generate "$data_dir"
results="$data_dir/results.txt"
: > "$results"

run_side() {
  case "$1" in
    project) "$bench" run extractCidrs "$2" ;;
    python) python3 bench/route_parse_python.py "$2" ;;
    plain) "$bench" run plainScan "$2" ;;
  esac
}

sides=(project python plain)
for file in plain_1mb.txt plain_20mb.txt; do
  for ((round = 0; round < runs; round++)); do
    for ((k = 0; k < ${#sides[@]}; k++)); do
      run_side "${sides[(round + k) % ${#sides[@]}]}" "$data_dir/$file" >> "$results"
    done
  done
done
for file in plain_1mb.txt list_1mb.json envelope_1mb.json plain_20mb.txt list_20mb.json \
            envelope_20mb.json; do
  for ((round = 0; round < runs; round++)); do
    "$bench" run parseRouteList "$data_dir/$file" >> "$results"
  done
done

python3 - "$results" "$data_dir" <<'PY'
import os
import statistics
import sys

results, data_dir = sys.argv[1], sys.argv[2]
runs = {}
for line in open(results):
    tag, operation, name, seconds, entries, digest = line.split()
    if tag == "RESULT":
        runs.setdefault((operation, name), []).append((float(seconds), int(entries), digest))

labels = {"extractCidrs": "project", "python": "Python", "plainScan": "plain C++",
          "parseRouteList": "project parseRouteList"}


def summary(operation, name):
    taken = runs[(operation, name)]
    times = sorted(t for t, _, _ in taken)
    found = {(n, d) for _, n, d in taken}
    return times[0], statistics.median(times), times[-1], found


def row(operation, name):
    low, mid, high, found = summary(operation, name)
    megabytes = os.path.getsize(os.path.join(data_dir, name)) / 1e6
    entries = ", ".join(str(n) for n, _ in sorted(found))
    print(f"  {labels[operation]:<24} {low:9.4f} {mid:9.4f} {high:9.4f} s"
          f"  {megabytes / mid:8.1f} MB/s  n={len(runs[(operation, name)])}  entries {entries}")


print(f"{'':26} {'min':>9} {'median':>9} {'max':>9}")
for name in ("plain_1mb.txt", "plain_20mb.txt"):
    print(name)
    for operation in ("extractCidrs", "python", "plainScan"):
        row(operation, name)
print()
for name in ("plain_1mb.txt", "plain_20mb.txt"):
    project, python, plain = (summary(op, name) for op in ("extractCidrs", "python", "plainScan"))
    found = project[3] | python[3] | plain[3]
    same = (f"same entries: {next(iter(found))[0]}, digest {next(iter(found))[1]}"
            if len(found) == 1 else f"ENTRIES DIFFER: {sorted(found)}")
    print(f"{name}: project vs Python {python[1] / project[1]:.1f}x faster;"
          f" project vs plain C++ scanner {project[1] / plain[1]:.2f}x the time"
          f" (medians; {same})")
print()
print("For the record, the project's whole parse:")
for name in ("plain_1mb.txt", "list_1mb.json", "envelope_1mb.json", "plain_20mb.txt",
             "list_20mb.json", "envelope_20mb.json"):
    print(name)
    row("parseRouteList", name)
PY
