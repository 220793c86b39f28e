#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the server with
# the options given, e.g. ./run.sh --headless --media ~/Videos
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh --run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_TESTS=OFF >/dev/null
cmake --build build/release --target velta-home
exec build/release/src/velta-home "$@"
