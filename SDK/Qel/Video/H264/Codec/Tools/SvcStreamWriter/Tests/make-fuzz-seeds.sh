#!/bin/sh
# Writes scalable seeds for the decoder fuzzer beside its other seeds
# (Decoder/Tests/Corpus, which the fuzzer and the decoder's replay test
# read): small x264 streams (CAVLC and CABAC base layers) with upper layers
# added by the writer, each as svc_<name>.bin with the fuzzer's mode byte in
# front (bit 0 Annex B mode, bit 1 two layers, bit 2 four slice records).
#
#   make-fuzz-seeds.sh <writer program>   (qel_svc_stream_writer of a build)
set -eu
writer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")/../../../Decoder/Tests/Corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make_seed() {
  name=$1 mode=$2 size=$3 frames=$4 profile=$5 params=$6 layers=$7
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=10" -frames:v "$frames" \
    -pix_fmt yuv420p -bf 0 -c:v libx264 -profile:v "$profile" -x264-params "$params" \
    -f h264 "$tmp/$name.264"
  "$writer" "$tmp/$name.264" "$tmp/$name.svc" "$layers"
  printf "\\$(printf '%03o' "$mode")" >"svc_$name.bin"
  cat "$tmp/$name.svc" >>"svc_$name.bin"
}
make_seed dyadic_skip   2 32x32 3 baseline "ref=2:qp=30"            "d,skip,ild=2,ila=-2,ilb=3"
make_seed dyadic_cavlc  3 32x32 2 baseline "ref=1:qp=34:slices=2"   "d,cavlc,cir,rp,slices=2@t=0.1"
make_seed same_size     6 48x32 3 baseline "qp=32"                  "s,cavlc,rp,tlp/s,skip"
make_seed cabac_dyadic  2 32x32 3 main     "ref=2:qp=30"            "d,skip,ild=1/d,cavlc"
