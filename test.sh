#!/usr/bin/env bash
# Installs what is missing, builds the server as released (warnings are
# errors), builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTA_WERROR=ON -DVELTA_TESTS=OFF >/dev/null
cmake --build build/release-check
# Line tables only (-g1): enough for the sanitizers' stack traces, and a
# faster build on a small CI machine than full debug information.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVELTA_SANITIZE=ON -DVELTA_WERROR=ON >/dev/null
cmake --build build/asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" --timeout 300
