#!/usr/bin/env bash
# Measures a three-party conference at 1280x720 on loopback, outside the test
# run: builds an optimised tree with the tests, runs the measured case of the
# end-to-end tests (three hosts, their sound and X servers, the portal, the
# managers and the relaying router, in a network namespace of its own) and
# prints, per host and per thread group, the processor time used over the
# last 30 s of the conference (utime + stime from /proc, in cores), then each
# sender's encoded size, frame rates and send rate every second, what the
# others receive of it, and what the hosts' logs say when a sender lowers
# its rate or size.
#
#   scripts/conference-measure.sh [--long | --seconds N] [--flat] [OUT_DIR]
#     (default 40 s: 10 s to settle, 30 s measured; --long: 2 minutes; the
#     cameras film a moving texture in each endpoint's colour, --flat: the
#     flat colour alone)
# Environment: BUILD (default build/measure; Release, tests on),
# CPUS (a taskset core list for the whole run, default: not pinned).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=40
out=""
while (($#)); do
  case "$1" in
    --long) seconds=120 ;;
    --seconds) seconds=${2:?}; shift ;;
    --flat) export QEL_CONFERENCE_MEASURE_FLAT=1 ;;
    -*) echo "usage: $0 [--long | --seconds N] [--flat] [OUT_DIR]" >&2; exit 2 ;;
    *) out=$1 ;;
  esac
  shift
