#!/usr/bin/env bash
# Builds every module with the sanitizers and runs every test.
#   scripts/test.sh          Debug, AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan   Debug, ThreadSanitizer
#   scripts/test.sh --full   Debug with the sanitizers, plus the long runs (soaks,
#                            full sweeps) that the normal run skips, then every
#                            fuzz target explored for 30 s (scripts/fuzz.sh),
#                            the benchmarks and the encoder's rate table in a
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
  # intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block that
  # happens to start 16 bytes into a page for an old glibc header, reads a
  # bogus range from before it and the leak checker's tracer dies at exit
  # (seen with Mesa's driver, which is loaded with dlopen). Leaks are still
  # checked; only blocks of dlopen'ed libraries' thread-local data go unscanned.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0 ${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
fi

jobs="$(nproc)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_WARNINGS_AS_ERRORS=ON "${flags[@]}"
# This build's own compiler-cache figures (the tree's stats log, written by
# the launcher the top CMakeLists sets up).
rm -f "$build/ccache-stats.log"
cmake --build "$build" -j "$jobs"
ccache_rate=$("$root/scripts/ccache-rate.sh" "$build")
echo "$ccache_rate"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --output-junit "$build/ctest-results.xml") ||
  status=$?
# Failed tests that show only failed expectations (a real-time case that lost
# its X server or missed a deadline beside the rest of the suite) run once
# more, and are named as such; one with a sanitizer report, an assertion, a
# crash or a time-out fails the run as it stands.
if ((status)) && python3 "$root/scripts/rerun-check.py" "$build/ctest-results.xml" "$build"; then
  echo "== the failed tests once more"
  if (cd "$build" && ctest --output-on-failure --rerun-failed -j "$jobs" \
    --output-junit "$build/ctest-rerun.xml"); then
    status=0
    echo "FLAKY: failed, then passed when run again (see the first run's output above)"
  fi
fi
# The cache figures again where they are seen, then every test's duration in
# the build tree with the ten slowest printed.
echo "$ccache_rate"
python3 "$root/scripts/test-durations.py" "$build/ctest-results.xml" "$build/test-durations.txt" || true
if ((status)); then
  exit "$status"
fi

if ((full)); then
  # The clang libFuzzer build of every fuzz target, each explored for a while
  # (the test run above only replays their corpora).
  "$root/scripts/fuzz.sh" 30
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
