#!/usr/bin/env bash
# Builds every module with the sanitizers and runs every test.
#   scripts/test.sh          Debug, AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan   Debug, ThreadSanitizer
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/packages.sh"
qel_install_packages

mode=asan
if [[ "${1:-}" == "--tsan" ]]; then mode=tsan; fi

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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${flags[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs"
