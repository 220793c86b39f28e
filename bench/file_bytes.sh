#!/usr/bin/env bash
# File bytes: our release server's signed file endpoint against nginx
# (sendfile on) serving the same 1 GiB file, alternated in one run.
#   bench/file_bytes.sh [seconds-per-run] [rounds]
# Modes: whole-file GETs, and random 1 MiB Range GETs (a small wrk script),
# each at 8 and 64 connections. Prints MiB/s and requests/s of each, and the
# ratio over all rounds. Then the memory of 64 open file streams whose
# clients read slowly, against the server's idle RSS.
# CORES=0-3 pins both servers to those CPUs (nginx then gets one worker per
# CPU) and wrk to the CPUs outside them. BUILD_DIR names the release build
# folder (default build/release); the 1 GiB file is made once, under it.
# Loopback only, bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-3}
build=${BUILD_DIR:-build/release}
source bench/pin_cores.sh
pin_cores "${CORES:-}"
scripts/setup.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF >/dev/null
cmake --build "$build" --target velta-home >/dev/null

media=$build/bench-media
big=$media/big.mkv
size=$((1 << 30))
if [[ ! -f $big || $(stat -c %s "$big") -ne $size ]]; then
  mkdir -p "$media"
  echo "making $big (1 GiB of random bytes, once)"
  head -c "$size" /dev/urandom > "$big.part"
  mv "$big.part" "$big"
fi
media=$(cd "$media" && pwd)

source bench/work_dir.sh

cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:18081;
    location = /big.mkv { root $media; }
  }
}
CONF
cat > "$work/ranges.lua" <<'LUA'
-- Random 1 MiB ranges of the 1 GiB file, different in every thread.
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end
function init(args)
  math.randomseed(os.time() + seed * 7919)
end
function request()
  local first = math.random(0, 1023) * 1048576
  return wrk.format("GET", nil, { Range = "bytes=" .. first .. "-" .. (first + 1048575) })
end
LUA

"${pin[@]}" nginx -c "$work/nginx.conf" -p "$work" &
"${pin[@]}" "$build"/src/velta-home --headless --host 127.0.0.1 --port 18080 --data "$work/data" \
  --media "$media" > "$work/server.log" 2>&1 &
server_pid=$!
for probe in http://127.0.0.1:18080/api/v1/health http://127.0.0.1:18081/big.mkv; do
  for _ in $(seq 100); do curl -fsS -r 0-0 -o /dev/null "$probe" 2>/dev/null && break; sleep 0.1; done
done
# The file's id from the start scan, and a URL signed with the store's key.
file_path=
for _ in $(seq 100); do
  file_path=$(python3 - "$work/data/home.sqlite" <<'PY' 2>/dev/null || true
import base64, hashlib, hmac, sqlite3, sys, time
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
key = db.execute("SELECT value FROM secrets WHERE name = 'signing'").fetchone()[0]
row = db.execute("SELECT id FROM files WHERE rel = 'big.mkv'").fetchone()
if row:
    exp = int(time.time()) + 6 * 3600
    sig = hmac.new(key, f"{row[0]}.{exp}".encode(), hashlib.sha256).digest()
    print(f"/api/v1/file/{row[0]}?exp={exp}&sig={base64.urlsafe_b64encode(sig).decode().rstrip('=')}")
PY
)
  [[ -n $file_path ]] && break
  sleep 0.1
done
[[ -n $file_path ]] || { echo "the server did not index $big" >&2; exit 1; }
velta_url="http://127.0.0.1:18080$file_path"
nginx_url="http://127.0.0.1:18081/big.mkv"
[[ $(curl -fsS -r 5-9 "$velta_url" | od -An -tx1) == $(curl -fsS -r 5-9 "$nginx_url" | od -An -tx1) ]] ||
  { echo "the two servers do not send the same bytes" >&2; exit 1; }
sleep 1
rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }

# Memory: 64 streams (the per-address cap) that each read 64 KiB a second.
idle=$(rss)
python3 - "$velta_url" "$work/streams" <<'PY' &
import socket, sys, time, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
req = f"GET {u.path}?{u.query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
socks = []
for _ in range(64):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.bind(("127.0.0.2", 0))
    s.connect((u.hostname, u.port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    s.recv(65536)
open(sys.argv[2], "w").write("open\n")
end = time.time() + 8
while time.time() < end:
    for s in socks:
        s.recv(65536)
    time.sleep(1)
for s in socks:
    s.close()
PY
reader=$!
for _ in $(seq 100); do [[ -s $work/streams ]] && break; sleep 0.1; done
sleep 3
open_rss=$(rss)
wait "$reader"
awk -v i="$idle" -v o="$open_rss" 'BEGIN {
  printf "RSS idle %d KiB, with 64 slow file streams %d KiB: +%d KiB (goal within %d KiB)\n", i, o, o - i, 64 * 256 }'

run() {  # name url mode connections
  local script=() out
  [[ $3 == range ]] && script=(-s "$work/ranges.lua")
  out=$("${load_pin[@]}" wrk -t "$(( $4 < 4 ? $4 : 4 ))" -c "$4" -d "${secs}s" "${script[@]}" "$2")
  # "12345 requests in 5.00s, 6.03GB read": wrk counts every byte read, of
  # finished and unfinished answers alike (units of 1024).
  awk -v name="$1" -v mode="$3" -v c="$4" '
    /requests in/ {
      done = $1; took = $4 + 0; v = $5; n = v + 0; unit = v; sub(/^[0-9.]+/, "", unit)
      mib = unit == "TB" ? n * 1048576 : unit == "GB" ? n * 1024 : unit == "MB" ? n : unit == "KB" ? n / 1024 : n / 1048576
    }
    END { printf "%s %s %s %.1f %.1f\n", name, mode, c, mib / took, done / took }' <<<"$out" >> "$work/results"
  tail -1 "$work/results" | awk '{ printf "  %-6s %-6s c=%-3s %10.1f MiB/s %10.1f req/s\n", $1, $2, $3, $4, $5 }'
}
for round in $(seq "$rounds"); do
  echo "round $round"
  for mode in whole range; do
    for c in 8 64; do
      if (( round % 2 )); then
        run velta "$velta_url" "$mode" "$c"; run nginx "$nginx_url" "$mode" "$c"
      else
        run nginx "$nginx_url" "$mode" "$c"; run velta "$velta_url" "$mode" "$c"
      fi
    done
  done
done
echo "means over $rounds rounds (whole-file req/s counts only answers finished in a run):"
awk '{ k = $2 " c=" $3; m[$1, k] += $4; r[$1, k] += $5; keys[k] = 1 }
  END { for (k in keys) printf "  %-12s velta %9.1f MiB/s %9.1f req/s | nginx %9.1f MiB/s %9.1f req/s | ratio %.2f MiB/s, %.2f req/s\n",
          k, m["velta", k] / R, r["velta", k] / R, m["nginx", k] / R, r["nginx", k] / R,
          m["velta", k] / m["nginx", k], (r["nginx", k] > 0 ? r["velta", k] / r["nginx", k] : 0) }' \
  R="$rounds" "$work/results" | sort
echo "RSS of velta-home after load: $(rss) KiB"
