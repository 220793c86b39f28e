#!/usr/bin/env bash
# Cleartext HTTP/2 (prior knowledge): our release server against nginx
# (`listen ... http2`, sendfile on), alternated in one run, for:
#   health  h2load on GET /api/v1/health at 1, 16 and 128 connections x 10
#           streams (-m 10), requests/s;
#   file    one 1 GiB file over one HTTP/2 connection (h2load -n 1 -c 1),
#           MiB/s;
#   http1   wrk on the same health route over HTTP/1.1 at 16 connections, to
#           see that the protocol detection costs HTTP/1.1 nothing.
# Each round runs every case on both servers; at the end, per case, the
# median of the per-round ratios velta/nginx and their range.
#   bench/h2_bench.sh [seconds-per-run] [rounds]
# SERVER_CPUS=2-5 pins both servers to those CPUs (nginx then gets one worker
# per CPU), CLIENT_CPUS=6-13 pins h2load and wrk. BUILD_DIR names the release
# build folder (default build/release); the 1 GiB file is made once, under it.
# h2load connects from one address, and our server holds at most 64
# connections per address (past that, a new one closes an idle one): the 128
# case also shows how the cap behaves under load; h2load's failures, if any,
# are printed. Loopback only, bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-5}
build=${BUILD_DIR:-build/release}
source bench/pin_cores.sh
pin_cores "${SERVER_CPUS:-}"
if [[ -n ${CLIENT_CPUS:-} ]]; then
  load_pin=(taskset -c "$CLIENT_CPUS")
  echo "h2load and wrk on CPUs $CLIENT_CPUS"
fi
client_threads=$("${load_pin[@]}" nproc)
scripts/setup.sh --bench
for tool in h2load wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (nghttp2-client, wrk, nginx)" >&2; exit 1; }
done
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

body='{"service":"velta-home","version":"0.1.0","contract":"1.0.0","reach":"home","sid":true,"kind":"library","library":true,"diagnostics":true}'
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
    listen 127.0.0.1:18083 http2;
    location = /api/v1/health {
      default_type application/json;
      return 200 '$body';
    }
    location = /big.mkv { root $media; }
  }
}
CONF

"${pin[@]}" nginx -c "$work/nginx.conf" -p "$work" &
"${pin[@]}" "$build"/src/velta-home --headless --host 127.0.0.1 --port 18080 --data "$work/data" \
  --media "$media" > "$work/server.log" 2>&1 &
server_pid=$!
for probe in http://127.0.0.1:18080/api/v1/health http://127.0.0.1:18081/api/v1/health; do
  for _ in $(seq 100); do curl -fsS -o /dev/null "$probe" 2>/dev/null && break; sleep 0.1; done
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
velta_file="http://127.0.0.1:18080$file_path"
nginx_file="http://127.0.0.1:18083/big.mkv"
[[ $(curl -fsS --http2-prior-knowledge "http://127.0.0.1:18080/api/v1/health") == "$(curl -fsS --http2-prior-knowledge "http://127.0.0.1:18083/api/v1/health")" ]] ||
  echo "note: the two health bodies differ (version or fields changed)" >&2
[[ $(curl -fsS --http2-prior-knowledge -r 5-9 "$velta_file" | od -An -tx1) == \
   $(curl -fsS --http2-prior-knowledge -r 5-9 "$nginx_file" | od -An -tx1) ]] ||
  { echo "the two servers do not send the same file bytes" >&2; exit 1; }
sleep 1

# One figure on stdout: requests/s, or MiB/s for the file.
health_h2() {  # url connections
  local threads=$(( $2 < client_threads ? $2 : client_threads ))
  local out
  out=$("${load_pin[@]}" h2load -c "$2" -m 10 -t "$threads" -D "$secs" --warm-up-time=1 "$1" 2>&1)
  local failed
  failed=$(awk '/^requests:/ {print $10}' <<<"$out")
  [[ ${failed:-0} == 0 ]] || echo "  ($1 c=$2: $failed requests failed)" >&2
  awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"
}
file_h2() {  # url
  local t0 t1
  t0=$(date +%s.%N)
  "${load_pin[@]}" h2load -n 1 -c 1 -m 1 "$1" > "$work/file.out" 2>&1
  t1=$(date +%s.%N)
  grep -q '1 succeeded' "$work/file.out" || { cat "$work/file.out" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", 1024 / (b - a) }'
}
health_h1() {  # url
  "${load_pin[@]}" wrk -t 4 -c 16 -d "${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

cases=("h2-c1" "h2-c16" "h2-c128" "file" "h1-c16")
measure() {  # case server
  local port h2port url
  if [[ $2 == velta ]]; then port=18080; h2port=18080; else port=18081; h2port=18083; fi
  case $1 in
    h2-c*) health_h2 "http://127.0.0.1:$h2port/api/v1/health" "${1#h2-c}" ;;
    file) if [[ $2 == velta ]]; then file_h2 "$velta_file"; else file_h2 "$nginx_file"; fi ;;
    h1-c16) health_h1 "http://127.0.0.1:$port/api/v1/health" ;;
  esac
}

for r in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    # Alternate which server goes first from round to round.
    if (( r % 2 )); then order=(velta nginx); else order=(nginx velta); fi
    for s in "${order[@]}"; do
      v=$(measure "$c" "$s")
      echo "$v" >> "$work/$c-$s"
    done
    a=$(tail -1 "$work/$c-velta"); b=$(tail -1 "$work/$c-nginx")
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", a / b }' >> "$work/$c-ratio"
    printf 'round %d %-8s velta=%-12s nginx=%-12s ratio=%s\n' "$r" "$c" "$a" "$b" "$(tail -1 "$work/$c-ratio")"
  done
done

echo "summary over $rounds rounds (requests/s; MiB/s for file): median velta, median nginx, median ratio [range]"
for c in "${cases[@]}"; do
  med() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf '%-8s velta=%-12s nginx=%-12s ratio=%s [%s..%s]\n' "$c" "$(med "$work/$c-velta")" \
    "$(med "$work/$c-nginx")" "$(med "$work/$c-ratio")" "$(sort -g "$work/$c-ratio" | head -1)" \
    "$(sort -g "$work/$c-ratio" | tail -1)"
done
echo "RSS of velta-home after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
