#!/usr/bin/env bash
# Runs `orvane watch` at the default 0.1 s interval on the built-in emulated machine for a
# while and reports its CPU use (share of one core) and resident memory at 10 s and at the
# end. Targets: CPU below 0.5 % of one core, the shared machine file's lock and freshness
# check included (the simulation stores the state file once a second); memory flat.
#
# Usage: bench/watch_soak.sh [path/to/orvane] [seconds (default 60)]
set -euo pipefail

exe=${1:-build/default/orvane}
seconds=${2:-60}
[[ -x $exe ]] || { echo "no executable at $exe" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

HOME="$work/home" ORVANE_SYSTEM_ROOT="$work/root" ORVANE_SMC_EMULATOR="" \
  "$exe" watch >"$work/out" 2>"$work/err" &
pid=$!

hz=$(getconf CLK_TCK)
# utime + stime of the process in clock ticks (fields 14 and 15 after the name).
cpu_ticks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
now() { date +%s.%N; }

sleep 1  # start-up (banner, first ticks) is not part of the steady state
t0=$(now); c0=$(cpu_ticks)
sleep 9
rss10=$(rss_kib); t10=$(now); c10=$(cpu_ticks)
sleep $((seconds - 10))
rssEnd=$(rss_kib); tEnd=$(now); cEnd=$(cpu_ticks)

kill -INT "$pid"
status=0
wait "$pid" || status=$?

awk -v c0="$c0" -v c10="$c10" -v ce="$cEnd" -v t0="$t0" -v t10="$t10" -v te="$tEnd" \
    -v hz="$hz" -v r10="$rss10" -v re="$rssEnd" -v s="$seconds" -v st="$status" \
    -v lines="$(grep -c '^\[' "$work/out" || true)" 'BEGIN {
  printf "CPU, first 10 s:      %.2f %% of one core\n", 100 * (c10 - c0) / hz / (t10 - t0)
  printf "CPU, whole run:       %.2f %% of one core\n", 100 * (ce - c0) / hz / (te - t0)
  printf "RSS at 10 s:          %d KiB\n", r10
  printf "RSS at %d s:          %d KiB\n", s, re
  printf "update lines printed: %d; exit status after Ctrl-C: %d\n", lines, st
}'
tail -n 2 "$work/out"
