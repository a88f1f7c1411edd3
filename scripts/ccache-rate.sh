#!/usr/bin/env bash
# Prints the compiler-cache hits and misses of one build tree since its stats
# log was last cleared: scripts/ccache-rate.sh BUILD_FOLDER
set -uo pipefail
build=$1
log="$build/ccache-stats.log"
if ! command -v ccache >/dev/null || [[ ! -f $log ]]; then
  echo "ccache: no compilation in $build went through the cache"
  exit 0
fi
CCACHE_STATSLOG=$log ccache --show-log-stats -v 2>/dev/null | python3 -c '
import re, sys
text = sys.stdin.read()
def count(name):
    m = re.search(r"^\s*" + name + r":\s+(\d+)", text, re.M)
    return int(m.group(1)) if m else 0
hits, misses = count("Hits"), count("Misses")
calls = hits + misses
rate = 100.0 * hits / calls if calls else 0.0
print(f"ccache: {hits} hits, {misses} misses of {calls} compilations ({rate:.1f} % hit rate)")
'
