#!/bin/bash
# Instructions per UDP datagram through the socket engine with a callback
# that only receives, a plain epoll loop and libevent, counted by callgrind
# in the same run (three interleaved rounds each), for every shape of
# BM_CallgrindPerEvent. Builds the Release benchmark program first.
#   SDK/Qel/Transport/Benchmarks/callgrind-engine.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BENCHMARKS=ON \
  -DQEL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target qel_transport_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
shapes=$("$build/SDK/Qel/Transport/qel_transport_bench" --benchmark_list_tests \
  --benchmark_filter=BM_CallgrindPerEvent)
for shape in $shapes; do
  rm -f "$out"/cg.*
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.%p" \
    "$build/SDK/Qel/Transport/qel_transport_bench" --benchmark_filter="^${shape}\$" \
    >/dev/null 2>&1
  echo "$shape"
  python3 - "$out" <<'PY'
import glob, re, sys, collections
per = collections.defaultdict(list)
for path in glob.glob(sys.argv[1] + '/cg.*'):
    text = open(path).read()
    m = re.search(r'^desc: Trigger: Client Request: (\S+) (\d+)$', text, re.M)
    t = re.search(r'^(?:summary|totals): (\d+)', text, re.M)
    if m and t:
        per[m.group(1)].append(int(t.group(1)) / int(m.group(2)))
base = min(per['epoll'])
for name in ('engine', 'epoll', 'libevent'):
    best = min(per[name])
    print('  %-9s %7.0f instructions/datagram  (%.2fx the epoll loop; rounds: %s)'
          % (name, best, best / base, ', '.join('%.0f' % v for v in per[name])))
PY
done
