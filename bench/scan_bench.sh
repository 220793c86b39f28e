#!/usr/bin/env bash
# Scan figures for synthetic libraries of 10,000 and 100,000 files, each next
# to the time find(1) takes for a metadata walk of the same tree.
#   [BUILD_DIR=build/release] bench/scan_bench.sh [sizes...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF -DVELTA_BENCH=ON >/dev/null
cmake --build "$build" --target scan_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in "${@:-10000 100000}"; do
  for size in $n; do
    tree="$work/lib-$size"
    python3 bench/make_library.py "$size" "$tree"
    sync
    start=$(date +%s.%N)
    find "$tree" -type f -printf '%s %T@\n' > /dev/null
    end=$(date +%s.%N)
    echo "== $size files: find $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') s"
    "$build/bench/scan_bench" "$tree" "$work/data-$size"
    "$build/bench/scan_bench" "$tree" "$work/data-$size" index
    "$build/bench/scan_bench" "$tree" "$work/data-$size" restart
  done
done
