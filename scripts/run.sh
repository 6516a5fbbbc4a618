#!/usr/bin/env bash
# Builds the client and runs it on the built-in defaults (simulated VPN engine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the window under a virtual X server (xvfb-run)."
  exec xvfb-run -a ./build/src/app/varrowmede "$@"
fi
exec ./build/src/app/varrowmede "$@"
