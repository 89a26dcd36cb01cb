#!/usr/bin/env bash
# Runs `orvane watch` at the default 0.1 s interval on the built-in emulated machine for a
# while and reports its CPU use (share of one core) and resident memory at 10 s and at the
# end. Targets: CPU below 0.5 % of one core, the shared machine file's lock and freshness
# check included (the simulation stores the state file once a second); memory flat.
#
# Usage: bench/watch_soak.sh [path/to/orvane] [seconds (default 60)]
set -euo pipefail
source "$(dirname "$0")/soak_measure.sh"

soak_prepare "$@"

HOME="$work/home" ORVANE_SYSTEM_ROOT="$work/root" ORVANE_SMC_EMULATOR="" \
  "$exe" watch >"$work/out" 2>"$work/err" &
pid=$!

soak_measure "$pid" "$seconds"

kill -INT "$pid"
status=0
wait "$pid" || status=$?

echo "update lines printed: $(grep -c '^\[' "$work/out" || true); exit status after Ctrl-C: $status"
tail -n 2 "$work/out"
