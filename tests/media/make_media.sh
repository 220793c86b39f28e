#!/bin/sh
# Makes small deterministic test media with ffmpeg.
#
#   tests/media/make_media.sh OUT_DIR
#
# Tests call it with `${VELTA_BINARY_DIR}/test-media` as OUT_DIR, so the files
# are made once per build folder; nothing binary is committed. A file that
# already exists is kept (the cache): delete the folder to remake everything.
# Files are written under a temporary name and renamed when complete, so an
# interrupted run leaves no half-made file behind.
#
# To add a file: write a `make_NAME` function that encodes into "$tmp" and add
# one `produce FILE make_NAME` line at the bottom. Large files go in the
# subfolder long/ and streaming fixtures in hls/, so that tests that copy the
# whole folder stay small.
#
# Environment: FFMPEG (default ffmpeg).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUT_DIR" >&2
    exit 2
fi
out=$1
ffmpeg=${FFMPEG:-ffmpeg}
mkdir -p "$out"

# Every encode: quiet, no metadata carried over, bit-exact muxing and coding.
ff() {
    "$ffmpeg" -nostdin -hide_banner -loglevel error -y "$@"
}
BITEXACT="-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1"

# Sources: 4 s of 160x90 colour bars at 24 fps, and 4 s of tones.
VIDEO="-f lavfi -i testsrc2=size=160x90:rate=24:duration=4"
TONE_A="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4"
TONE_B="-f lavfi -i sine=frequency=660:sample_rate=48000:duration=4"
H264="-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 24 -threads 1"
AAC="-c:a aac -b:a 64k -ac 2"

# produce FILE FUNCTION: runs FUNCTION with $tmp set unless FILE exists.
produce() {
    dest=$out/$1
    if [ -s "$dest" ]; then
        return 0
    fi
    mkdir -p "$(dirname "$dest")"
    ext=${1##*.}
    tmp=$out/.partial.$$.$ext
    rm -f "$tmp"
    if "$2"; then
        mv -f "$tmp" "$dest"
    else
        rm -f "$tmp"
        echo "make_media: failed to make $1" >&2
        return 1
    fi
}

make_h264_aac_mp4() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a $H264 $AAC $BITEXACT -movflags +faststart "$tmp"
}

make_h264_aac_mkv() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a $H264 $AAC $BITEXACT "$tmp"
}

make_ac3_only_mp4() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a $H264 -c:a ac3 -b:a 96k -ac 2 $BITEXACT "$tmp"
}

make_two_audio_mkv() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A $TONE_B -map 0:v -map 1:a -map 2:a $H264 $AAC $BITEXACT \
        -metadata:s:a:0 language=eng -metadata:s:a:0 title=English \
        -metadata:s:a:1 language=rus -metadata:s:a:1 title=Russian \
        -disposition:a:0 default -disposition:a:1 0 "$tmp"
}

make_chapters_mkv() {
    meta=$out/.chapters.$$.txt
    cat > "$meta" <<'EOF'
;FFMETADATA1
[CHAPTER]
TIMEBASE=1/1000
START=0
END=1000
title=Opening Credits
[CHAPTER]
TIMEBASE=1/1000
START=1000
END=3500
title=The Story
[CHAPTER]
TIMEBASE=1/1000
START=3500
END=4000
title=Chapter 12
EOF
    # shellcheck disable=SC2086
    # Metadata comes from the ffmetadata file alone: "-map_metadata -1" would
    # also drop the chapter titles.
    ff $VIDEO $TONE_A -i "$meta" -map 0:v -map 1:a -map_metadata 2 -map_chapters 2 $H264 $AAC \
        -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "$tmp"
    rc=$?
    rm -f "$meta"
    return $rc
}

