#!/usr/bin/env bash
# Load on GET /api/v1/health with keep-alive, side by side with nginx answering
# the same JSON with `return 200`. Loopback only, bounded in time.
#   bench/health_wrk.sh [seconds-per-run]
# CORES=0,1 pins both servers to those CPUs (nginx then gets one worker per
# CPU) and wrk to the CPUs outside them, as a 2-core machine would run it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
source bench/pin_cores.sh
pin_cores "${CORES:-}"
scripts/setup.sh --bench
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF >/dev/null
cmake --build build/release --target velta-home >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

source bench/health_nginx.sh
write_health_nginx_conf "$work" "$workers"
"${pin[@]}" nginx -c "$work/nginx.conf" -p "$work" &
"${pin[@]}" build/release/src/velta-home --headless --host 127.0.0.1 --port 18080 --data "$work/data" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do curl -fsS http://127.0.0.1:18080/api/v1/health >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1
echo "idle RSS of velta-home: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"

run() {  # name url connections
  local out
  out=$("${load_pin[@]}" wrk -t "$(( $3 < 4 ? $3 : 4 ))" -c "$3" -d "${secs}s" --latency "$2")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-8s c=%-4s rps=%-12s p50=%-10s p99=%s\n' "$1" "$3" "$rps" "$p50" "$p99"
  echo "$rps" > "$work/$1-$3"
}
# One address holds at most 64 connections: more from wrk would measure the cap.
for c in 1 16 64; do
  run velta http://127.0.0.1:18080/api/v1/health "$c"
  run nginx http://127.0.0.1:18081/api/v1/health "$c"
  awk -v a="$(cat "$work/velta-$c")" -v b="$(cat "$work/nginx-$c")" -v c="$c" \
    'BEGIN { printf "ratio    c=%-4s velta/nginx=%.2f\n", c, a / b }'
done
echo "RSS of velta-home after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
