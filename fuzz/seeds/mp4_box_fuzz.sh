#!/bin/sh
# Makes the seeds of mp4_box_fuzz with ffmpeg, since binary seeds are never
# committed: a faststart MP4, a MOV whose video is track 2 and the
# fragmented MP4 of the HLS remux (ftyp, moov, moof and mdat pairs, mfra).
# Each seed is the target's two selector bytes (track, reader mode) and a
# whole file. Seeds that exist are kept.
#
#   fuzz/seeds/mp4_box_fuzz.sh OUT_DIR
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
FRAGMENTED="-f mp4 -movflags +frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov"

# seed NAME SELECTORS FFMPEG_ARGS...: SELECTORS (printf octal escapes), then
# the file ffmpeg writes.
seed() {
    name=$1
    selectors=$2
    shift 2
    if [ -s "$out/$name" ]; then
        return 0
    fi
    ff "$@" "$out/.media"
    # shellcheck disable=SC2059  # the selectors are escapes for printf
    printf "$selectors" >"$out/.partial"
    cat "$out/.media" >>"$out/.partial"
    rm -f "$out/.media"
    mv -f "$out/.partial" "$out/$name"
}

# shellcheck disable=SC2086
seed faststart '\001\000' $VIDEO $TONE -map 0:v -map 1:a $CODECS -f mp4 -movflags +faststart
# shellcheck disable=SC2086
seed video_second '\002\007' $VIDEO $TONE -map 1:a -map 0:v $CODECS -f mov
# shellcheck disable=SC2086
seed fragmented '\001\200' $VIDEO $TONE -map 0:v -map 1:a $CODECS $FRAGMENTED
# shellcheck disable=SC2086
seed fragmented_chunks '\002\103' $VIDEO $TONE -map 0:v -map 1:a $CODECS $FRAGMENTED
