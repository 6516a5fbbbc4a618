#!/usr/bin/env bash
# Start-up of our window against an empty Qt Quick Controls Material window, both in one run:
# time from launch (bench_launch hands each program CLOCK_MONOTONIC read just before its exec) to
# the first frame, and for ours also to the first usable screen (the tutorial on an empty profile;
# the headline), with resident memory and its peak at each mark and once settled, a second after
# the last mark (a window still grows for a while after its first frame). Cold runs start with
# fresh per-user caches (as after install), warm runs with caches an earlier start filled; one
# discarded start of each side fills them first. The two sides take turns going first. Figures:
# min / median / max over RUNS. (The idle cost: idle_vs_bare.sh.)
# Usage: bench/startup_vs_empty.sh [BUILD_DIR] [RUNS]   (needs a build with -DVARROWMEDE_BUILD_BENCH=ON)
set -euo pipefail
build="${1:-build-bench}"
runs="${2:-7}"
export QT_LOGGING_RULES="varrowmede.*=false"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

xvfb-run -a -s "-screen 0 1024x900x24" bash -c '
  build="$1"; runs="$2"; scratch="$3"
  # One start of a side: "<side> <cold|warm> <label> <ms> <resident KiB> <peak KiB>" per probe it
  # prints.
  start() {
    local side="$1" state="$2" cache profile
    if [ "$state" = warm ]; then cache="$scratch/warm-cache"; else cache="$(mktemp -d -p "$scratch")"; fi
    profile="$(mktemp -d -p "$scratch")"
    if [ "$side" = empty ]; then
      XDG_CACHE_HOME="$cache" "$build/bench/bench_launch" "$build/bench/bench_empty_window"
    else
      XDG_CACHE_HOME="$cache" VARROWMEDE_CONFIG_DIR="$profile" \
        "$build/bench/bench_launch" "$build/bench/bench_startup_window" ours
    fi | sed "s/^/$side $state /"
    rm -rf "$profile"
    if [ "$state" = cold ]; then rm -rf "$cache"; fi
  }
  mkdir -p "$scratch/warm-cache"
  start empty warm >/dev/null
  start ours warm >/dev/null
  for i in $(seq 1 "$runs"); do
    for state in cold warm; do
      if [ $((i % 2)) = 1 ]; then start empty "$state"; start ours "$state"; else start ours "$state"; start empty "$state"; fi
    done
  done >"$scratch/results"
' _ "$build" "$runs" "$scratch"

# min / median / max of one column (4: ms, 5: resident KiB, 6: peak KiB) for each side, state and
# probe.
spread() {
  awk -v col="$1" '{ print $1 " " $2 " " $3, $col }' "$scratch/results" | sort -k1,3 -k4,4n |
    awk '{ k = $1 " " $2 " " $3 }
      k != last && last != "" { out(last) }
      { if (k != last) n = 0; v[++n] = $4; last = k }
      END { out(last) }
      function out(key) { printf "%s %s %s %s\n", key, v[1], v[int((n + 1) / 2)], v[n] }'
}
spread 4 >"$scratch/time"
spread 5 >"$scratch/resident"
spread 6 >"$scratch/peak"
median() { awk -v k="$2" '$1 " " $2 " " $3 == k { print $5 }' "$scratch/$1"; }
mib() { awk -v k="$2" '$1 " " $2 " " $3 == k { printf "%.1f / %.1f / %.1f", $4/1024, $5/1024, $6/1024 }' "$scratch/$1"; }
for state in cold warm; do
  echo "$state start (min / median / max over $runs runs; MiB resident, peak in brackets):"
  for probe in "empty first-frame:empty Material window, first frame" \
    "empty settled:empty Material window, settled" \
    "ours first-frame:our window, first frame" "ours first-screen:our window, first usable screen" \
    "ours settled:our window, settled"; do
    key="${probe%%:*}"
    k="${key% *} $state ${key#* }"
    t="$(awk -v k="$k" '$1 " " $2 " " $3 == k { printf "%.0f / %.0f / %.0f ms", $4, $5, $6 }' "$scratch/time")"
    printf "  %-40s %-22s %s MiB (%s)\n" "${probe#*:}" "$t" "$(mib resident "$k")" "$(mib peak "$k")"
  done
  # Time to the mark; memory once settled (resident, with the settled peak and the peak at the mark).
  for probe in first-screen first-frame; do
    awk -v a="$(median time "ours $state $probe")" -v b="$(median time "empty $state first-frame")" \
      -v c="$(median resident "ours $state settled")" -v d="$(median resident "empty $state settled")" \
      -v e="$(median peak "ours $state settled")" -v f="$(median peak "empty $state settled")" \
      -v g="$(median peak "ours $state $probe")" -v h="$(median peak "empty $state first-frame")" \
      -v p="$probe" 'BEGIN { printf "  ratio of medians, our %s to the empty first frame: time %.2f, memory %.2f (settled resident), settled peak %.2f, peak at the mark %.2f\n", p, a / b, c / d, e / f, g / h }'
  done
done
