#!/usr/bin/env bash
# Builds a Release tree and runs the endpoint's main job.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/packages.sh"
qel_install_packages
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
echo "The native-messaging host has not landed yet; the runtime libraries are built in $build."
