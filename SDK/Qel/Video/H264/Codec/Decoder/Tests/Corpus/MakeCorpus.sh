#!/bin/sh
# Rewrites the decoder fuzzer's seeds: small x264 streams (CAVLC and CABAC) made with
# ffmpeg and libx264, each as <name>.bin with one mode byte in front (bit 0
# Annex B mode, bit 1 two layers, bit 2 four slice records). Crashes the
# fuzzer found are kept beside them as crash-*.bin once fixed; the test run
# replays every file.
#
#   MakeCorpus.sh
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make_seed() {
  name=$1 mode=$2 size=$3 frames=$4 profile=$5 params=$6
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=10" -frames:v "$frames" \
    -pix_fmt yuv420p -bf 0 -c:v libx264 -profile:v "$profile" -x264-params "$params" \
    -f h264 "$tmp/$name.264"
  printf "\\$(printf '%03o' "$mode")" >"$name.bin"
  cat "$tmp/$name.264" >>"$name.bin"
}
make_seed baseline_units      0 48x32 3 baseline "ref=2:slices=2:qp=30"
make_seed baseline_annexb     1 48x32 2 baseline "ref=1:qp=34"
make_seed baseline_threads    4 64x32 3 baseline "slices=4:qp=32"
make_seed baseline_two_layers 2 32x32 2 baseline "qp=36"
make_seed high_8x8            0 32x32 3 high     "cabac=0:8x8dct=1:weightp=2:qp=30"
make_seed deblock_offsets     0 32x32 2 baseline "deblock=-3,2:qp=28"
make_seed cabac_main_units    0 48x32 3 main     "ref=2:slices=2:qp=30"
make_seed cabac_high_annexb   1 32x32 3 high     "8x8dct=1:weightp=2:cabac-idc=1:qp=28"
make_seed cabac_threads       4 64x32 3 high     "slices=4:8x8dct=1:qp=32"
make_seed cabac_two_layers    2 32x32 2 main     "cabac-idc=2:qp=36"
