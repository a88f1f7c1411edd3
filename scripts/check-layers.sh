#!/usr/bin/env bash
# Checks the layering rules of the tree (see scripts/check-layers.py): module
# includes, stand-in placement, explicit wiring, an acyclic target graph, test
# hooks and globals, and the shape of the platform layers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/packages.sh"
qel_install_packages
build="$root/build/layers"
# Tests and benchmarks configured too: their links count.
cmake -S "$root" -B "$build" -G Ninja -DQEL_TESTS=ON -DQEL_BENCHMARKS=ON \
  --graphviz="$build/graph.dot" >/dev/null
python3 "$root/scripts/check-layers.py" "$build"
