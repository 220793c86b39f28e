#!/usr/bin/env bash
# First scans of synthetic libraries (bench/make_library.py) alternated round
# by round with find(1) doing a metadata walk of the same tree, then the
# unchanged rescan and the restart figures once per size.
#   [CORES=2-5] [ROUNDS=5] [BUILD_DIR=build/release] bench/scan_bench.sh [sizes...]
# Sizes default to 10000 30000 100000. Each round runs both sides once, the
# order alternating; every first scan gets a fresh data folder, and both
# sides start after a sync (no cache is dropped: the tree is warm for both).
# Per size: the median of each side with its range over the rounds, the
# median of the per-round ratios scan/find with their range, microseconds
# and bytes written per file; at the end, the per-file time of the largest
# size over that of the smallest. The scan's time is measured in its process
# (the rescan as the server runs it: walk, writes, library reload); find's is
# the wall time of the command. CORES pins both sides to those CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-5}
build=${BUILD_DIR:-build/release}
read -r -a sizes <<<"${*:-10000 30000 100000}"
source bench/pin_cores.sh
pin_cores "${CORES:-}"
scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF -DVELTA_BENCH=ON >/dev/null
cmake --build "$build" --target scan_bench >/dev/null
bench=$build/bench/scan_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seconds of one find walk over $1.
find_once() {
  local start end
  start=$(date +%s.%N)
  "${pin[@]}" find "$1" -type f -printf '%s %T@\n' >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

summary=$work/summary
: >"$summary"
for size in "${sizes[@]}"; do
  tree=$work/lib-$size
  data=$work/data-$size
  python3 bench/make_library.py "$size" "$tree"
  rows=$work/rounds-$size
  : >"$rows"
  for ((r = 1; r <= rounds; r++)); do
    ours=() theirs=""
    for side in $( ((r % 2)) && echo "scan find" || echo "find scan"); do
      sync
      if [[ $side == scan ]]; then
        rm -rf "$data"
        read -r -a ours < <("${pin[@]}" "$bench" "$tree" "$data" first)
      else
        theirs=$(find_once "$tree")
      fi
    done
    # files scan_seconds write_bytes find_seconds
    echo "${ours[1]} ${ours[2]} ${ours[3]} $theirs" >>"$rows"
  done
  python3 - "$size" "$rows" "$summary" <<'PY'
import statistics, sys
size, rows, summary = sys.argv[1], sys.argv[2], sys.argv[3]
r = [list(map(float, l.split())) for l in open(rows) if l.strip()]
files = int(r[0][0])
scan = [x[1] for x in r]
find = [x[3] for x in r]
ratio = [x[1] / x[3] for x in r]
kib = statistics.median(x[2] for x in r) / 1024 / files
us = statistics.median(scan) / files * 1e6
def fig(v, f="%.3f"):
    return (f + " (" + f + "-" + f + ")") % (statistics.median(v), min(v), max(v))
print(f"== {files} files, {len(r)} rounds")
print(f"first scan  {fig(scan)} s, {us:.1f} us per file, wrote {kib:.2f} KiB per file")
print(f"find        {fig(find)} s, {statistics.median(find) / files * 1e6:.1f} us per file")
print(f"ratio       scan/find {fig(ratio, '%.2f')}")
open(summary, "a").write(f"{files} {us}\n")
PY
  "${pin[@]}" "$bench" "$tree" "$data" | grep -E 'unchanged rescan|index reload'
  "${pin[@]}" "$bench" "$tree" "$data" restart
  rm -rf "$tree" "$data"
done
python3 - "$summary" <<'PY'
import sys
s = [l.split() for l in open(sys.argv[1]) if l.strip()]
if len(s) > 1:
    (n0, u0), (n1, u1) = s[0], s[-1]
    print(f"per file: {n1} files {float(u1):.1f} us, {n0} files {float(u0):.1f} us, "
          f"ratio {float(u1) / float(u0):.2f}")
PY
