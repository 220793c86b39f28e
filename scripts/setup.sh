#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and the
# browser tests' npm packages. Idempotent: only missing packages are
# installed, and the script says which.
#   scripts/setup.sh           everything the tests need
#   scripts/setup.sh --bench   that, and the benchmarks' references
#   scripts/setup.sh --run     what building and running the server needs
#   scripts/setup.sh --build   what building the server needs (container builds)
set -euo pipefail
mode=${1:-test}

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev libssl-dev libpcre2-dev libutf8proc-dev libidn2-dev
  libnghttp2-dev nlohmann-json3-dev
  fonttools python3-brotli fonts-inter fonts-manrope
)
case "$mode" in
  --build) ;;
  --run) packages+=(ffmpeg) ;;
  test | --bench)
    packages+=(ffmpeg lld libgtest-dev libbenchmark-dev curl nghttp2-client)
    if [[ "$mode" == --bench ]]; then
      packages+=(wrk nginx-light)
    fi
    # The browser tests: Debian's Chromium driven from Node. A node or npm that
    # came from elsewhere is kept.
    [[ -x /usr/bin/chromium ]] || packages+=(chromium)
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  *)
    echo "setup: unknown mode $mode (--build, --run, --bench or nothing)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[[ "$mode" == test || "$mode" == --bench ]] || exit 0

# The browser tests' npm packages, exactly as locked, whenever the lockfile is
# newer than the last install. npm never fetches a browser here: the tests use
# /usr/bin/chromium.
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [[ ! -f "$browser/node_modules/.package-lock.json" ||
  "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]]; then
  log=$(mktemp)
  if ! (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund \
    --loglevel=error) >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "setup: npm ci in $browser failed" >&2
    exit 1
  fi
  rm -f "$log"
fi
