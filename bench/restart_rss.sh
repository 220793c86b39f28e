#!/usr/bin/env bash
# Resident memory of the server after its start scan: once after the first scan
# of a synthetic library, once after a restart over the same data (the start
# rescan of a process that loaded the index first), and their ratio. find(1)
# on the same tree is the reference for the walk, as in scan_bench.sh.
#   [BUILD_DIR=build/release] bench/restart_rss.sh [files]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF -DVELTA_BENCH=ON >/dev/null
cmake --build "$build" --target velta-home >/dev/null
binary="$build/src/velta-home"
[[ -x "$binary" ]] || binary=$(find "$build" -name velta-home -type f -perm -u+x | head -n 1)
size=${1:-100000}
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tree="$work/lib"
python3 bench/make_library.py "$size" "$tree"
sync
start=$(date +%s.%N)
find "$tree" -type f -printf '%s %T@\n' >/dev/null
end=$(date +%s.%N)
echo "== $size files: find $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') s"

# Starts the server over the tree, waits for its start scan line, prints the
# seconds it took and VmRSS in kB, then stops it with SIGTERM.
run_once() {
  local out="$work/out-$1" t0 t1 rss line
  : >"$out"
  t0=$(date +%s.%N)
  HOME="$work" HOME_SERVER_RESCAN_MIN=0 HOME_SERVER_FFPROBE=/bin/false \
    "$binary" --headless --host 127.0.0.1 --port 0 --data "$work/data" --media "$tree" \
    >"$out" 2>"$work/err-$1" &
  pid=$!
  until line=$(grep -m 1 '^scan (start)' "$out"); do
    kill -0 "$pid" 2>/dev/null || { echo "server ended early:" >&2; cat "$work/err-$1" >&2; exit 1; }
    sleep 0.05
  done
  t1=$(date +%s.%N)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid"
  pid=
  echo "$line|$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')|$rss"
}

IFS='|' read -r first_line first_s first_rss < <(run_once first)
IFS='|' read -r again_line again_s again_rss < <(run_once restart)
echo "first start:  $first_line in $first_s s, VmRSS $((first_rss / 1024)) MB"
echo "restart:      $again_line in $again_s s, VmRSS $((again_rss / 1024)) MB"
awk -v a="$first_rss" -v b="$again_rss" 'BEGIN { printf "restart / first RSS: %.2f\n", b / a }'
