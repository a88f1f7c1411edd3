#!/bin/sh
# Rewrites the fuzzing seeds that our own builders make (Payload/*.bin:
# RTP payloads; Tracker/*.bin: packet sequences). Crashes found by
# scripts/fuzz.sh are kept beside them as crash-*.bin and are not touched.
#
#   MakeCorpus.sh <path to qel_h264_payload_tests>
set -eu
test_program=$(realpath "$1")
cd "$(dirname "$0")"
mkdir -p Payload Tracker
QEL_H264_PAYLOAD_CORPUS_OUT=$(pwd) "$test_program" \
    --gtest_filter='QelH264PayloadFuzzReplayTest.WriteSeeds'
