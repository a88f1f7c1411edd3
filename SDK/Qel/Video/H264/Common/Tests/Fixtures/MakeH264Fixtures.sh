#!/bin/sh
# Regenerates the ffmpeg fixtures of the H.264 syntax tests. Run once by hand
# after a change to what they cover; the tests only read the committed files.
#
#   MakeH264Fixtures.sh <path to qel_h264_common_tests>
#
# 1. x264 parameter sets of several encoder settings (X264_<name>.h264, the
#    SPS NAL unit only) with the SPS syntax elements that ffmpeg's
#    trace_headers reads from them (X264_<name>.trace: "<bit position>
#    <name> <value>" per element).
# 2. The SEI NAL units of an x264 stream, with a user-data message inserted
#    by h264_metadata (X264_sei.h264), and their messages as trace_headers
#    reads them (X264_sei.trace: "<type> <size> <uuid hex> <payload hex>").
# 3. The test program in fixture mode writes our own SPS NAL units
#    (Own_<name>.h264) and a copy of X264_stream.h264 with our prefix,
#    subset SPS and coded slice extension NAL units inserted
#    (Svc_inserted.h264); ffmpeg traces the SPS units (Own_<name>.trace),
#    decodes both streams (Svc_*.framemd5, frame lines only) and removes the
#    inserted NAL unit types again (Svc_removed.h264).
set -eu
test_program=$(realpath "$1")
cd "$(dirname "$0")"
rm -f X264_*.h264 X264_*.trace Own_*.h264 Own_*.trace Svc_*

src() { echo "testsrc=size=$1:rate=30"; }

# SPS syntax elements from a trace_headers log.
sps_trace() {
    awk '
        /\] Sequence Parameter Set$/ { on = 1; next }
        /\] [A-Z][A-Za-z ]+$/ { on = 0; next }
        on && $4 ~ /^[0-9]+$/ { print $4, $5, $NF }
    ' "$1"
}

x264() {
    name=$1 size=$2
    shift 2
    ffmpeg -hide_banner -loglevel info -y -f lavfi -i "$(src "$size")" -frames:v 1 "$@" \
        -f h264 "X264_$name.h264" 2> trace.tmp
    sps_trace trace.tmp > "X264_$name.trace"
}

sps_only='filter_units=pass_types=7,trace_headers'
x264 baseline 176x144 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -bsf:v "$sps_only"
x264 main 176x144 -pix_fmt yuv420p -c:v libx264 -profile:v main -bsf:v "$sps_only"
x264 high_crop 200x120 -pix_fmt yuv420p -c:v libx264 -profile:v high -bsf:v "$sps_only"
x264 sar 176x144 -vf setsar=7/5 -pix_fmt yuv420p -c:v libx264 -bsf:v "$sps_only"
x264 hrd_vbr 160x96 -pix_fmt yuv420p -c:v libx264 -b:v 200k -maxrate 200k -bufsize 400k \
    -x264-params nal-hrd=vbr -bsf:v "$sps_only"
x264 hrd_cbr 160x96 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -b:v 300k -maxrate 300k \
    -bufsize 300k -x264-params nal-hrd=cbr -bsf:v "$sps_only"
x264 meta_colour 176x144 -pix_fmt yuv420p -c:v libx264 -bsf:v \
    "h264_metadata=video_format=2:video_full_range_flag=1:colour_primaries=9:transfer_characteristics=16:matrix_coefficients=9:chroma_sample_loc_type=2:overscan_appropriate_flag=1,$sps_only"
x264 meta_timing 176x144 -pix_fmt yuv420p -c:v libx264 -profile:v main -bsf:v \
    "h264_metadata=tick_rate=30000/1001:level=4.1:crop_left=16:crop_right=8:crop_top=2:crop_bottom=6:sample_aspect_ratio=4/3,$sps_only"
x264 interlaced 176x144 -pix_fmt yuv420p -c:v libx264 -flags +ildct -x264-params interlaced=1 -bsf:v "$sps_only"
x264 yuv422 176x144 -pix_fmt yuv422p -c:v libx264 -bsf:v "$sps_only"
x264 ten_bit 176x144 -pix_fmt yuv420p10le -c:v libx264 -bsf:v "$sps_only"

# SEI messages: x264's own user data (over 255 bytes) and one of ours.
ffmpeg -hide_banner -loglevel info -y -f lavfi -i "$(src 64x48)" -frames:v 1 -pix_fmt yuv420p \
    -c:v libx264 -profile:v baseline \
    -bsf:v 'h264_metadata=sei_user_data=5a656c746f436f6465635665724e756d+2\\\:1.2.3.4,filter_units=pass_types=6,trace_headers' \
    -f h264 X264_sei.h264 2> trace.tmp
awk '
    function flush() { if (have) print type, size, uuid, payload; have = 0 }
    /\] Supplemental Enhancement Information$/ { on = 1; next }
    !on || $4 !~ /^[0-9]+$/ { next }
    $5 == "ff_byte" { sum += 255; next }
    $5 == "last_payload_type_byte" { flush(); type = sum + $NF; sum = 0; uuid = ""; payload = ""; have = 1; next }
    $5 == "last_payload_size_byte" { size = sum + $NF; sum = 0; next }
    $5 ~ /^uuid_iso_iec_11578/ { uuid = uuid sprintf("%02X", $NF); next }
    $5 ~ /^user_data_payload_byte/ { payload = payload sprintf("%02X", $NF); next }
    END { flush() }
' trace.tmp > X264_sei.trace

# A short stream for the SVC insertion.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$(src 96x64)" -frames:v 3 -pix_fmt yuv420p \
    -c:v libx264 -profile:v baseline -f h264 X264_stream.h264

QEL_H264_FIXTURE_OUT=$(pwd) "$test_program" --gtest_filter='QelH264Ffmpeg.*' > /dev/null

for f in Own_*.h264; do
    # A stream of one SPS holds no frame: ffmpeg traces it and then fails.
    ffmpeg -hide_banner -loglevel info -f h264 -i "$f" -c:v copy -bsf:v trace_headers -f null - 2> trace.tmp || true
    sps_trace trace.tmp > "${f%.h264}.trace"
done
for s in X264_stream Svc_inserted; do
    ffmpeg -hide_banner -loglevel error -f h264 -i "$s.h264" -f framemd5 - | grep -v '^#' > "Svc_${s#*_}.framemd5"
done
mv Svc_stream.framemd5 Svc_original.framemd5
ffmpeg -hide_banner -loglevel error -y -f h264 -i Svc_inserted.h264 -c:v copy \
    -bsf:v 'filter_units=remove_types=14|15|20' -f h264 Svc_removed.h264
rm -f trace.tmp
