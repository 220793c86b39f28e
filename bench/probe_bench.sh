#!/usr/bin/env bash
# Probe queue throughput over copies of the test media.
#   bench/probe_bench.sh [copies]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF -DVELTA_BENCH=ON >/dev/null
cmake --build build/release --target probe_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh tests/media/make_media.sh build/release/test-media
copies=${1:-10}
for i in $(seq 1 "$copies"); do
  mkdir -p "$work/media/Copy $i"
  cp build/release/test-media/* "$work/media/Copy $i/"
done
build/release/bench/probe_bench "$work/media" "$work/data"
