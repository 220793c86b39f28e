#!/usr/bin/env bash
# Resolve latency over a synthetic library with every probe stored: the
# Release server on 127.0.0.1 answers resolve requests for varied works
# (films, episodes, anime) at 16 connections: works the library holds, works
# it lacks (every answer a 404), and anime episodes asked for by the absolute
# number alone (every episode of the series is then a candidate, so each
# answer takes the 12-candidate path); next to /api/v1/me on the same server
# (the bearer guard and nothing else); plus the time find_work takes alone
# per request. Loopback only, bounded in time.
#   [BUILD_DIR=build/release] bench/resolve_bench.sh [files] [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-50000}
secs=${2:-10}
build=${BUILD_DIR:-build/release}
port=${PORT:-18095}
scripts/setup.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF -DVELTA_BENCH=ON >/dev/null
cmake --build "$build" --target velta-home resolve_bench >/dev/null

work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

python3 bench/make_library.py "$files" "$work/media"
token=bench-token-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "== preparing $files files"
"$build/bench/resolve_bench" "$work/media" "$work/data" "$work/queries" "$token"

"$build/src/velta-home" --headless --host 127.0.0.1 --port "$port" --media "$work/media" \
  --data "$work/data" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done
# The start rescan of the unchanged library, before any load.
for _ in $(seq 600); do grep -q '^scan (start)' "$work/server.log" && break; sleep 0.1; done
grep '^scan (start)' "$work/server.log"

cat > "$work/resolve.lua" <<'LUA'
local paths = {}
for line in io.lines(os.getenv("QUERIES")) do paths[#paths + 1] = line end
local auth = { ["Authorization"] = "Bearer " .. os.getenv("TOKEN") }
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("offset", counter * 997)
end
local i = 0
function request()
  i = i + 1
  return wrk.format("GET", paths[((offset + i) % #paths) + 1], auth)
end
LUA
first=$(head -n 1 "$work/queries")
curl -fsS -H "Authorization: Bearer $token" "http://127.0.0.1:$port$first" | head -c 600; echo

run() {  # name lua-or-empty url
  local out
  if [[ -n $2 ]]; then
    out=$(QUERIES="${QUERIES:-$work/queries}" TOKEN="$token" wrk -t 4 -c 16 -d "${secs}s" --latency -s "$2" "$3")
  else
    out=$(wrk -t 4 -c 16 -d "${secs}s" --latency -H "Authorization: Bearer $token" "$3")
  fi
  local rps p50 p99 bad
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-8s c=16 rps=%-10s p50=%-9s p99=%-9s non-2xx=%s\n' "$1" "$rps" "$p50" "$p99" "${bad:-0}"
}
# Warm the page cache and the server's caches once.
QUERIES="$work/queries" TOKEN="$token" wrk -t 4 -c 16 -d 2s -s "$work/resolve.lua" "http://127.0.0.1:$port" >/dev/null
for _ in 1 2; do
  run resolve "$work/resolve.lua" "http://127.0.0.1:$port"
  QUERIES="$work/queries.absent" run absent "$work/resolve.lua" "http://127.0.0.1:$port"
  QUERIES="$work/queries.numbered" run numbered "$work/resolve.lua" "http://127.0.0.1:$port"
  run me "" "http://127.0.0.1:$port/api/v1/me"
done
echo "RSS of velta-home after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
