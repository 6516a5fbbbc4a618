#!/usr/bin/env bash
# A real SSL-VPN tunnel through the engine service against the plain path and Debian's openconnect,
# measured in one run in two network namespaces made for it (root): ocserv with the demo service's
# gateway as its TLS front in the server namespace; iperf3 throughput through the engine's tunnel,
# over the same veth pair without a tunnel, and through openconnect's tunnel over the same front to
# the same server. Each figure is min / median / max over RUNS, the three sides alternated, with
# the ratios engine/plain and engine/openconnect of the medians. Installs iperf3 (and ocserv and
# openconnect) when missing; builds the bench, the engine service and the demo service (Release).
# Usage: bench/ssl_tunnel_vs_plain.sh [BUILD_DIR] [RUNS]   (default: build-bench 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-bench}"
runs="${2:-5}"

if [ "$(id -u)" != 0 ]; then
  echo "ssl_tunnel_vs_plain.sh needs root (network namespaces)" >&2
  exit 2
fi
# setup.sh installs ocserv and openconnect too when they are missing.
command -v iperf3 > /dev/null && command -v ocserv > /dev/null && command -v ocpasswd > /dev/null &&
  command -v openconnect > /dev/null || bash scripts/setup.sh iperf3

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARROWMEDE_BUILD_BENCH=ON > /dev/null
cmake --build "$build_dir" --target ssl_tunnel_bench > /dev/null

"$build_dir/bench/ssl_tunnel_bench" "$runs"
