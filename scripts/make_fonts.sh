#!/usr/bin/env bash
# Makes the owner page's four WOFF2 font subsets with fonttools' pyftsubset:
# the text face in Cyrillic, Latin-extended and Latin subsets (the browser
# fetches only the subsets whose unicode-range the page's text touches) and
# the display face with just the letters of the word mark.
#   make_fonts.sh TEXT_FONT DISPLAY_FONT OUT_DIR
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 TEXT_FONT DISPLAY_FONT OUT_DIR" >&2
  exit 2
fi
text_font=$1
display_font=$2
out=$3
pyftsubset=${PYFTSUBSET:-pyftsubset}

# Keep these ranges equal to the unicode-range of the @font-face rules.
cyrillic="U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116"
latin_ext="U+0100-02AF,U+0304,U+0308,U+0329,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF"
latin="U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+2074,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD"
# The word mark and a few letters more, so it can be respelled without a new font.
display_text="abcdefghijklmnopqrstuvwxyzVELTAHOM -"

mkdir -p "$out"
# Hinting is dropped (screens of today antialias) and CFF charstrings are
# desubroutinized, which Brotli compresses better.
subset() {
  local font=$1 file=$2 features=$3
  shift 3
  "$pyftsubset" "$font" "$@" --flavor=woff2 --no-hinting --desubroutinize \
    --layout-features="$features" --output-file="$out/$file.tmp"
  mv "$out/$file.tmp" "$out/$file"
}
features="kern,liga,calt,ccmp,locl,mark,mkmk"
subset "$text_font" text-cyrillic.woff2 "$features" --unicodes="$cyrillic"
subset "$text_font" text-latin-ext.woff2 "$features" --unicodes="$latin_ext"
subset "$text_font" text-latin.woff2 "$features" --unicodes="$latin"
subset "$display_font" display.woff2 kern --text="$display_text"
