#!/usr/bin/env bash
# Runs `orvane log -r 10` on the built-in emulated machine for a while and reports its CPU
# use (share of one core) and resident memory at 10 s and at the end, and what the session
# holds after Ctrl-C. Targets: CPU below 1 % of one core; memory flat.
#
# Usage: bench/log_soak.sh [path/to/orvane] [seconds (default 60)]
set -euo pipefail
source "$(dirname "$0")/soak_measure.sh"

soak_prepare "$@"

HOME="$work/home" ORVANE_SYSTEM_ROOT="$work/root" ORVANE_SMC_EMULATOR="" \
  "$exe" log -r 10 -o "$work/sessions" >"$work/out" 2>"$work/err" &
pid=$!

soak_measure "$pid" "$seconds"

kill -INT "$pid"
status=0
wait "$pid" || status=$?

session=$(ls -d "$work/sessions"/orvane_log_*)
echo "progress lines: $(grep -c '^\[' "$work/out" || true);" \
  "thermal rows: $(($(wc -l <"$session/thermal.csv") - 1));" \
  "process rows: $(($(wc -l <"$session/processes.csv") - 1));" \
  "metadata: $([[ -f $session/metadata.json ]] && echo yes || echo no);" \
  "exit status after Ctrl-C: $status"
tail -n 5 "$work/out"