make_cover_art_mp4() {
    cover=$out/.cover.$$.png
    ff -f lavfi -i "testsrc=size=64x64:rate=1:duration=1" -frames:v 1 -flags:v +bitexact "$cover"
    # The picture is mapped first, but the MP4 (and Matroska) muxers store a
    # cover after the tracks: ffprobe lists it as the last stream, with the
    # attached_pic disposition.
    # shellcheck disable=SC2086
    ff -i "$cover" $VIDEO $TONE_A -map 0:v -map 1:v -map 2:a -c:v:0 png -disposition:v:0 attached_pic \
        -c:v:1 libx264 -preset ultrafast -pix_fmt yuv420p -g 24 -threads 1 $AAC $BITEXACT "$tmp"
    rc=$?
    rm -f "$cover"
    return $rc
}

make_subtitles_mkv() {
    srt=$out/.subs.$$.srt
    ass=$out/.subs.$$.ass
    cat > "$srt" <<'EOF'
1
00:00:00,500 --> 00:00:01,500
Hello there.

2
00:00:02,000 --> 00:00:03,500
Привет.
EOF
    cat > "$ass" <<'EOF'
[Script Info]
ScriptType: v4.00+
PlayResX: 160
PlayResY: 90

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Arial,12,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,5,5,5,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Styled line one
Dialogue: 0,0:00:02.00,0:00:03.50,Default,,0,0,0,,{\i1}Styled line two{\i0}
EOF
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -i "$srt" -i "$ass" -map 0:v -map 1:a -map 2:s -map 3:s $H264 $AAC \
        -c:s:0 srt -c:s:1 ass \
        -metadata:s:s:0 language=eng -metadata:s:s:0 title=English \
        -metadata:s:s:1 language=rus -metadata:s:s:1 title=Styled \
        -disposition:s:1 forced $BITEXACT "$tmp"
    rc=$?
    rm -f "$srt" "$ass"
    return $rc
}

make_subs_srt_ass_mkv() {
    # Video, then a Russian SubRip and a styled English ASS stream (indexes 0,
    # 1, 2). No audio, so the subtitle indexes stay next to the video.
    texts=$(mktemp -d)
    srt=$texts/ru.srt
    ass=$texts/en.ass
    cat > "$srt" <<'EOF'
1
00:00:00,500 --> 00:00:01,500
Привет

2
00:00:02,000 --> 00:00:03,500
Пока
EOF
    cat > "$ass" <<'EOF'
[Script Info]
ScriptType: v4.00+
PlayResX: 160
PlayResY: 90

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Loud,Arial,14,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,1,0,2,5,5,5,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.50,0:00:01.50,Loud,,0,0,0,,{\b1}Bold hello{\b0}
Dialogue: 0,0:00:02.00,0:00:03.50,Loud,,0,0,0,,{\c&H0000FF&}Red goodbye
EOF
    # shellcheck disable=SC2086
    ff $VIDEO -i "$srt" -i "$ass" -map 0:v -map 1:s -map 2:s $H264 \
        -c:s:0 srt -c:s:1 ass \
        -metadata:s:s:0 language=rus -metadata:s:s:0 title=Русские \
        -metadata:s:s:1 language=eng $BITEXACT "$tmp"
    rc=$?
    rm -rf "$texts"
    return $rc
}

make_hevc10_mkv() {
    if ! "$ffmpeg" -hide_banner -encoders 2>/dev/null | grep -q libx265; then
        echo "make_media: this ffmpeg has no libx265; hevc10.mkv not made" >&2
        return 1
    fi
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le \
        -x265-params log-level=error:pools=1:frame-threads=1 $AAC $BITEXACT "$tmp"
}

make_vp9_opus_webm() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k \
        -threads 1 -c:a libopus -b:a 48k $BITEXACT "$tmp"
}

make_mpeg4_avi() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a -c:v mpeg4 -q:v 5 -c:a libmp3lame -b:a 64k $BITEXACT "$tmp" ||
        ff $VIDEO $TONE_A -map 0:v -map 1:a -c:v mpeg4 -q:v 5 -c:a ac3 -b:a 96k $BITEXACT "$tmp"
}

