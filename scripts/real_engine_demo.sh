#!/usr/bin/env bash
# The demo over the real engine, in two network namespaces made for the run (root only): "server"
# runs a WireGuard peer (wireguard-go) with 10.77.0.1 and 192.168.77.1 behind it, "client" runs
# the engine service, the demo service and the given command (default: the window). Everything is
# removed when the command ends. Called by `scripts/run.sh --real-engine`.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "--real-engine needs root: it makes network namespaces and a tunnel" >&2
  exit 2
fi

id=$$
srv="vwmdemo-srv-$id" cli="vwmdemo-cli-$id"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$cli" "$srv"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$srv"
ip netns add "$cli"
mkdir -p "/etc/netns/$cli"
printf 'nameserver 192.0.2.53\n' >"/etc/netns/$cli/resolv.conf"
ip link add "vwmdc$id" netns "$cli" type veth peer name "vwmds$id" netns "$srv"
ip -n "$cli" link set lo up
ip -n "$cli" addr add 192.0.2.2/24 dev "vwmdc$id"
ip -n "$cli" link set "vwmdc$id" up
ip -n "$cli" route add default via 192.0.2.1
ip -n "$srv" link set lo up
ip -n "$srv" addr add 192.168.77.1/32 dev lo
ip -n "$srv" addr add 192.0.2.1/24 dev "vwmds$id"
ip -n "$srv" link set "vwmds$id" up

umask 077
wg genkey >"$work/server.key"
wg genkey >"$work/client.key"
server_public=$(wg pubkey <"$work/server.key")
client_public=$(wg pubkey <"$work/client.key")
ip netns exec "$srv" wireguard-go -f "vwmdw$id" >"$work/wireguard-go.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "/var/run/wireguard/vwmdw$id.sock" ] && break; sleep 0.05; done
wg set "vwmdw$id" private-key "$work/server.key" listen-port 51820 \
  peer "$client_public" allowed-ips 10.77.0.10/32
ip -n "$srv" addr add 10.77.0.1/24 dev "vwmdw$id"
ip -n "$srv" link set "vwmdw$id" up
printf '{"endpoint_address":"192.0.2.1","port":51820,"server_public_key":"%s","private_keys":{"demo":"%s"}}\n' \
  "$server_public" "$(cat "$work/client.key")" >"$work/peer.json"

ip netns exec "$cli" ./build/tools/engined/varrowmede-engined --socket "$work/engine.sock" \
  --state-dir "$work/state" >"$work/engine.log" 2>&1 &
pids+=($!)
data="$work/demo"
ip netns exec "$cli" ./build/tools/demo-service/varrowmede-demo-service --data-dir "$data" \
  --route-blocks 0 --wireguard-peer "$work/peer.json" >"$work/demo.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "demo-service: ready" "$work/demo.log" 2>/dev/null && [ -S "$work/engine.sock" ] && break
  sleep 0.1
done

echo "Real engine in namespace $cli (log: $work/engine.log). Sign in with 127.0.0.1:18443, demo,"
echo "demo-pass, choose the WireGuard node and connect; then, in another shell:"
echo "  ip netns exec $cli wg show    # the handshake and the bytes that went through"
export VARROWMEDE_BACKEND_URL="https://127.0.0.1:18443" VARROWMEDE_EXTRA_CA="$data/ca.pem"
export VARROWMEDE_PROBE_HOST="localhost" VARROWMEDE_ENGINE="socket:$work/engine.sock"
export QTWEBENGINE_DISABLE_SANDBOX=1
if [ $# -eq 0 ]; then
  set -- ./build/src/app/varrowmede
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then set -- xvfb-run -a "$@"; fi
fi
ip netns exec "$cli" "$@"
