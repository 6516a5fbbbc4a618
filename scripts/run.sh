#!/usr/bin/env bash
# Builds the client and runs it against the local demo service and the built-in simulated engine.
# Sign in with the address 127.0.0.1:18443 (or the one it prints when those ports are taken), user
# "demo", password "demo-pass".
# With --real-engine: over the real engine service in network namespaces (root; see
# scripts/real_engine_demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ "${1:-}" = "--real-engine" ]; then
  shift
  exec bash scripts/real_engine_demo.sh "$@"
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
data="$data_home/varrowmede-demo-service"
mkdir -p "$data"
demo_args=(--data-dir "$data")
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
taken=()
for port in 18443 18444 18445 18446; do
  if port_taken "$port"; then taken+=("$port"); fi
done
profile=()
if [ ${#taken[@]} -gt 0 ]; then
  # Someone else (maybe another demo) has the usual ports: this demo takes free ones, its own
  # folder and its own client profile, so nothing here talks to the other one.
  run_dir="$(mktemp -d "${TMPDIR:-/tmp}/varrowmede-demo.XXXXXX")"
  data="$run_dir/service"
  mkdir -p "$data"
  demo_args=(--data-dir "$data" --backend-port 0 --gateway-port 0 --doh-port 0 --pages-port 0)
  # Its own instance folder too: the other demo's window would otherwise take over this start.
  mkdir -m 700 "$run_dir/instance"
  profile=(env VARROWMEDE_CONFIG_DIR="$run_dir/profile" VARROWMEDE_INSTANCE_DIR="$run_dir/instance")
  echo "Ports ${taken[*]} are taken (another demo?): this demo uses free ports instead."
fi
demo_log="$data/demo-service.log"
./build/tools/demo-service/varrowmede-demo-service "${demo_args[@]}" >"$demo_log" 2>&1 &
demo_pid=$!
cleanup() {
  kill "$demo_pid" 2>/dev/null || true
  if [ -n "${run_dir:-}" ]; then
    wait "$demo_pid" 2>/dev/null || true
    rm -rf "$run_dir"
  fi
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  grep -q "demo-service: ready" "$demo_log" 2>/dev/null && break
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    echo "The demo service did not start (see $demo_log)." >&2
    exit 1
  fi
  sleep 0.1
done
address="$(sed -n 's/^demo-service: service address //p' "$demo_log" | head -n 1)"
echo "Demo service: address $address, user demo, password demo-pass (log: $demo_log)"

export VARROWMEDE_BACKEND_URL="https://$address"
export VARROWMEDE_LI_HINT="$address"
export VARROWMEDE_EXTRA_CA="$data/ca.pem"
export VARROWMEDE_PROBE_HOST="localhost"
# The demo's WireGuard node is made up: an installed engine service could not reach it.
export VARROWMEDE_ENGINE="${VARROWMEDE_ENGINE:-simulated}"
# Chromium's sandbox (behind the embedded web pages) refuses to run as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
client=("${profile[@]}" ./build/src/app/varrowmede "$@")
# Without a Secret Service on the session the password could not be saved.
client=(bash scripts/private_keyring.sh "$data_home/varrowmede-demo-keyring" "${client[@]}")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the window under a virtual X server (xvfb-run)."
  client=(xvfb-run -a "${client[@]}")
fi
"${client[@]}"
