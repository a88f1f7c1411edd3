#!/bin/bash
# Instructions per packet of RTP ToBuf + FromBuf (ours) and of GStreamer's
# RTP buffer set-then-map-and-get, counted by callgrind in one interleaved
# run of a Release build. Needs valgrind and libgstreamer-plugins-base1.0-dev.
set -euo pipefail
cd "$(dirname "$0")/../../../.."
build=build/bench
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCHMARKS=ON >/dev/null
cmake --build $build -j2 --target qel_rtp_bench >/dev/null
n=10000
out=$(mktemp -d)
for fn in OursOnce GstOnce; do
  valgrind --tool=callgrind --callgrind-out-file="$out/$fn.out" \
    --toggle-collect="*${fn}*" "$build/SDK/Qel/Rtp/qel_rtp_bench" --callgrind $n 2>/dev/null
  ir=$(callgrind_annotate "$out/$fn.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  echo "$fn: $((ir / n)) instructions per packet"
done
rm -rf "$out"
