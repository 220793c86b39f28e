#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a bounded time.
#
#   fuzz/run.sh <target> <seconds> [extra sources...]
#
# <target> names fuzz/<target>.cpp. It is compiled together with every source
# of the base and protocol packages and the extra sources given (paths
# relative to the project root or absolute), with
# -fsanitize=fuzzer,address,undefined. Include paths: packages/base/include,
# packages/protocol/include, packages/platform/media/include, src.
# Environment: FUZZ_CXXFLAGS (more compile flags), FUZZ_LIBS (more link
# flags, e.g. "-lboost_url"), FUZZ_ARGS (more libFuzzer flags, e.g. "-jobs=4").
#
# The growing corpus lives in build/fuzz/<target>/corpus (seeded from
# fuzz/seeds/<target> when that folder exists, and from what
# fuzz/seeds/<target>.sh makes in build/fuzz/<target>/seeds for targets whose
# seeds are binary and so never committed), crash inputs in
# build/fuzz/<target>/artifacts, and the run's output in build/fuzz/<target>/run.log.
# Exit status: 0 when the run ended without a finding, non-zero otherwise.
#
# What each target needs beyond the base and protocol packages:
#   client_ip_fuzz, parse_range_fuzz: nothing
#   http_request_fuzz:   FUZZ_LIBS=-lutf8proc, sources src/http_head.cpp
#                        src/http_body.cpp src/http_headers.cpp src/text.cpp
#   strip_port_fuzz, read_cookie_fuzz, signed_query_fuzz: FUZZ_LIBS=-lutf8proc, sources
#                        src/routes/request_rules.cpp src/text.cpp src/http_headers.cpp
#   json_body_fuzz:      FUZZ_LIBS=-lutf8proc, sources src/json_body.cpp
#                        src/text.cpp src/http.cpp src/http_headers.cpp
#   normalize_root_fuzz: FUZZ_CXXFLAGS=-fno-sanitize=function (clang 14 cannot
#                        assemble roots.cpp with it), FUZZ_LIBS="-lutf8proc
#                        -lsqlite3", sources src/roots.cpp src/text.cpp
#                        src/runtime.cpp src/sqlite.cpp src/store.cpp src/subs/sidecars.cpp
#                        src/cores.cpp
#   ebml_fuzz:           sources packages/platform/media/src/keyframes/ebml.cpp
#                        packages/platform/media/src/keyframes/mkv.cpp; ffmpeg
#                        for the seeds
#   mp4_box_fuzz:        FUZZ_CXXFLAGS=-fno-sanitize=function (as for roots.cpp),
#                        sources packages/platform/media/src/keyframes/mp4.cpp
#                        packages/platform/media/src/fmp4.cpp
#                        packages/platform/media/src/hls/box_reader.cpp; ffmpeg
#                        for the seeds
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 <target> <seconds> [extra sources...]" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_file=$root/fuzz/$target.cpp
if [[ ! -f $source_file ]]; then
    echo "no fuzz target $source_file" >&2
    exit 2
fi
if ! [[ $seconds =~ ^[0-9]+$ ]] || [[ $seconds -lt 1 ]]; then
    echo "seconds must be a positive whole number, not '$seconds'" >&2
    exit 2
fi

have_fuzzer_runtime() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local dir
    dir=$(clang++ -print-runtime-dir 2>/dev/null) || return 1
    [[ -f $dir/libclang_rt.fuzzer-x86_64.a || -f $dir/libclang_rt.fuzzer.a ]]
}
if ! have_fuzzer_runtime; then
    echo "clang with the libFuzzer runtime is missing: installing clang libclang-rt-14-dev" >&2
    apt-get install -y clang libclang-rt-14-dev
fi

extra=()
for src in "$@"; do
    if [[ $src = /* ]]; then extra+=("$src"); else extra+=("$root/$src"); fi
done

out=$root/build/fuzz/$target
mkdir -p "$out/corpus" "$out/artifacts"

echo "building $out/$target" >&2
# shellcheck disable=SC2086  # FUZZ_CXXFLAGS and FUZZ_LIBS are word lists
clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_DISABLE_BOOST_COROUTINE \
    -I"$root/packages/base/include" \
    -I"$root/packages/protocol/include" -I"$root/packages/protocol/src" \
    -I"$root/packages/platform/media/include" -I"$root/src" \
    ${FUZZ_CXXFLAGS:-} \
    "$source_file" "$root"/packages/base/src/*.cpp "$root"/packages/protocol/src/*.cpp "${extra[@]}" \
    -o "$out/$target" -lcrypto ${FUZZ_LIBS:-}

corpora=("$out/corpus")
if [[ -d $root/fuzz/seeds/$target ]]; then
    corpora+=("$root/fuzz/seeds/$target")
fi
if [[ -f $root/fuzz/seeds/$target.sh ]]; then
    sh "$root/fuzz/seeds/$target.sh" "$out/seeds"
    corpora+=("$out/seeds")
fi

echo "running $target for $seconds s; log in $out/run.log" >&2
cd "$out"  # -jobs writes each job's fuzz-<n>.log into the working folder
set +e
# shellcheck disable=SC2086
"$out/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" ${FUZZ_ARGS:-} "${corpora[@]}" 2>&1 | tee "$out/run.log"
status=${PIPESTATUS[0]}
set -e
grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$out/run.log" >&2 || true
exit "$status"
