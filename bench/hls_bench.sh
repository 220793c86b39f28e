#!/usr/bin/env bash
# HLS: our release server's remuxed presentation against ffmpeg's own fMP4
# HLS muxer (and its output served by nginx), alternated in one run.
#   bench/hls_bench.sh [rounds]
# 1. Start: master playlist request to the last byte of the first media
#    segment on a new session (new sid, probe and plan cached), against
#    ffmpeg's time from its start to its first complete segment.
# 2. hls.js in headless Chromium (tests/browser/play_hls.mjs): time to
#    `playing`, and after a seek to an unbuffered point the time to `seeked`
#    (resumed) and to 0.5 s of playback past it, on our server (new sid each
#    time) and on a static fMP4 HLS made by ffmpeg beforehand and served by
#    nginx.
# 3. 8 clients, each reading its own session segment by segment at SPEED
#    (default 10) times real time after a 30 s head start: peak RSS of the
#    server and of its ffmpeg children, and their CPU per media second.
# Medians over the rounds and their ratios. Media: 10 minutes of 1280x720
# H.264 (4 Mb/s, a keyframe every 2 s) with AAC in Matroska, made once with
# ffmpeg under the build folder, with its static HLS next to it.
# CORES=0,1 pins the server (and so its ffmpeg children), nginx and the
# reference ffmpeg to those CPUs, and the clients and Chromium to the others.
# BUILD_DIR names the release build folder (default build/release).
# Loopback only (ports 18180 and 18181), bounded in count and time.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
speed=${SPEED:-10}
build=${BUILD_DIR:-build/release}
port=18180
nginx_port=18181
source bench/pin_cores.sh
pin_cores "${CORES:-}"
scripts/setup.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF -DVELTA_BENCH=ON >/dev/null
if ! out=$(cmake --build "$build" --target velta-home 2>&1); then
  echo "$out" | tail -20 >&2
  exit 1
fi
for p in $port $nginx_port; do
  if curl -s -o /dev/null "http://127.0.0.1:$p/"; then
    echo "port $p on 127.0.0.1 is taken" >&2
    exit 1
  fi
done

# The media, made once: one file under two names (two files to the index,
# so the per-file session cap leaves room for 8 sessions), and its static HLS.
media=$build/bench-media
film="$media/library/Bench Film (2001).mkv"
twin="$media/library/Bench Twin (2002).mkv"
static=$media/static
mkdir -p "$media/library"
if [[ ! -f $film ]]; then
  echo "making $film (10 minutes of 720p H.264 and AAC, once; a few minutes)"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 600 -filter_threads 1 \
    -vf noise=alls=10:allf=t -c:v libx264 -threads 1 -preset veryfast -b:v 4M \
    -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 \
    "$media/film.part.mkv"
  mv "$media/film.part.mkv" "$film"
fi
[[ -f $twin ]] || ln "$film" "$twin" 2>/dev/null || cp "$film" "$twin"
if [[ ! -f $static/stream.m3u8 ]]; then
  rm -rf "$static" "$static.part"
  mkdir -p "$static.part"
  ffmpeg -nostdin -v error -i "$film" -c copy -f hls -hls_segment_type fmp4 -hls_time 4 \
    -hls_playlist_type vod -hls_fmp4_init_filename init.mp4 \
    -hls_segment_filename "$static.part/seg%d.m4s" "$static.part/stream.m3u8"
  mv "$static.part" "$static"
fi
media=$(cd "$media" && pwd)

source bench/work_dir.sh

cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types {
    application/vnd.apple.mpegurl m3u8;
    video/mp4 mp4;
    video/iso.segment m4s;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    root $media/static;
  }
}
CONF
"${pin[@]}" nginx -c "$work/nginx.conf" -p "$work" &

start_server() {
  "${pin[@]}" "$build"/src/velta-home --headless --host 127.0.0.1 --port $port \
    --data "$work/data" --media "$media/library" >> "$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do curl -fsS -o /dev/null "http://127.0.0.1:$port/api/v1/health" 2>/dev/null && break; sleep 0.1; done
  # The files' ids once both are indexed and probed, with signed master URLs.
  signed=
  for _ in $(seq 300); do
    signed=$(python3 bench/hls_client.py sign "$work/data/home.sqlite" \
      "Bench Film (2001).mkv" "Bench Twin (2002).mkv" 2>/dev/null) && break
    sleep 0.1
  done
  [[ -n $signed ]] || { echo "the server did not index and probe $film" >&2; exit 1; }
  film_master="http://127.0.0.1:$port$(sed -n 1p <<<"$signed")"
  twin_master="http://127.0.0.1:$port$(sed -n 2p <<<"$signed")"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
}
start_server
for _ in $(seq 50); do curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/stream.m3u8" 2>/dev/null && break; sleep 0.1; done
# The static presentation gets the master playlist our server writes.
curl -fsS "$film_master&sid=attrs" | sed 's|^stream\.m3u8?.*|stream.m3u8|' > "$static/master.m3u8"
static_master="http://127.0.0.1:$nginx_port/master.m3u8"
client() { "${load_pin[@]}" python3 bench/hls_client.py "$@"; }
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[2])[sys.argv[1]])' "$1" "$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
results=$work/results
: > "$results"
echo "media: $(ffprobe -v error -show_entries format=duration,bit_rate -of csv=p=0 "$film") (s, b/s)"