done
BUILD=${BUILD:-build/measure}
out=${out:-$BUILD/conference-measure-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

. scripts/packages.sh
qel_install_packages_once "$BUILD" >&2
if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=ON >/dev/null
fi
ninja -C "$BUILD" -j "${JOBS:-3}" qel_end_to_end_tests ZeltoClientForWebTestHost >/dev/null

export PATH=/root/.pyenv/versions/3.11.7/bin:$PATH
program=$BUILD/Tests/EndToEnd/qel_end_to_end_tests
pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")
{
  echo "cores: $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out/machine.txt"
QEL_CONFERENCE_MEASURE=$out QEL_CONFERENCE_MEASURE_SECONDS=$seconds \
  "${pin[@]}" "$program" --gtest_filter='EndToEndMeasuredConferenceTest.*' \
  >"$out/test.txt" 2>&1 || failed=1
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.txt"
if ((${failed:-0})); then
  grep -E "Failure|Assertion|Which is|Sanitizer" "$out/test.txt" | sort | uniq -c | head -20
  echo "the measured run failed (above); what it recorded follows" >&2
  [[ -s $out/cpu.tsv ]] || exit 1
fi

python3 - "$out" <<'PY'
import json, re, sys, collections
out = sys.argv[1]
print(open(f"{out}/machine.txt").read().rstrip())
for ep in (1, 2, 3):
    log = open(f"{out}/ep{ep}.log", errors="replace").read()
    m = re.search(r"Renderer: (.*?)\s{2,}\[", log)
    print(f"ep{ep} rendering back end: {m.group(1).strip() if m else 'not logged'}")

# Processor time per host and per thread group.
# The thread names (15 characters kept by the kernel) by what they do. The
# compositing thread ("Scene") also reads each composed picture back and
# writes it to the shared-memory frame, so render and shared-memory frames
# are one figure; llvmpipe's threads are Mesa's rasteriser.
groups = [
    ("encode", r"^(H264 Encoder|Codec thread)"),
    ("decode", r"^(H264 Decoder|decoder thread)"),
    ("render+shm frames", r"^(Scene|llvmpipe|QelWindow Rende)"),
    ("audio", r"^(Voice ?Unit|Audio|AlsaCapture|AlsaPlayback)"),
    ("out-events", r"^OutEventThread"),
    ("requests", r"^Host(Input|Output)"),
    ("network", r"Socket/Ti|Socket Engine|^RAVO|^ZCAP"),
    ("test camera", r"^TestCamera"),
]
# The window: the last 30 s in which all three hosts ran, from 10 s on.
lines = open(f"{out}/cpu.tsv").read().splitlines()
hz = int(re.match(r"# (\d+) ticks", lines[0]).group(1))
samples = collections.defaultdict(dict)  # t -> {(who, tid): (name, ticks)}
for line in lines[1:]:
    t, who, tid, name, ticks = line.split("\t")
    samples[float(t)][(who, tid)] = (name, int(ticks))
def alive(t):
    threads = collections.Counter(who for who, _ in samples[t])
    return all(threads[f"ep{ep}"] > 5 for ep in (1, 2, 3))
times = sorted(samples)
end = max((t for t in times if alive(t)), default=0)
begin = min((t for t in times if t >= max(10, end - 30)), default=end)
window = end - begin
if window < 5:
    print(f"\nno window of a steady conference to measure (all hosts ran until {end:.0f} s);"
          " measured from the join instead")
    begin = min(times, default=0)
    window = max(end - begin, 1e-9)
per = collections.defaultdict(lambda: collections.defaultdict(int))
names = collections.defaultdict(lambda: collections.defaultdict(int))
for key, (name, ticks) in samples[end].items():
    who = key[0]
    used = ticks - samples[begin].get(key, (name, 0))[1]
    group = next((g for g, p in groups if re.search(p, name, re.I)), "other")
    per[who][group] += used
    names[who][name] += used
cores = lambda ticks: ticks / hz / window
print(f"\nprocessor time from {begin:.0f} s to {end:.0f} s, in cores (utime + stime)")
for who in sorted(per):
    total = sum(per[who].values())
    print(f"{who}: {cores(total):.2f}  " +
          ", ".join(f"{g} {cores(per[who][g]):.2f}" for g, _ in groups + [("other", "")]
                    if per[who][g]))
    top = sorted(names[who].items(), key=lambda kv: -kv[1])
    print("    " + ", ".join(f"{n or '?'} {cores(t):.3f}" for n, t in top if t > 0))

# Each sender over time: its encoded size, frame rates and send rate, and the
# rate and size the two others receive.
print("\nsender over time: t s | encoded WxH | capture/encode/send fps | "
      "actual/available send video kbit/s | received by the others: WxH kbit/s decoded fps")
rows = [json.loads(l) for l in open(f"{out}/timeline.jsonl")]
for ep in (1, 2, 3):
    print(f"ep{ep}")
    for r in (r for r in rows if r["ep"] == ep):
        e = (r.get("encode") or {}).get("rect") or {}
        f, b = (r.get("frameRate") or {}), (r.get("bandwidth") or {})
        seen = []
        for o in rows:
            if o["ep"] != ep and abs(o["t"] - r["t"]) < 0.9:
                s = (o.get("from") or {}).get(f"ep{ep}") or {}
                if s:
                    v = (s.get("videoResolution") or {})
                    seen.append(f"{v.get('width', 0)}x{v.get('height', 0)} "
                                f"{s.get('videoKBitsPerSecRecv', 0)} "
                                f"{s.get('videoDecodedFrameRate', 0)}")
        print(f"  {r['t']:6.1f} | {e.get('width', 0)}x{e.get('height', 0)} | "
              f"{f.get('captureFrameRate', 0)}/{f.get('encodeFrameRate', 0)}/"
              f"{f.get('sendFrameRate', 0)} | {b.get('ActualSendBwVideo', 0)}/"
              f"{b.get('AvailSendBwVideo', 0)} | " + "; ".join(seen))

# From 10 s on: how long each sender held 1280x720 and 30 frames a second
# (29 or more sent), its send-rate median, and the lowest decoded rate of it.
print("\nfrom 10 s on: seconds at 1280x720 | sent >= 29 fps | median send kbit/s | "
      "median / lowest decoded fps at the others")
for ep in (1, 2, 3):
    mine = [r for r in rows if r["ep"] == ep and r["t"] >= 10]
    if not mine:
        continue
    hd = sum(1 for r in mine
             if ((r.get("encode") or {}).get("rect") or {}).get("width") == 1280)
    fps = sum(1 for r in mine if (r.get("frameRate") or {}).get("sendFrameRate", 0) >= 29)
    kbps = sorted((r.get("bandwidth") or {}).get("ActualSendBwVideo", 0) for r in mine)
    decoded = sorted(((o.get("from") or {}).get(f"ep{ep}") or {}).get("videoDecodedFrameRate", 0)
                     for o in rows if o["ep"] != ep and o["t"] >= 10)
    print(f"ep{ep}: {hd}/{len(mine)} | {fps}/{len(mine)} | {kbps[len(kbps) // 2]} | "
          f"{decoded[len(decoded) // 2]} / {decoded[0]}")

# What the logs say when a sender lowers its rate, size or frame rate.
print("\nlog lines about lowering the rate, size or frame rate (first 15 a host)")
pattern = re.compile(r"degrad|lower|reduc|decreas|congest|overuse|alarm|time resolution", re.I)
requests = re.compile(r"Processing Request|Request[A-Z]")
for ep in (1, 2, 3):
    hits = [l for l in open(f"{out}/ep{ep}.log", errors="replace")
            if pattern.search(l) and not requests.search(l)]
    print(f"ep{ep}: {len(hits)} lines")
    for l in hits[:15]:
        print("    " + l.rstrip()[:200])
PY
echo "raw data: $out"
exit "${failed:-0}"
