#!/bin/sh
# Regenerates the x264 fixture of the bit-stream tests: a short H.264 stream
# and the SPS/PPS syntax elements that ffmpeg's trace_headers filter reads
# from it, one "<SPS|PPS> <bit position> <name> <value>" line each. Run once
# by hand; the tests only read the committed files.
set -eu
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel info -y -f lavfi -i testsrc=size=176x144:rate=15 -frames:v 4 \
    -pix_fmt yuv420p -c:v libx264 -bsf:v trace_headers -f h264 QelBitstreamX264.h264 2> trace.tmp
awk '
    /\] Sequence Parameter Set$/ { section = "SPS"; next }
    /\] Picture Parameter Set$/ { section = "PPS"; next }
    /\] [A-Z][A-Za-z ]+$/ { section = ""; next }
    section != "" && $4 ~ /^[0-9]+$/ { print section, $4, $5, $NF }
' trace.tmp > QelBitstreamX264Trace.txt
rm -f trace.tmp
