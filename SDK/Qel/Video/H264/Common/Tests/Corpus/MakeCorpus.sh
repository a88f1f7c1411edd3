#!/bin/sh
# Rewrites the fuzzing seeds that our own writers make (<name>.bin: one mode
# byte, bit 0 for Annex B, then the bytes). Crashes the fuzzer found are kept
# beside them as crash-*.bin once fixed; the test run replays every file.
#
#   MakeCorpus.sh <path to qel_h264_common_tests>
set -eu
test_program=$(realpath "$1")
cd "$(dirname "$0")"
QEL_H264_CORPUS_OUT=$(pwd) "$test_program" --gtest_filter='QelH264FuzzReplay.SeedsFromOurWriters' > /dev/null
# ffmpeg fixtures as Annex B seeds.
for f in X264_stream X264_sei X264_hrd_vbr X264_meta_colour Svc_inserted; do
    { printf '\001'; cat "../Fixtures/$f.h264"; } > "fixture_$f.bin"
done
