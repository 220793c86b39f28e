#!/bin/sh
# Makes the seeds of ebml_fuzz with ffmpeg, since binary seeds are never
# committed: small Matroska files with the Cues at the end, with the Cues in
# front of the Clusters (video as track 2), and streamed (unknown sizes, no
# Cues), plus the first and the last kilobyte of the first one. Seeds that
# exist are kept.
#
#   fuzz/seeds/ebml_fuzz.sh OUT_DIR
#
# Environment: FFMPEG (default ffmpeg).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUT_DIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"

ff() {
    "${FFMPEG:-ffmpeg}" -nostdin -hide_banner -loglevel error -y "$@"
}
VIDEO="-f lavfi -i testsrc2=size=32x32:rate=8:duration=2"
TONE="-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2"
CODECS="-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 4 -threads 1 -c:a aac -b:a 16k -ac 1"

if [ ! -s "$out/cues_at_end" ]; then
    # shellcheck disable=SC2086
    ff $VIDEO $TONE -map 0:v -map 1:a $CODECS -f matroska "$out/.partial"
    head -c 1024 "$out/.partial" >"$out/head"
    tail -c 1024 "$out/.partial" >"$out/tail"
    mv -f "$out/.partial" "$out/cues_at_end"
fi
if [ ! -s "$out/cues_in_front" ]; then
    # shellcheck disable=SC2086
    ff $VIDEO $TONE -map 1:a -map 0:v $CODECS -reserve_index_space 1024 -f matroska \
        "$out/.partial"
    mv -f "$out/.partial" "$out/cues_in_front"
fi
if [ ! -s "$out/streamed" ]; then
    # shellcheck disable=SC2086
    ff $VIDEO $CODECS -f matroska pipe:1 >"$out/.partial"
    mv -f "$out/.partial" "$out/streamed"
fi
