#!/usr/bin/env bash
# One WireGuard tunnel brought up three ways with the same keys, endpoint, address and routes, in
# two network namespaces made for the run (root): varrowmede-engined driven over its socket,
# varrowmede-cli connect over the demo service and the same engine, and wg-quick with wireguard-go.
# Each round times, for each way, the command to the first echo through the tunnel, the command to
# "connected" (the engine's status, the CLI's line, wg-quick's exit) and the tear-down; the ways
# take turns over ROUNDS rounds after a warm-up round, and the summary gives min / median / max,
# the CLI's "connected" after its first packet and the first-packet ratios against wg-quick.
# Builds the bench, the engine service, the CLI and the demo service (Release).
# Usage: bench/connect_vs_wg_quick.sh [BUILD_DIR] [ROUNDS]   (default: build-bench 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build-bench}"
rounds="${2:-10}"

if [ "$(id -u)" != 0 ]; then
  echo "connect_vs_wg_quick.sh needs root (network namespaces)" >&2
  exit 2
fi
# setup.sh installs wireguard-tools (wg, wg-quick), wireguard-go, dbus-daemon and gnome-keyring.
for tool in wg wg-quick wireguard-go dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" > /dev/null || { bash scripts/setup.sh; break; }
done

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARROWMEDE_BUILD_BENCH=ON > /dev/null
cmake --build "$build_dir" --target connect_bench > /dev/null

# wireguard-go's banner about the kernel module says nothing about the figures.
{ "$build_dir/bench/connect_bench" "$rounds" 2>&1 1>&3 | { grep --line-buffered -vF -e '│' -e '┌' -e '└' || true; } >&2
} 3>&1
