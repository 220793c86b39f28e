#!/usr/bin/env bash
# Identification of a 10,000-file synthetic library (2,000 films, 300 series
# with 8,000 episodes) against a fake TMDB on loopback that allows 40 requests
# a second (429 with Retry-After: 1 beyond that). Reports the requests per
# identified film and per episode, the identification's wall time next to the
# floor the server's own limit of 20 requests a second sets, how many files
# got the right work, and the health route's p99 during the run and idle.
#   [BUILD_DIR=build/release] [CORES=2-15] [TIMEOUT=1200] [TMDB_YEAR_SLACK=1] \
#     bench/identify_bench.sh
# TMDB_YEAR_SLACK: how many years from the searched one the fake's film search
# still returns works (0: the exact year only); TMDB_RATE (default 40) the
# requests a second the fake answers before it answers 429.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
timeout_s=${TIMEOUT:-1200}
pin=()
[[ -n ${CORES:-} ]] && pin=(taskset -c "$CORES")
scripts/setup.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF -DVELTA_BENCH=ON >/dev/null
cmake --build "$build" --target velta-home >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

python3 bench/make_id_library.py "$work/lib" "$work/catalogue.json"
total=$(find "$work/lib" -type f -name '*.mkv' | wc -l)
"${pin[@]}" python3 bench/fake_tmdb.py "$work/catalogue.json" "$work/tmdb.port" "$work/tmdb.log" &
for _ in $(seq 100); do [[ -s $work/tmdb.port ]] && break; sleep 0.1; done
tmdb="http://127.0.0.1:$(cat "$work/tmdb.port")"

password=bench-owner-password
start=$(date +%s.%N)
HOME_SERVER_MEDIA="$work/lib" HOME_SERVER_TMDB_URL="$tmdb" \
  HOME_SERVER_TMDB_KEY=0123456789abcdef0123456789abcdef HOME_SERVER_PASSWORD=$password \
  HOME_SERVER_RESCAN_MIN=0 \
  "${pin[@]}" "$build/src/velta-home" --headless --host 127.0.0.1 --port 0 --data "$work/data" \
  > "$work/server.log" 2>&1 &
for _ in $(seq 100); do grep -q 'listening on' "$work/server.log" && break; sleep 0.1; done
base="http://$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$work/server.log" | head -1)"
curl -fsS -c "$work/cookies" -H 'Content-Type: application/json' \
  -d "{\"password\":\"$password\"}" "$base/api/local/login" >/dev/null

p99() {  # seconds: wrk's 99th percentile of the health route, in ms
  wrk -t 2 -c 4 -d "${1}s" --latency "$base/api/v1/health" |
    awk '$1 == "99%" { v = $2; if (v ~ /us$/) v /= 1000; else if (v ~ /ms$/) v += 0;
                      else if (v ~ /s$/) v *= 1000; printf "%.2f\n", v }'
}

