#!/usr/bin/env bash
# The owner page in headless Chromium on loopback against the release server,
# with nginx serving the same page files as the reference (alternated in one
# run, see bench/owner_page_bench.mjs):
# 1. bytes of a cold load of the signed-in televisions screen, with and
#    without the font files, and the biggest answers;
# 2. time from navigation start to the shell drawn, our server against nginx
#    (the page's files static, /api/local/ proxied to our server);
# 3. 500 devices and 200 not-playing files answered through page.route: the
#    time to redraw the devices list after a long-poll answer, and the
#    not-playing screen's first draw.
# Prints the figures, the goals and the ratios.
#   [BUILD_DIR=build/release] [SERVER_CPUS=4-5 CLIENT_CPUS=6-14] [LOADS=15] \
#     [UPDATES=20] [NP_LOADS=12] [PROFILE=1] bench/owner_page_bench.sh
# SERVER_CPUS pins our server and nginx (one worker), CLIENT_CPUS node and
# Chromium; unset, nothing is pinned. PROFILE=1 adds a CPU profile of the page
# during five more list updates. Loopback only, a few minutes at most.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
scripts/setup.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF >/dev/null
if ! out=$(cmake --build "$build" --target velta-home 2>&1); then
  echo "$out" | tail -20 >&2
  exit 1
fi

work=$(mktemp -d)
# nginx's worker runs as nobody and reads the copied files.
chmod 755 "$work"
# The node script stops both servers; if it dies first, they go here, by the
# pids they left (checked against their command lines).
finish() {
  local f pid
  for f in nginx.pid server.pid; do
    pid=$(cat "$work/$f" 2>/dev/null) || continue
    if grep -qa -e nginx -e velta-home "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT

# The page as the server embeds it: ui/ and the font subsets cut at build time.
mkdir -p "$work/static/ui/fonts" "$work/media"
cp -R ui/. "$work/static/ui/"
cp "$build"/src/ui/fonts/*.woff2 "$work/static/ui/fonts/"
chmod -R a+rX "$work/static"

binary=$(cd "$build/src" && pwd)/velta-home
if [[ -n ${SERVER_CPUS:-} ]]; then
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$SERVER_CPUS" "$binary" > "$work/velta-home"
  chmod +x "$work/velta-home"
  binary=$work/velta-home
fi
client=()
[[ -n ${CLIENT_CPUS:-} ]] && client=(taskset -c "$CLIENT_CPUS")

VELTA_BINARY=$binary VELTA_TEST_MEDIA_DIR=$work/media BENCH_WORK=$work BENCH_STATIC=$work/static \
  timeout 600 "${client[@]}" node bench/owner_page_bench.mjs
