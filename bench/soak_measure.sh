# Sourced by the soak scripts: their set-up, and the measuring of a running process.

# soak_prepare [EXE] [SECONDS]: sets `exe` (default build/default/orvane) and `seconds`
# (default 60), checks the executable, and makes the work directory `work` with a home in it,
# removed when the script exits.
soak_prepare() {
  exe=${1:-build/default/orvane}
  seconds=${2:-60}
  [[ -x $exe ]] || { echo "no executable at $exe" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home"
}

# soak_measure PID SECONDS: waits 1 s for start-up, then samples the process's CPU time and
# resident memory at 10 s and at SECONDS, and prints CPU use (share of one core) for the
# first 10 s and for the whole run, and resident memory at both points.

soak_measure() {
  local pid=$1 seconds=$2
  local hz; hz=$(getconf CLK_TCK)
  # utime + stime of the process in clock ticks (fields 14 and 15 after the name).
  cpu_ticks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'; }
  rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
  now() { date +%s.%N; }

  sleep 1  # start-up (banner, first ticks or samples) is not part of the steady state
  local t0 c0 t10 c10 rss10 tEnd cEnd rssEnd
  t0=$(now); c0=$(cpu_ticks)
  sleep 9
  rss10=$(rss_kib); t10=$(now); c10=$(cpu_ticks)
  sleep $((seconds - 10))
  rssEnd=$(rss_kib); tEnd=$(now); cEnd=$(cpu_ticks)

  awk -v c0="$c0" -v c10="$c10" -v ce="$cEnd" -v t0="$t0" -v t10="$t10" -v te="$tEnd" \
      -v hz="$hz" -v r10="$rss10" -v re="$rssEnd" -v s="$seconds" 'BEGIN {
    printf "CPU, first 10 s:      %.2f %% of one core\n", 100 * (c10 - c0) / hz / (t10 - t0)
    printf "CPU, whole run:       %.2f %% of one core\n", 100 * (ce - c0) / hz / (te - t0)
    printf "RSS at 10 s:          %d KiB\n", r10
    printf "RSS at %d s:          %d KiB\n", s, re
  }'
}
