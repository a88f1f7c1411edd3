#!/bin/bash
# Rate-distortion of the H.264 encoder against libx264 and openh264 on
# camera-like motion over real photographs (the photo-* sources of
# Benchmarks/Compare/QelH264EncCompare.cpp: pan, zoom, cross-fade, grain,
# fine detail in a fast pan, shake, rotation), at 1280x720 over 500-4000 kbit/s and
# 640x360 over 125-1000 kbit/s, one layer, one thread, 30 fps. Prints the
# BD-rate (PSNR-Y and 6:1:1) per source and peer; the streams stay in OUT.
#
#   scripts/h264-enc-photo-compare.sh [OUT_DIR]
# Environment: BUILD (a Release benchmark tree with the comparison program
# built, default build/bench) or PROGRAM (the program itself), CORE
# (the core the runs are pinned to, default 2; empty: not pinned), FRAMES
# (default 150), SOURCES, SIZES (default 1280x720,640x360), SET (the
# program's --set for ours), X264_VBV (x264's buffer in milliseconds,
# default 1000).
# Needs the photographs of Debian's plasma-workspace-wallpapers (2560x1600;
# installed here when missing, as only this comparison uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
qel_install_packages plasma-workspace-wallpapers
OUT=${1:-enc-photo-compare}
BUILD=${BUILD:-build/bench}
CORE=${CORE-2}
FRAMES=${FRAMES:-150}
SOURCES=${SOURCES:-photo-pan,photo-zoom,photo-fade,photo-grain,photo-detail,photo-shake,photo-rotate}
SIZES=${SIZES:-1280x720,640x360}
PROGRAM=${PROGRAM:-$BUILD/SDK/Qel/Video/H264/Codec/Encoder/qel_h264_encoder_compare_bench}
if [[ ! -x "$PROGRAM" ]]; then
    echo "no $PROGRAM: build qel_h264_encoder_compare_bench in a Release tree with" \
        "-DQEL_BENCHMARKS=ON (scripts/h264-enc-figures.sh does)" >&2
    exit 1
fi
PROGRAM=$(cd "$(dirname "$PROGRAM")" && pwd)/$(basename "$PROGRAM")
pin=()
[[ -n "$CORE" ]] && pin=(taskset -c "$CORE")
for size in ${SIZES//,/ }; do
    case $size in
        1280x720) rates=500,1000,2000,4000 ;;
        640x360) rates=125,250,500,1000 ;;
        *) rates=${RATES:?RATES for $size} ;;
    esac
    echo "== $size, $rates kbit/s"
    "${pin[@]}" scripts/h264-enc-compare.py --program "$PROGRAM" --sources "$SOURCES" \
        --size "$size" --rates "$rates" --frames "$FRAMES" --no-cli --out "$OUT/$size" \
        ${SET:+--set "$SET"} ${X264_VBV:+--x264-vbv "$X264_VBV"}
done
