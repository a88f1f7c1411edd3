#!/bin/bash
# Builds the RTP module's libFuzzer programs with clang (ASan + UBSan) and
# runs each for the given number of seconds (default 600), growing the
# committed corpora with what they find (merged, so only new coverage stays).
set -euo pipefail
cd "$(dirname "$0")/../../../.."
seconds=${1:-600}
build=build/fuzz-rtp
CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON \
  -DQEL_TESTS=OFF -DQEL_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build $build -j2 --target QelRtpHeaderFuzzer QelRtcpParseFuzzer
corpus=SDK/Qel/Rtp/Fuzz/Corpus
run() {
  local fuzzer=$1 folder=$2
  local found
  found=$(mktemp -d)
  "$build/SDK/Qel/Rtp/$fuzzer" -max_total_time="$seconds" -max_len=1500 "$found" "$corpus/$folder"
  "$build/SDK/Qel/Rtp/$fuzzer" -merge=1 "$corpus/$folder" "$found"
  rm -rf "$found"
}
run QelRtpHeaderFuzzer header &
run QelRtcpParseFuzzer rtcp &
wait
