#!/usr/bin/env bash
# Times `orvane status` on an emulated machine file of many keys (default 100,000): the
# two fans and a sensor the snapshot reads, and filler keys up to the count. Target: under
# a second.
#
# Usage: bench/machine_file_load.sh [path/to/orvane] [keys (default 100000)] [runs (default 5)]
set -euo pipefail

exe=${1:-build/default/orvane}
keys=${2:-100000}
runs=${3:-5}
[[ -x $exe ]] || { echo "no executable at $exe" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

python3 - "$keys" >"$work/machine.json" <<'PY'
import itertools, json, string, sys
count = int(sys.argv[1])
keys = [{"key": "FNum", "type": "ui8 ", "bytes": "02"}, {"key": "Ftst", "type": "ui8 ", "bytes": "00"}]
for f in range(2):
    p = "F%d" % f
    keys += [{"key": p + "Ac", "type": "flt ", "bytes": "00401c45"},
             {"key": p + "Tg", "type": "flt ", "bytes": "00000000"},
             {"key": p + "Mn", "type": "flt ", "bytes": "00401c45"},
             {"key": p + "Mx", "type": "flt ", "bytes": "00a0f445"},
             {"key": p + "md", "type": "ui8 ", "bytes": "00"}]
keys.append({"key": "Tp01", "type": "flt ", "bytes": "00002042"})
letters = string.ascii_letters + string.digits
for name in itertools.product(letters, repeat=3):
    if len(keys) >= count:
        break
    keys.append({"key": "x" + "".join(name), "type": "ui8 ", "bytes": "00"})
json.dump({"model": "Mac15,9", "keys": keys}, sys.stdout, indent=1)
PY

echo "machine file: $keys keys, $(stat -c %s "$work/machine.json") bytes"
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s.%N)
  HOME="$work/home" ORVANE_SYSTEM_ROOT="$work" ORVANE_SMC_EMULATOR="$work/machine.json" \
    "$exe" status >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v i="$i" 'BEGIN { printf "status, run %d: %.2f s\n", i, e - s }'
done
