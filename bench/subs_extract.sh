#!/usr/bin/env bash
# Background subtitle extraction against plain ffmpeg, on a 10-minute file with
# a SubRip and an ASS stream, and the health route's latency while it runs.
#   bench/subs_extract.sh [rounds] [copies]
# Each round times plain ffmpeg, then starts the server on a fresh data folder
# over a library of `copies` links to the file (so the queue extracts them one
# after another) and reads the per-file pass times from its log.
# WAIT_SECONDS (default 120) bounds the wait for the server's passes.
# Loopback only; every load and wait is bounded in count and time.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
copies=${2:-6}
wait_seconds=${WAIT_SECONDS:-120}
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF >/dev/null
cmake --build build/release --target velta-home >/dev/null
server_bin=$PWD/build/release/src/velta-home

# --- the media, made once ----------------------------------------------------
media_cache=$PWD/build/release/bench-media
input=$media_cache/long_subs.mkv
duration=600
make_long_subs() {
  local texts
  texts=$(mktemp -d)
  # One cue every 2 s: 0.0-1.5, 2.0-3.5, ...
  python3 - "$texts" "$duration" <<'EOF'
import sys
folder, duration = sys.argv[1], int(sys.argv[2])
def t(ms, sep):
    h, ms = divmod(ms, 3600000)
    m, ms = divmod(ms, 60000)
    s, ms = divmod(ms, 1000)
    return f"{h:02}:{m:02}:{s:02}{sep}{ms:03}"
with open(f"{folder}/cues.srt", "w", encoding="utf-8") as srt:
    for i in range(duration // 2):
        srt.write(f"{i + 1}\n{t(i * 2000, ',')} --> {t(i * 2000 + 1500, ',')}\nLine {i + 1} of the film\n\n")
with open(f"{folder}/cues.ass", "w", encoding="utf-8") as ass:
    ass.write("[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
              "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
              "Style: Default,Arial,24,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n"
              "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n")
    for i in range(duration // 2):
        ass.write(f"Dialogue: 0,{t(i * 2000, '.')[1:-1]},{t(i * 2000 + 1500, '.')[1:-1]},Default,,0,0,0,,{{\\i1}}Styled line {i + 1}{{\\i0}}\n")
EOF
  local tmp=$media_cache/.partial.$$.mkv
  if ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc2=size=640x360:rate=24:duration=$duration" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$duration" \
      -i "$texts/cues.srt" -i "$texts/cues.ass" \
      -map 0:v -map 1:a -map 2:s -map 3:s \
      -c:v libx264 -preset ultrafast -threads 1 -b:v 800k -pix_fmt yuv420p -g 48 \
      -c:a aac -b:a 64k -ac 2 -c:s:0 srt -c:s:1 ass \
      -metadata:s:s:0 language=eng -metadata:s:s:1 language=eng \
      -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1 "$tmp"; then
    mv -f "$tmp" "$input"
  else
    rm -f "$tmp"
    rm -rf "$texts"
    echo "subs_extract: could not make $input" >&2
    exit 1
  fi
  rm -rf "$texts"
}
mkdir -p "$media_cache"
if [[ ! -s $input ]]; then
  echo "making $input (10 minutes of 640x360, once)"
  make_long_subs
fi

# --- the library and the helpers ---------------------------------------------
work=$(mktemp -d -p "$PWD/build/release" subs-bench.XXXXXX)
server_pid=
stop_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

for i in $(seq 1 "$copies"); do
  mkdir -p "$work/media/Film $i"
  ln "$input" "$work/media/Film $i/long_subs.mkv" 2>/dev/null ||
    cp "$input" "$work/media/Film $i/long_subs.mkv"
done

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Sequential keep-alive GETs of the health route until STOP_FILE appears, at
# most MAX_SECONDS and MAX_COUNT; one line per request: wall time, ms.
health_probe() {  # port out stop_file max_seconds
  python3 - "$@" <<'EOF'
import http.client, os, sys, time
port, out, stop, max_seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
max_count = 500000
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
end = time.monotonic() + max_seconds
with open(out, "w") as f:
    for n in range(max_count):
        if time.monotonic() > end or (n % 64 == 0 and os.path.exists(stop)):
            break
        wall = time.time()
        t0 = time.perf_counter()
        try:
            conn.request("GET", "/api/v1/health")
            r = conn.getresponse()
            r.read()
            ok = r.status == 200
        except OSError:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            ok = False
        if ok:
            f.write(f"{wall:.6f} {(time.perf_counter() - t0) * 1000:.4f}\n")
EOF
}

# p99 (ms) and count of the samples in FILE, all of them or only those inside
# the windows "start end" (wall seconds) listed in WINDOWS.
p99_of() {  # file [windows]
  python3 - "$@" <<'EOF'
import sys
samples = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
if len(sys.argv) > 2:
    windows = [tuple(map(float, l.split())) for l in open(sys.argv[2]) if l.strip()]
    samples = [s for s in samples if any(a <= s[0] <= b for a, b in windows)]
lat = sorted(s[1] for s in samples)
if not lat:
    print("n/a 0")
else:
    print(f"{lat[min(len(lat) - 1, int(len(lat) * 0.99))]:.3f} {len(lat)}")
EOF
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Starts the server on a fresh data folder; its standard output lines go to
# LOG prefixed with the wall time they arrived at.
start_server() {  # round
  local data=$work/data-$1
  rm -rf "$data"
  port=$(free_port)
  log=$work/server-$1.log
  : > "$log"
  HOME_SERVER_HOST=127.0.0.1 HOME_SERVER_PORT=$port HOME_SERVER_MEDIA=$work/media \
    HOME_SERVER_DATA=$data HOME_SERVER_RESCAN_MIN=0 \
    "$server_bin" --headless \
    > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >> "$log") \
    2> "$work/server-$1.err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q ' listening on ' "$log" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "subs_extract: the server did not start; its error output:" >&2
  cat "$work/server-$1.err" >&2
  exit 1
}

# Pass lines for our library: "end_wall ms".
pass_lines() {  # log
  sed -nE "s|^([0-9.]+) subtitles: extracted [0-9]+ streams? of $work/media/.* in ([0-9.]+) ms\$|\\1 \\2|p" "$1"
}

# --- the rounds ----------------------------------------------------------------
echo "input: $input ($(du -h "$input" | cut -f1), ${duration} s); $copies copies; $rounds rounds"
: > "$work/plain"; : > "$work/plain2"; : > "$work/pass"; : > "$work/busy"; : > "$work/idle"
timed_out=0
for r in $(seq 1 "$rounds"); do
  # (a) the reference: plain ffmpeg, the first subtitle stream; then both
  # streams as the pass writes them.
  t0=$(now_ms)
  ffmpeg -nostdin -v error -y -i "$input" -map 0:s:0 "$work/plain.vtt"
  plain_ms=$(( $(now_ms) - t0 ))
  echo "$plain_ms" >> "$work/plain"
  t0=$(now_ms)
  ffmpeg -nostdin -v error -y -i "$input" \
    -map 0:2 -c:s webvtt -f webvtt "$work/2.vtt" -map 0:3 -c:s webvtt -f webvtt "$work/3.vtt"
  plain2_ms=$(( $(now_ms) - t0 ))
  echo "$plain2_ms" >> "$work/plain2"

  # (b) the server, with health requests running from the start.
  start_server "$r"
  stop_file=$work/stop-$r
  rm -f "$stop_file"
  health_probe "$port" "$work/health-$r" "$stop_file" "$(( wait_seconds + 10 ))" &
  probe_pid=$!
  deadline=$(( $(now_ms) + wait_seconds * 1000 ))
  while (( $(pass_lines "$log" | wc -l) < copies )); do
    if (( $(now_ms) > deadline )); then
      timed_out=1
      break
    fi
    sleep 0.1
  done
  touch "$stop_file"
  wait "$probe_pid" || true
  if (( timed_out )); then
    got=$(pass_lines "$log" | wc -l)
    echo "subs_extract: round $r: only $got of $copies 'subtitles: extracted ... ms' lines within ${wait_seconds} s; no pass figures" >&2
  fi
  pass_lines "$log" | awk '{ print $2 }' > "$work/pass-$r"
  pass_lines "$log" | awk '{ printf "%.6f %.6f\n", $1 - $2 / 1000, $1 }' > "$work/windows-$r"
  busy=$(p99_of "$work/health-$r" "$work/windows-$r")

  # The same server idle: its passes are done (or never came).
  rm -f "$stop_file"
  health_probe "$port" "$work/idle-$r" "$stop_file" 3
  idle=$(p99_of "$work/idle-$r")
  stop_server

  pass_med=$(median < "$work/pass-$r")
  cat "$work/pass-$r" >> "$work/pass"
  echo "${busy% *}" >> "$work/busy"
  echo "${idle% *}" >> "$work/idle"
  printf 'round %s: plain %s ms, plain both streams %s ms, pass per file (median of %s) %s ms, health p99 %s ms (%s requests) extracting, %s ms (%s) idle\n' \
    "$r" "$plain_ms" "$plain2_ms" "$(wc -l < "$work/pass-$r")" "$pass_med" \
    "${busy% *}" "${busy#* }" "${idle% *}" "${idle#* }"
  (( timed_out )) && break
done

# --- the summary ----------------------------------------------------------------
plain=$(median < "$work/plain")
plain2=$(median < "$work/plain2")
pass=$(awk '$1 != "n/a"' "$work/pass" | median)
busy=$(awk '$1 != "n/a"' "$work/busy" | median)
idle=$(awk '$1 != "n/a"' "$work/idle" | median)
echo "plain ffmpeg (first subtitle stream): $plain ms, $(awk -v d=$duration -v m="$plain" 'BEGIN { printf "%.0f", d / (m / 1000) }')x real time"
echo "plain ffmpeg (both streams):          $plain2 ms, $(awk -v d=$duration -v m="$plain2" 'BEGIN { printf "%.0f", d / (m / 1000) }')x real time"
if [[ $pass == n/a ]]; then
  echo "server pass per file: n/a (no pass finished within ${wait_seconds} s)"
else
  echo "server pass per file (median):        $pass ms, $(awk -v d=$duration -v m="$pass" 'BEGIN { printf "%.0f", d / (m / 1000) }')x real time"
  awk -v a="$pass" -v b="$plain" -v c="$plain2" \
    'BEGIN { printf "ratio pass/plain = %.2f (goal <= 1.2); pass/plain both streams = %.2f\n", a / b, a / c }'
fi
echo "health p99 during extraction: $busy ms (goal < 5 ms); idle: $idle ms"
(( timed_out )) && exit 1
exit 0
