#!/usr/bin/env bash
# Builds the client and runs it against the local demo service and the built-in simulated engine.
# Sign in with the address 127.0.0.1:18443, user "demo", password "demo-pass".
# With --real-engine: over the real engine service in network namespaces (root; see
# scripts/real_engine_demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ "${1:-}" = "--real-engine" ]; then
  shift
  exec bash scripts/real_engine_demo.sh "$@"
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/varrowmede-demo-service"
mkdir -p "$data"
demo_log="$data/demo-service.log"
./build/tools/demo-service/varrowmede-demo-service --data-dir "$data" >"$demo_log" 2>&1 &
demo_pid=$!
trap 'kill "$demo_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q "demo-service: ready" "$demo_log" 2>/dev/null && break
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    echo "The demo service did not start (see $demo_log); is another one running already?" >&2
    break
  fi
  sleep 0.1
done
echo "Demo service: address 127.0.0.1:18443, user demo, password demo-pass (log: $demo_log)"

export VARROWMEDE_BACKEND_URL="https://127.0.0.1:18443"
export VARROWMEDE_EXTRA_CA="$data/ca.pem"
export VARROWMEDE_PROBE_HOST="localhost"
# The demo's WireGuard node is made up: an installed engine service could not reach it.
export VARROWMEDE_ENGINE="${VARROWMEDE_ENGINE:-simulated}"
# Chromium's sandbox (behind the embedded web pages) refuses to run as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
client=(./build/src/app/varrowmede "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the window under a virtual X server (xvfb-run)."
  client=(xvfb-run -a "${client[@]}")
fi
"${client[@]}"
