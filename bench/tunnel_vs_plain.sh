#!/usr/bin/env bash
# A real WireGuard tunnel through the engine service against the plain path, measured in one run
# in two network namespaces made for it (root): iperf3 throughput through the tunnel and over the
# same veth pair without it, and the time from the engine's "connect" call to "connected" against
# the same tunnel brought up by hand with wireguard-go, wg and ip. Each figure is min / median /
# max over RUNS, the two sides alternated, with the ratio of the medians. Installs iperf3 when it
# is missing; builds the bench and the engine service (Release).
# Usage: bench/tunnel_vs_plain.sh [BUILD_DIR] [RUNS]   (default: build-bench 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-bench}"
runs="${2:-5}"

if [ "$(id -u)" != 0 ]; then
  echo "tunnel_vs_plain.sh needs root (network namespaces)" >&2
  exit 2
fi
command -v iperf3 > /dev/null || bash scripts/setup.sh iperf3

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARROWMEDE_BUILD_BENCH=ON > /dev/null
cmake --build "$build_dir" --target tunnel_bench > /dev/null

# wireguard-go's banner about the kernel module says nothing about the figures.
{ "$build_dir/bench/tunnel_bench" "$runs" 2>&1 1>&3 | { grep -vF -e '│' -e '┌' -e '└' || true; } >&2
} 3>&1
