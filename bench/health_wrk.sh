#!/usr/bin/env bash
# Load on GET /api/v1/health with keep-alive, alternated round by round with
# nginx answering the same JSON with `return 200`, at 1, 16 and 128
# connections. Each round measures both servers at every connection count
# (which one goes first alternates); at the end, per count, the median
# requests/s of each and the median of the per-round ratios velta/nginx with
# their range. Loopback only, bounded in time.
#   bench/health_wrk.sh [seconds-per-run] [rounds]
# CORES=0,1 pins both servers to those CPUs (nginx then gets one worker per
# CPU) and wrk to the CPUs outside them (or to LOAD_CORES), as a 2-core
# machine would run it.
# WRK_THREADS sets wrk's threads (default: one per CPU wrk may use, at most
# one per connection; fewer leave nginx unsaturated). BUILD_DIR names the
# release build folder (default build/release).
# The server holds at most 64 connections per peer address, and wrk connects
# from 127.0.0.1 only: wrk runs with bench/loopback_sources.c preloaded, which
# binds its sockets to 127.0.0.2-5 in turn before they connect to 127.0.0.1
# (32 connections from each address at 128), for both servers alike. The cap
# itself stays as users get it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-5}
build=${BUILD_DIR:-build/release}
counts=(1 16 128)
source bench/pin_cores.sh
pin_cores "${CORES:-}" "${LOAD_CORES:-}"
load_cpus=$("${load_pin[@]}" nproc)
scripts/setup.sh --bench
for tool in wrk nginx cc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (wrk, nginx, a C compiler)" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF >/dev/null
cmake --build "$build" --target velta-home >/dev/null

source bench/work_dir.sh
cc -O2 -shared -fPIC -o "$work/loopback_sources.so" bench/loopback_sources.c -ldl

source bench/health_nginx.sh
write_health_nginx_conf "$work" "$workers"
"${pin[@]}" nginx -c "$work/nginx.conf" -p "$work" &
"${pin[@]}" "$build"/src/velta-home --headless --host 127.0.0.1 --port 18080 --data "$work/data" \
  > "$work/server.log" 2>&1 &
server_pid=$!
for probe in http://127.0.0.1:18080/api/v1/health http://127.0.0.1:18081/api/v1/health; do
  for _ in $(seq 100); do curl -fsS -o /dev/null "$probe" 2>/dev/null && break; sleep 0.1; done
done
[[ $(curl -fsS http://127.0.0.1:18080/api/v1/health) == "$(curl -fsS http://127.0.0.1:18081/api/v1/health)" ]] ||
  echo "note: the two health bodies differ (version or fields changed)" >&2
sleep 1
echo "idle RSS of velta-home: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"

# Requests/s of one run; wrk's socket errors, if any, go to stderr.
measure() {  # server connections
  local port threads out errors
  if [[ $1 == velta ]]; then port=18080; else port=18081; fi
  threads=${WRK_THREADS:-$(( $2 < load_cpus ? $2 : load_cpus ))}
  out=$(LD_PRELOAD="$work/loopback_sources.so" "${load_pin[@]}" \
    wrk -t "$threads" -c "$2" -d "${secs}s" "http://127.0.0.1:$port/api/v1/health")
  errors=$(grep -E 'Socket errors|Non-2xx' <<<"$out" || true)
  [[ -z $errors ]] || echo "  ($1 c=$2: $errors)" >&2
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

for r in $(seq "$rounds"); do
  for c in "${counts[@]}"; do
    if (( r % 2 )); then order=(velta nginx); else order=(nginx velta); fi
    for s in "${order[@]}"; do
      measure "$s" "$c" >> "$work/$c-$s"
    done
    a=$(tail -1 "$work/$c-velta"); b=$(tail -1 "$work/$c-nginx")
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", a / b }' >> "$work/$c-ratio"
    printf 'round %d c=%-4s velta=%-12s nginx=%-12s ratio=%s\n' "$r" "$c" "$a" "$b" \
      "$(tail -1 "$work/$c-ratio")"
  done
done

med() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "summary over $rounds rounds of ${secs}s (requests/s): median velta, median nginx, median ratio [range]"
for c in "${counts[@]}"; do
  printf 'c=%-4s velta=%-12s nginx=%-12s ratio=%s [%s..%s]\n' "$c" "$(med "$work/$c-velta")" \
    "$(med "$work/$c-nginx")" "$(med "$work/$c-ratio")" "$(sort -g "$work/$c-ratio" | head -1)" \
    "$(sort -g "$work/$c-ratio" | tail -1)"
done
echo "RSS of velta-home after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
