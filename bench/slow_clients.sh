#!/usr/bin/env bash
# Health latency while one address holds 1,000 slow or idle connections.
# Against our release server and nginx, in turn: bench/slow_clients.py opens
# 1,000 connections from 127.0.0.2 (idle keep-alive, then trickling heads) and
# wrk loads GET /api/v1/health from 127.0.0.1 meanwhile. Reports wrk's p99 and
# what became of the held connections. Loopback only, bounded in time.
#   bench/slow_clients.sh [seconds-per-run] [connections]
# BUILD_DIR names the release build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
count=${2:-1000}
build=${BUILD_DIR:-build/release}
scripts/setup.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF >/dev/null
cmake --build "$build" --target velta-home >/dev/null
ulimit -n 8192

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

source bench/health_nginx.sh
write_health_nginx_conf "$work"
nginx -c "$work/nginx.conf" -p "$work" &
"$build"/src/velta-home --headless --host 127.0.0.1 --port 18080 --data "$work/data" > "$work/server.log" 2>&1 &
server_pid=$!
for port in 18080 18081; do
  for _ in $(seq 50); do curl -fsS "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done
done
sleep 1

run() {  # name port mode
  local hold=$((secs + 6)) out rps p50 p99 clients
  python3 bench/slow_clients.py --port "$2" --source 127.0.0.2 --count "$count" --mode "$3" \
    --seconds "$hold" --every 3 > "$work/clients" &
  local helper=$!
  for _ in $(seq 300); do grep -q ready "$work/clients" 2>/dev/null && break; sleep 0.1; done
  out=$(wrk -t 4 -c 16 -d "${secs}s" --latency "http://127.0.0.1:$2/api/v1/health")
  wait "$helper"
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  clients=$(tail -1 "$work/clients")
  printf '%-6s %-5s rps=%-10s p50=%-9s p99=%-9s | %s\n' "$1" "$3" "$rps" "$p50" "$p99" "$clients"
}
for mode in idle slow; do
  run velta 18080 "$mode"
  run nginx 18081 "$mode"
done
echo "RSS of velta-home after the runs: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