# Health load in 10-second rounds while the shelf reports files pending.
: > "$work/p99-run"
(while [[ ! -e $work/stop ]]; do p99 10 >> "$work/p99-run"; done) &
loader=$!
scanned=""
status=""
while :; do
  now=$(date +%s.%N)
  status=$(curl -fsS -b "$work/cookies" "$base/api/local/shelf" || true)
  read -r files pending < <(python3 -c 'import json,sys
try: s = json.loads(sys.argv[1]); print(s["total"], s["pending"])
except Exception: print(0, -1)' "$status")
  [[ -z $scanned && $files -ge $total ]] && scanned=$now
  [[ -n $scanned && $pending -eq 0 ]] && break
  if awk -v a="$start" -v b="$now" -v t="$timeout_s" 'BEGIN { exit !(b - a > t) }'; then
    echo "aborted after ${timeout_s}s: $files files, $pending pending"
    break
  fi
  sleep 0.5
done
done_at=$(date +%s.%N)
touch "$work/stop"
wait "$loader" || true
idle=$(p99 10)

curl -fsS "$tmdb/__stats" > "$work/stats.json"
sqlite3 -separator $'\t' "$work/data/home.sqlite" \
  "SELECT f.rel, IFNULL(i.tmdb_id, ''), IFNULL(i.source, 'pending') FROM files f
   LEFT JOIN identities i ON i.file_id = f.id AND i.size = f.size AND i.mtime = f.mtime" \
  > "$work/identities.tsv"
python3 - "$work" "$start" "${scanned:-$done_at}" "$done_at" "$idle" <<'EOF'
import json, statistics, sys
work, start, scanned, done, idle = sys.argv[1], *map(float, sys.argv[2:4]), float(sys.argv[4]), sys.argv[5]
cat = json.load(open(f"{work}/catalogue.json", encoding="utf-8"))
stats = json.load(open(f"{work}/stats.json"))
answers = cat["answers"]
rows = [line.rstrip("\n").split("\t") for line in open(f"{work}/identities.tsv", encoding="utf-8")]
tally = {"film": [0, 0, 0, 0], "episode": [0, 0, 0, 0]}  # files, right, wrong, none/pending
wrong = []
for rel, tmdb_id, source in rows:
    part = "episode" if rel.split("/")[0] in ("Series", "Сериалы") else "film"
    t = tally[part]
    t[0] += 1
    if not tmdb_id:
        t[3] += 1
        if len(wrong) < 12:
            wrong.append(f"  {source:7} {rel}")
    elif int(tmdb_id) == answers.get(rel):
        t[1] += 1
    else:
        t[2] += 1
        if len(wrong) < 12:
            wrong.append(f"  wrong   {rel} -> {tmdb_id} (want {answers.get(rel)})")
c = stats["counts"]
film_req = c.get("/3/search/movie", 0) + c.get("/3/movie/{id}/alternative_titles", 0)
tv_req = c.get("/3/search/tv", 0)
requests = sum(c.values())
run = (stats["last"] - stats["first"]) if stats["first"] else 0.0
floor = requests / 20
print(f"== {len(rows)} files: scan {scanned - start:.1f} s, scan + identification {done - start:.1f} s")
print("TMDB requests: " + ", ".join(f"{k} {v}" for k, v in sorted(c.items()))
      + f"; answered 429: {stats['limited']}; searches without rows: {stats['emptyTotal']}")
for part, (n, right, bad, none) in tally.items():
    req = film_req if part == "film" else tv_req
    print(f"{part + 's':9} {right}/{n} right, {bad} wrong, {none} unidentified; "
          f"{req} requests = {req / max(right + bad, 1):.3f} per identified {part}")
print(f"identification: {run:.1f} s for {requests} requests; floor at 20/s {floor:.1f} s; "
      f"ratio {run / floor if floor else 0:.2f}")
p = [float(v) for v in open(f"{work}/p99-run") if v.strip()]
if p:
    print(f"health p99 during the run: median {statistics.median(p):.2f} ms, "
          f"worst {max(p):.2f} ms over {len(p)} rounds of 10 s; idle after {idle} ms")
if wrong:
    print("first files without the right work:")
    print("\n".join(wrong))
# Why films cost more than one request: the rows whose alternative titles
# were asked for, next to the search they followed.
works = {w["id"]: w for w in cat["works"]}
def norm(text):
    return " ".join("".join(ch if ch.isalnum() else " " for ch in text.casefold().replace("ё", "е")).split())
why = {}
search = None
from urllib.parse import parse_qs, urlsplit, unquote
for line in open(f"{work}/tmdb.log", encoding="utf-8"):
    target = line.split()[2]
    url = urlsplit(target)
    q = {k: v[0] for k, v in parse_qs(url.query).items()}
    if url.path == "/3/search/movie":
        search = (norm(q.get("query", "")), int(q.get("year", "0")))
    elif url.path.endswith("/alternative_titles") and search:
        w = works[int(url.path.split("/")[3])]
        if any(norm(a) == search[0] for a in w["alt"]):
            reason = "the file is named by this work's alternative title"
        elif w["year"] == search[1]:
            reason = "another work of the same year sharing the query's words"
        else:
            reason = "another work a year off sharing the query's words"
        why[reason] = why.get(reason, 0) + 1
if why:
    print("alternative-title requests:")
    for reason, n in sorted(why.items(), key=lambda kv: -kv[1]):
        print(f"  {n:5} {reason}")
if stats["empty"]:
    print("searches without rows (most frequent):")
    for q, n in stats["empty"][:10]:
        print(f"  {n:4} x {q}")
EOF
grep -i 'shelf:\|error' "$work/server.log" | head -5 || true
