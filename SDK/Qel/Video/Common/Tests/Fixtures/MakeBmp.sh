#!/bin/sh
# Rewrites the BMP fixtures: ffmpeg's test picture written by ffmpeg's BMP
# encoder (24-bit, rows stored bottom row first), at an even and an odd size
# (the odd one scaled down from the even).
set -eu
cd "$(dirname "$0")"
for size in 64x48 33x17; do
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=64x48" \
        -vf "scale=$(echo $size | tr x :)" -frames:v 1 -pix_fmt bgr24 -c:v bmp "testsrc2_$size.bmp"
done