# 1. The first media segment.
velta_first() {
  local out
  out=$(client first "$film_master&sid=first$1")
  echo "velta-first $(field ms "$out")" >> "$results"
  printf '  velta  %7.1f ms (playlist %s ms, init %s ms; segment 0: %s s, %s bytes)\n' \
    "$(field ms "$out")" "$(field playlistMs "$out")" "$(field initMs "$out")" \
    "$(field segmentSec "$out")" "$(field segmentBytes "$out")"
}
ffmpeg_first() {
  local out
  out=$(client ffmpeg-first "$work/ffmpeg-$1" "$film" "${pin[@]}")
  rm -rf "$work/ffmpeg-$1"
  echo "ffmpeg-first $(field ms "$out")" >> "$results"
  printf '  ffmpeg %7.1f ms (segment 0: %s bytes)\n' "$(field ms "$out")" "$(field segmentBytes "$out")"
}
echo "1. first media segment of a new session"
out=$(client first "$film_master&sid=first0")
echo "  velta first play of the file (plan built): $(field ms "$out") ms"
client ffmpeg-first "$work/ffmpeg-0" "$film" "${pin[@]}" >/dev/null
rm -rf "$work/ffmpeg-0"
for round in $(seq "$rounds"); do
  echo " round $round"
  if (( round % 2 )); then velta_first "$round"; ffmpeg_first "$round"; else ffmpeg_first "$round"; velta_first "$round"; fi
done

# 2. hls.js: playing, and a seek to an unbuffered point.
play() {  # name url
  local out
  if ! out=$("${load_pin[@]}" node tests/browser/play_hls.mjs --time-limit=40 "$2"); then
    echo "  $1 failed: $out" >&2
    exit 1
  fi
  echo "$1-playing $(field playingMs "$out")" >> "$results"
  echo "$1-resumed $(field resumedMs "$out")" >> "$results"
  echo "$1-seeked $(field seekedMs "$out")" >> "$results"
  printf '  %-6s playing %5s ms; seek to %s s: seeked %5s ms, 0.5 s played on %5s ms\n' "$1" \
    "$(field playingMs "$out")" "$(field seekTo "$out")" "$(field resumedMs "$out")" "$(field seekedMs "$out")"
}
echo "2. hls.js in Chromium"
for round in $(seq "$rounds"); do
  echo " round $round"
  if (( round % 2 )); then
    play velta "$film_master&sid=play$round"; play nginx "$static_master"
  else
    play nginx "$static_master"; play velta "$film_master&sid=play$round"
  fi
done

# 3. 8 sessions at once, on a restarted server (probes stored, nothing else).
echo "3. 8 sessions read at ${speed}x real time, on a restarted server"
stop_server
start_server
sleep 1
echo "  idle RSS of the server: $(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status") KiB"
urls=()
for i in 1 2 3 4; do urls+=("$film_master&sid=eight$i" "$twin_master&sid=eight$i"); done
client play "$server_pid" "$speed" "${urls[@]}"

echo "medians over $rounds rounds:"
for key in first playing resumed seeked; do
  a=$(awk -v k="velta-$key" '$1 == k { print $2 }' "$results" | median)
  b=$(awk -v k="ffmpeg-$key" -v n="nginx-$key" '$1 == k || $1 == n { print $2 }' "$results" | median)
  ref=$([[ $key == first ]] && echo ffmpeg || echo nginx)
  awk -v k="$key" -v a="$a" -v b="$b" -v r="$ref" 'BEGIN {
    printf "  %-8s velta %7.1f ms | %-6s %7.1f ms | ratio %.2f\n", k, a, r, b, a / b }'
done
echo "goals: first <= 1.3x ffmpeg, playing <= 1.5x nginx, seek (resumed) <= 400 ms"
echo "(seeked: until playback is 0.5 s past the seek point, so at least 500 ms)"
