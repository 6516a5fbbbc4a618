#!/usr/bin/env bash
# Idle cost of a connected session. The window (bench_startup_window idle) and
# `varrowmede-cli connect` sign in to the demo service over TLS and connect through the simulated
# engine, served by varrowmede-engine-host over a local socket (VARROWMEDE_ENGINE=socket:NAME);
# their references are bare Qt programs doing the least such a client must, against an engine
# host of the same kind: a status query over the socket every 500 ms and one HTTPS request to
# the service per heartbeat. The window's reference (bench_bare_idle) shows the empty Material
# window; the CLI's (bench_bare_core) links Qt Core and Network only. Each side has an engine host
# of its own. The four run side by side; once all are ready, each is measured over the same
# SECONDS: CPU time of the whole process (bench_cpu: every thread, ended ones included), and
# resident memory at the end (what it holds while idle) beside its peak. The demo asks for a
# heartbeat every 30 s (the client's floor), so the stretch holds heartbeats of every side. A
# first round is run and dropped (caches, first loads); figures: min / median / max over RUNS.
# Usage: bench/idle_vs_bare.sh [BUILD_DIR] [RUNS] [SECONDS]
#   (needs a build with -DVARROWMEDE_BUILD_BENCH=ON; runs itself under Xvfb)
set -euo pipefail
build="${1:-build-bench}"
runs="${2:-7}"
seconds="${3:-60}"
if [ -z "${IDLE_BENCH_UNDER_X:-}" ]; then
  exec env IDLE_BENCH_UNDER_X=1 xvfb-run -a -s "-screen 0 1024x900x24" bash "$0" "$build" "$runs" "$seconds"
