#!/bin/bash
# The H.264 encoder's speed and rate-distortion figures in one run, against
# libx264 and openh264 (see Benchmarks/Compare/QelH264EncCompare.cpp and
# scripts/h264-enc-compare.py):
#   1. one layer, 1280x720, one thread, each source: frames per second of
#      ours, x264 veryfast and ultrafast and openh264 on the same in-memory
#      frames, interleaved rounds, median and ratios; x264 through the ffmpeg
#      command line (-threads 1) as a wall-time cross-check;
#   2. three spatial layers at 1500 kbit/s on two cores with two threads,
#      ours and openh264's three-layer encoder;
#   3. BD-rate (Y and 6:1:1) of one layer against each peer per source over
#      four rates, and our three layers' top against our one layer;
#   4. where perf is installed, the encoder's ten hottest functions.
#
#   scripts/h264-enc-figures.sh [OUT_DIR]
# Environment: BUILD (Release benchmark tree, default build/bench, configured
# and built here), CORE (the core of the one-thread runs, default 2; empty:
# not pinned), CORES2 (the two cores of the layered runs, default 0,1),
# FRAMES (default 300),
# ROUNDS (default 5), SOURCES (default testsrc2,smptebars,mandelbrot,camera).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-enc-figures}
BUILD=${BUILD:-build/bench}
CORE=${CORE-2}
CORES2=${CORES2:-0,1}
FRAMES=${FRAMES:-300}
ROUNDS=${ROUNDS:-5}
SOURCES=${SOURCES:-testsrc2,smptebars,mandelbrot,camera}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BENCHMARKS=ON -DQEL_TESTS=OFF \
    > /dev/null
ninja -C "$BUILD" qel_h264_encoder_compare_bench > /dev/null
PROGRAM=$(pwd)/$BUILD/SDK/Qel/Video/H264/Codec/Encoder/qel_h264_encoder_compare_bench
# Runs the command on the one-thread core, where one is given.
pinned() {
    if [[ -n "$CORE" ]]; then taskset -c "$CORE" "$@"; else "$@"; fi
}

echo "== one layer, 1280x720, one thread (core ${CORE:-any}), $ROUNDS interleaved rounds"
for source in ${SOURCES//,/ }; do
    pinned "$PROGRAM" --source "$source" --frames "$FRAMES" --kbps 1500 \
        --repeat "$ROUNDS" --encoders ours,x264-veryfast,x264-ultrafast,openh264 \
        --out "$OUT" | grep "median"
    for preset in veryfast ultrafast; do
        start=$(date +%s.%N)
        pinned ffmpeg -v error -y -threads 1 -i "$OUT/$source.y4m" -c:v libx264 \
            -preset "$preset" -tune zerolatency -threads 1 -bf 0 -b:v 1500k -bufsize 1500k \
            -f h264 /dev/null
        end=$(date +%s.%N)
        awk -v s="$source" -v p="$preset" -v a="$start" -v b="$end" -v n="$FRAMES" \
            'BEGIN { printf "%-10s ffmpeg x264 %-9s    wall time %.2f s: %.1f fps incl. reading\n",
                     s, p, b - a, n / (b - a) }'
    done
done

echo "== three spatial layers, 1500 kbit/s, two threads on cores $CORES2"
taskset -c "$CORES2" "$PROGRAM" --source camera --frames "$FRAMES" --kbps 1500 --layers 3 \
    --threads 2 --repeat "$ROUNDS" --encoders ours,openh264 --out "$OUT" | grep "median"

echo "== rate-distortion, one layer"
python3 scripts/h264-enc-compare.py --program "$PROGRAM" --sources "$SOURCES" \
    --frames "$FRAMES" --out "$OUT/rd1" | tee "$OUT/rd1.log" | sed -n '/^BD-rate/,$p'
echo "== rate-distortion, three layers' top against one layer"
python3 scripts/h264-enc-compare.py --program "$PROGRAM" --sources "$SOURCES" \
    --frames "$FRAMES" --layers 3 --out "$OUT/rd3" | tee "$OUT/rd3.log" | sed -n '/^BD-rate/,$p'

if command -v perf > /dev/null; then
    echo "== profile: one layer, camera, 1500 kbit/s, ten hottest functions of the encoder"
    perf record -q -o "$OUT/perf.data" -F 2000 "$PROGRAM" --source camera \
        --frames "$FRAMES" --encoders ours --out "$OUT" > /dev/null 2>&1
    perf report -i "$OUT/perf.data" --no-children --dsos "$(basename "$PROGRAM")" \
        --percentage relative --sort sym --stdio 2> /dev/null | grep -E '^ +[0-9]' | sed -n 1,10p
fi