make_h264_aac_ts() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a $H264 $AAC $BITEXACT -f mpegts "$tmp"
}

make_h264_aac_60s_mp4() {
    # 60 s at about 1 Mb/s (7 MB): a browser that has buffered the start
    # must fetch the middle with a new Range request. ABR without VBV on one
    # thread keeps x264 deterministic.
    # shellcheck disable=SC2086
    ff -f lavfi -i testsrc2=size=160x90:rate=24:duration=60 \
        -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -map 0:v -map 1:a \
        -c:v libx264 -preset ultrafast -b:v 1M -pix_fmt yuv420p -g 24 -threads 1 $AAC $BITEXACT \
        -movflags +faststart "$tmp"
}

make_moov_at_end_mp4() {
    # ffmpeg's default MP4 layout: mdat first, moov after it.
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a $H264 $AAC $BITEXACT "$tmp"
}

make_all_keyframes_mp4() {
    # Every frame a keyframe: the muxer writes no stss box.
    # shellcheck disable=SC2086
    ff $VIDEO -map 0:v -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 1 -threads 1 $BITEXACT \
        -movflags +faststart "$tmp"
}

make_h264_ac3_mkv() {
    # shellcheck disable=SC2086
    ff $VIDEO $TONE_A -map 0:v -map 1:a $H264 -c:a ac3 -b:a 96k -ac 2 $BITEXACT "$tmp"
}

make_sparse_keys_ts() {
    # 30 s of MPEG-TS (no index to read, so segments are cut uniformly) with
    # a keyframe every 10 s: most segments get no media of their own.
    # shellcheck disable=SC2086
    ff -f lavfi -i testsrc2=size=160x90:rate=24:duration=30 \
        -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -map 0:v -map 1:a \
        -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 240 -keyint_min 240 -sc_threshold 0 \
        -threads 1 $AAC $BITEXACT "$tmp"
}

make_video_only_mp4() {
    # shellcheck disable=SC2086
    ff $VIDEO -map 0:v $H264 $BITEXACT "$tmp"
}

make_audio_only_m4a() {
    # shellcheck disable=SC2086
    ff $TONE_A -map 0:a $AAC $BITEXACT "$tmp"
}

make_not_media_mp4() {
    # A file named like a video that holds only text.
    printf 'This is not a video file.\n%.0s' 1 2 3 4 5 6 7 8 > "$tmp"
}

status=0
produce h264_aac.mp4 make_h264_aac_mp4 || status=1
produce h264_aac.mkv make_h264_aac_mkv || status=1
produce ac3_only.mp4 make_ac3_only_mp4 || status=1
produce two_audio.mkv make_two_audio_mkv || status=1
produce chapters.mkv make_chapters_mkv || status=1
produce cover_art.mp4 make_cover_art_mp4 || status=1
produce subtitles.mkv make_subtitles_mkv || status=1
produce subs_srt_ass.mkv make_subs_srt_ass_mkv || status=1
produce hevc10.mkv make_hevc10_mkv || status=1
produce vp9_opus.webm make_vp9_opus_webm || status=1
produce mpeg4.avi make_mpeg4_avi || status=1
produce h264_aac.ts make_h264_aac_ts || status=1
produce video_only.mp4 make_video_only_mp4 || status=1
produce audio_only.m4a make_audio_only_m4a || status=1
produce not_media.mp4 make_not_media_mp4 || status=1
produce hls/moov_at_end.mp4 make_moov_at_end_mp4 || status=1
produce hls/all_keyframes.mp4 make_all_keyframes_mp4 || status=1
produce hls/h264_ac3.mkv make_h264_ac3_mkv || status=1
produce hls/sparse_keys.ts make_sparse_keys_ts || status=1
produce long/h264_aac_60s.mp4 make_h264_aac_60s_mp4 || status=1
exit $status