fi
build="$(realpath "$build")"
export QT_LOGGING_RULES="varrowmede.*=false"
scratch="$(mktemp -d)"
pids=()
demo_pid=""
cleanup() {
  for p in "${pids[@]}" $demo_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -m 700 "$scratch/runtime"
export XDG_RUNTIME_DIR="$scratch/runtime"
"$build/tools/demo-service/varrowmede-demo-service" --data-dir "$scratch/demo" --backend-port 0 \
  --gateway-port 0 --doh-port 0 --pages-port 0 --heartbeat-interval 30 >"$scratch/demo.log" 2>&1 &
demo_pid=$!
for _ in $(seq 1 100); do
  grep -q "demo-service: ready" "$scratch/demo.log" && break
  sleep 0.1
done
address="$(sed -n 's/^demo-service: service address //p' "$scratch/demo.log" | head -n 1)"
[ -n "$address" ] || { echo "the demo service did not start:" >&2; cat "$scratch/demo.log" >&2; exit 1; }
export VARROWMEDE_BACKEND_URL="https://$address"
export VARROWMEDE_EXTRA_CA="$scratch/demo/ca.pem"
export VARROWMEDE_PROBE_HOST="localhost"
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
cli="$build/src/cli/varrowmede-cli"
host="$build/tools/engine-host/varrowmede-engine-host"

# CPU seconds each process has used so far, at nanosecond grain (its process CPU clock).
cpu() { "$build/bench/bench_cpu" "$@"; }
# Resident memory now and at its peak, in KiB.
memory() { awk '/^VmRSS:/ { rss = $2 } /^VmHWM:/ { hwm = $2 } END { print rss, hwm }' "/proc/$1/status"; }

round() {
  local dir="$scratch/round-$1"
  mkdir -p "$dir/cli" "$dir/window"
  mkdir -m 700 "$dir/instance"
  echo demo-pass | VARROWMEDE_CONFIG_DIR="$dir/cli" "$cli" add "$address" --username demo \
    >"$dir/add.log" 2>&1 || { cat "$dir/add.log" >&2; return 1; }
  pids=()
  declare -A pid
  # An engine host per side, each ready before its client starts.
  local side
  for side in cli window bare-core bare-window; do
    "$host" --name "$dir/engine-$side" </dev/null >"$dir/engine-$side.out" 2>&1 &
    pids+=($!)
  done
  for side in cli window bare-core bare-window; do
    for _ in $(seq 1 100); do grep -q "^listening on" "$dir/engine-$side.out" && break; sleep 0.05; done
    grep -q "^listening on" "$dir/engine-$side.out" || { echo "round $1: the engine host of $side did not start" >&2; cat "$dir/engine-$side.out" >&2; return 1; }
  done
  echo demo-pass | VARROWMEDE_ENGINE="socket:$dir/engine-cli" VARROWMEDE_CONFIG_DIR="$dir/cli" \
    "$cli" --json connect >"$dir/cli.out" 2>"$dir/cli.err" &
  pid[cli]=$!
  pids+=($!)
  echo demo-pass | VARROWMEDE_ENGINE="socket:$dir/engine-window" VARROWMEDE_CONFIG_DIR="$dir/window" \
    VARROWMEDE_INSTANCE_DIR="$dir/instance" \
    "$build/bench/bench_startup_window" idle "$address" demo >"$dir/window.out" 2>"$dir/window.err" &
  pid[window]=$!
  pids+=($!)
  "$build/bench/bench_bare_core" "$dir/engine-bare-core" "https://$address/" 30 \
    >"$dir/bare-core.out" 2>"$dir/bare-core.err" &
  pid[bare-core]=$!
  pids+=($!)
  "$build/bench/bench_bare_idle" "$dir/engine-bare-window" "https://$address/" 30 \
    >"$dir/bare-window.out" 2>"$dir/bare-window.err" &
  pid[bare-window]=$!
  pids+=($!)
  local ready=0
  for _ in $(seq 1 600); do
    ready=0
    grep -q '"status":"connected"' "$dir/cli.out" && ready=$((ready + 1))
    for side in window bare-core bare-window; do grep -qx ready "$dir/$side.out" && ready=$((ready + 1)); done
    [ $ready = 4 ] && break
    sleep 0.1
  done
  [ $ready = 4 ] || { echo "round $1: not every side got ready" >&2; tail -n 5 "$dir"/*.out "$dir"/*.err >&2; return 1; }
  sleep 2
  local sides=(cli window bare-core bare-window) before after
  mapfile -t before < <(cpu "${pid[cli]}" "${pid[window]}" "${pid[bare-core]}" "${pid[bare-window]}")
  sleep "$seconds"
  mapfile -t after < <(cpu "${pid[cli]}" "${pid[window]}" "${pid[bare-core]}" "${pid[bare-window]}")
  local i
  for i in 0 1 2 3; do
    side="${sides[$i]}"
    read -r rss hwm <<<"$(memory "${pid[$side]}")"
    awk -v side="$side" -v a="${before[$i]}" -v b="${after[$i]}" -v s="$seconds" \
      -v rss="$rss" -v hwm="$hwm" \
      'BEGIN { printf "%s %.3f %.1f %.1f\n", side, 100 * (b - a) / s, rss / 1024, hwm / 1024 }'
  done
  kill -INT "${pid[cli]}"
  kill "${pid[window]}" "${pid[bare-core]}" "${pid[bare-window]}"
  wait "${pid[@]}" 2>/dev/null || true
  # The engine hosts last, once their clients have gone.
  for i in "${pids[@]}"; do kill "$i" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

round 0 >/dev/null
for i in $(seq 1 "$runs"); do round "$i"; done >"$scratch/results"

# min / median / max of one column (2: % of one core, 3: resident MiB at the end, 4: peak) for one
# side.
spread() {
  awk -v side="$1" -v col="$2" '$1 == side { print $col }' "$scratch/results" | sort -n |
    awk '{ v[++n] = $1 } END { printf "%s %s %s", v[1], v[int((n + 1) / 2)], v[n] }'
}
echo "idle, connected, $seconds s with heartbeats every 30 s (min / median / max over $runs runs):"
for side in window bare-window cli bare-core; do
  read -r c1 c2 c3 <<<"$(spread "$side" 2)"
  read -r m1 m2 m3 <<<"$(spread "$side" 3)"
  read -r p1 p2 p3 <<<"$(spread "$side" 4)"
  printf "  %-12s CPU %s / %s / %s %% of one core   resident %s / %s / %s MiB   peak %s / %s / %s MiB\n" \
    "$side" "$c1" "$c2" "$c3" "$m1" "$m2" "$m3" "$p1" "$p2" "$p3"
done
for pair in "window bare-window" "cli bare-core"; do
  read -r ours bare <<<"$pair"
  awk -v o="$(spread "$ours" 2 | cut -d' ' -f2)" -v b="$(spread "$bare" 2 | cut -d' ' -f2)" \
    -v om="$(spread "$ours" 3 | cut -d' ' -f2)" -v bm="$(spread "$bare" 3 | cut -d' ' -f2)" \
    -v op="$(spread "$ours" 4 | cut -d' ' -f2)" -v bp="$(spread "$bare" 4 | cut -d' ' -f2)" \
    -v p="$ours to $bare" \
    'BEGIN { printf "  ratio of medians, %s: CPU %.2f, resident %.2f, peak %.2f\n", p, o / b, om / bm, op / bp }'
done
