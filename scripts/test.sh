#!/usr/bin/env bash
# Builds every module with the sanitizers and runs every test.
#   scripts/test.sh          Debug, AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan   Debug, ThreadSanitizer
#   scripts/test.sh --full   Debug with the sanitizers, plus the long runs (soaks,
#                            full sweeps) that the normal run skips, then the
#                            benchmarks and the encoder's rate table in a
#                            Release build
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/packages.sh"
qel_install_packages

mode=asan
full=0
case "${1:-}" in
  --tsan) mode=tsan ;;
  --full) full=1; export QEL_FULL_TESTS=1 ;;
esac

build="$root/build/test-$mode"
if [[ $mode == tsan ]]; then
  flags=(-DQEL_TSAN=ON)
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
else
  flags=(-DQEL_SANITIZE=ON)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1 ${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
fi

jobs="$(nproc)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_WARNINGS_AS_ERRORS=ON "${flags[@]}"
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")

if ((full)); then
  bench="$root/build/bench"
  cmake -S "$root" -B "$bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCHMARKS=ON
  cmake --build "$bench" -j "$jobs"
  find "$bench" -name '*_bench' -type f -perm -u+x | sort | while read -r program; do
    echo "== $program"
    "$program"
  done
  # The encoder's rate accuracy at 1280x720 (some minutes). A figure, not a
  # gate: with the default maximum QP of 37 complex sources stay above low
  # targets.
  "$root/scripts/h264-enc-rate-table.py" --jobs 3 --out "$bench/rate-table" \
    --program "$bench/SDK/Qel/Video/H264/Codec/Encoder/qel_h264_encoder_compare_bench" ||
    echo "rate table: rows outside +-5 % (see above)"
fi
