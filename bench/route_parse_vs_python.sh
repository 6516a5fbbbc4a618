#!/usr/bin/env bash
# Builds the benchmark (Release), times the C++ route parsers and the same extraction in Python on
# the same generated files, and prints the C++/Python throughput ratio for plain text.
# Usage: bench/route_parse_vs_python.sh [BUILD_DIR]   (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-bench}"
data_dir="$(mktemp -d)"
trap 'rm -rf "$data_dir"' EXIT

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARROWMEDE_BUILD_BENCH=ON \
  -DVARROWMEDE_BUILD_TESTS=OFF -DVARROWMEDE_BUILD_APP=OFF > /dev/null
cmake --build "$build_dir" --target bench_route_parse > /dev/null

cpp_out="$(taskset -c 0 "$build_dir/bench/bench_route_parse" "$data_dir" 2>/dev/null ||
           "$build_dir/bench/bench_route_parse" "$data_dir")"
echo "$cpp_out"
py_out="$(python3 bench/route_parse_python.py "$data_dir"/plain_1mb.txt "$data_dir"/plain_20mb.txt)"
echo "$py_out"

echo
for file in plain_1mb.txt plain_20mb.txt; do
  cpp=$(awk -v f="$file" '$2 == "extractCidrs" && $3 == f {print $4}' <<< "$cpp_out")
  cpp_n=$(awk -v f="$file" '$2 == "extractCidrs" && $3 == f {print $5}' <<< "$cpp_out")
  py=$(awk -v f="$file" '$2 == "python" && $3 == f {print $4}' <<< "$py_out")
  py_n=$(awk -v f="$file" '$2 == "python" && $3 == f {print $5}' <<< "$py_out")
  same="same entries"
  [ "$cpp_n" = "$py_n" ] || same="ENTRY COUNTS DIFFER ($cpp_n vs $py_n)"
  awk -v f="$file" -v c="$cpp" -v p="$py" -v s="$same" \
    'BEGIN {printf "%s: C++ %.1f MB/s, Python %.1f MB/s, ratio %.1fx (%s)\n", f, c, p, c / p, s}'
done
