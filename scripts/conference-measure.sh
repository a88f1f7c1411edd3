#!/usr/bin/env bash
# Measures a three-party conference at 1280x720 on loopback, outside the test
# run: builds an optimised tree with the tests, runs the measured case of the
# end-to-end tests (three hosts, their sound and X servers, the portal, the
# managers and the relaying router, in a network namespace of its own) and
# prints, per host and per thread group, the processor time used over the
# last 30 s of the conference (utime + stime from /proc, in cores), then each
# sender's encoded size, frame rates and send rate every second, what the
# others receive of it, and what the hosts' logs say when a sender lowers
# its rate or size. Then, from 10 s on, what the receivers held (pictures
# never shown, by reason, from their logs), the freezes seen (a remote tile
# of a host's published picture, read every 10 ms, that stands still for
# more than two of its sender's frame periods: count and durations) and the
# gaps in the tone each endpoint plays all along, as each other one hears
# it, per direction.
#
#   scripts/conference-measure.sh [--long | --seconds N] [--flat] [--impaired] [OUT_DIR]
#     (default 40 s: 10 s to settle, 30 s measured; --long: 2 minutes; the
#     cameras film a moving texture in each endpoint's colour, --flat: the
#     flat colour alone; --impaired: from 10 s on, the third endpoint's link
#     to the router loses 5 % of its datagrams at random and delays the rest
#     by 50 +- 20 ms, both ways, through a netfilter queue that keeps the
#     addresses)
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
    --impaired) export QEL_CONFERENCE_MEASURE_IMPAIRED=3 ;;
    -*) echo "usage: $0 [--long | --seconds N] [--flat] [--impaired] [OUT_DIR]" >&2; exit 2 ;;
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
# A measurement runs for minutes: no hang watchdog.
QEL_TEST_CASE_LIMIT=0 QEL_CONFERENCE_MEASURE=$out QEL_CONFERENCE_MEASURE_SECONDS=$seconds \
  "${pin[@]}" "$program" --gtest_filter='EndToEndMeasuredConferenceTest.*' \
  >"$out/test.txt" 2>&1 || failed=1
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.txt"
if ((${failed:-0})); then
  grep -E "Failure|Assertion|Which is|Sanitizer" "$out/test.txt" | sort | uniq -c | head -20
  echo "the measured run failed (above); what it recorded follows" >&2
  [[ -s $out/cpu.tsv ]] || exit 1
fi

python3 - "$out" <<'PY'
import collections, json, os, re, sys, time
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

# What the logs say when a sender lowers its rate, size or frame rate (the
# encoder's frame-by-frame drops are counted below).
print("\nlog lines about lowering the rate, size or frame rate (first 15 a host)")
pattern = re.compile(r"degrad|lower|reduc|decreas|congest|overuse|alarm|time resolution", re.I)
other = re.compile(r"Processing Request|Request[A-Z]|frame dropped in the encoder")
for ep in (1, 2, 3):
    hits = [l for l in open(f"{out}/ep{ep}.log", errors="replace")
            if pattern.search(l) and not other.search(l)]
    print(f"ep{ep}: {len(hits)} lines")
    for l in hits[:15]:
        print("    " + l.rstrip()[:200])

# Under an impaired link (when one was): pictures held, freezes and audio gaps.
impaired = None
if os.path.exists(f"{out}/impairment.txt"):
    text = open(f"{out}/impairment.txt").read()
    print("\nimpairment: " + text.rstrip().replace("\n", "; "))
    impaired = int(re.match(r"ep(\d)", text).group(1))
    start = int(re.search(r"from (\d+) s", text).group(1))
else:
    print("\nno impairment (a clean link); figures from 10 s on")
    start = 10
def kind(sender, receiver):
    return "impaired" if impaired in (sender, receiver) else "clean"
def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(p / 100 * len(values) + 0.5)) - 1))]
directions = [(s, r) for s in (1, 2, 3) for r in (1, 2, 3) if s != r]
name = lambda s, r: f"ep{s}->ep{r} ({kind(s, r)})"

# Pictures held, from the receivers' decoder logs: each line counts the
# pictures received and never shown, awaiting an intra picture or their
# references. The router numbers the sources it relays: a video source's
# sender is the one host that has no decoder for it.
logs = {ep: open(f"{out}/ep{ep}.log", errors="replace").read().splitlines() for ep in (1, 2, 3)}
seen = {ep: {int(m.group(1)) for l in lines
             for m in [re.search(r"Created H264-SVC decoder for source (\d+)", l)] if m}
        for ep, lines in logs.items()}
owner = {}
for source in set().union(*seen.values()):
    without = [ep for ep in seen if source not in seen[ep]]
    if len(without) == 1:
        owner[source] = without[0]
# The log's local time, in seconds from the start of the measurement.
began = float(open(f"{out}/start.txt").read())
year = time.localtime(began).tm_year
def at(line):
    m = re.match(r"(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d+)", line)
    if not m:
        return None
    mo, d, h, mi, sec, frac = m.groups()
    t = time.mktime((year, int(mo), int(d), int(h), int(mi), int(sec), 0, 0, -1))
    return t + float("0." + frac) - began
held = collections.defaultdict(lambda: collections.Counter())
intra = collections.Counter()
unknown = collections.Counter()
for ep, lines in logs.items():
    for l in lines:
        if "Held the last" not in l and "Intra request" not in l:
            continue
        t = at(l)
        if t is None or t < start:
            continue
        m = re.search(r"Held the last picture of source (\d+) for (?:(\d+) received pictures|the picture)"
                      r".*\((awaiting [a-z ]+)\)", l)
        if m:
            s = owner.get(int(m.group(1)))
            n = int(m.group(2) or 1)
            why = "intra" if "intra" in m.group(3) else "references"
            if s is None:
                unknown[ep] += n
            else:
                held[(s, ep)][why] += n
        m = re.search(r"Sending Intra request for source (\d+)", l)
        if m and owner.get(int(m.group(1))):
            intra[(owner[int(m.group(1))], ep)] += 1
decoded = collections.Counter()
for r in rows:
    for s, st in (r.get("from") or {}).items():
        if r["t"] >= start:
            decoded[(int(s[2:]), r["ep"])] += (st or {}).get("videoDecodedFrameRate", 0)
print(f"\npictures held by the receivers from {start} s on: awaiting intra + awaiting "
      "references | intra requests sent | pictures decoded (sum of the per-second rates)")
for s, r in directions:
    h = held[(s, r)]
    print(f"  {name(s, r)}: {h['intra']} + {h['references']} | {intra[(s, r)]} | {decoded[(s, r)]}")
if unknown:
    print(f"  held of sources no host registered: {dict(unknown)}")

# Why the receivers asked for intra pictures: the decode failure each
# receiver logged for the source since its previous request, or none (a
# packet given up for lost, a decoder reset).
reasons = collections.Counter()
for ep, lines in logs.items():
    failure = {}
    for l in lines:
        m = re.search(r"Decode \S+ source (\d+) .* failed: (.*?) \(Err", l)
        if m:
            failure[int(m.group(1))] = m.group(2)
            continue
        m = re.search(r"Sending Intra request for source (\d+)", l)
        if m:
            source = int(m.group(1))
            why = failure.pop(source, "no decode failure")
            t = at(l)
            if t is not None and t >= start and owner.get(source):
                reasons[why] += 1
print(f"\nintra requests from {start} s on, by the decode failure before them (all directions)")
for why, n in reasons.most_common():
    print(f"  {n:5d}  {why}")

# What the senders did meanwhile: the frames each encoder dropped to keep to
# its rate (graceful degradation), and the intra requests it refused for
# the limit on intra pictures a second.
print(f"\nsenders from {start} s on: frames dropped by the encoder | intra requests refused")
for ep, lines in logs.items():
    dropped = refused = 0
    for l in lines:
        if "frame dropped in the encoder" in l or "Ignoring FIR" in l:
            t = at(l)
            if t is not None and t >= start:
                dropped += "frame dropped" in l
                refused += "Ignoring FIR" in l
    print(f"  ep{ep}: {dropped} | {refused}")

# Freezes: a remote tile that does not change for more than two of its
# sender's frame periods (its send rate that second), read every 10 ms from
# each host's published picture, from `start` s on.
changes = collections.defaultdict(list)
empty = collections.defaultdict(list)
samples = 0
for l in open(f"{out}/tiles.tsv"):
    f = l.split()
    if f[0] == "change":
        changes[(int(f[3]), int(f[2]))].append(float(f[1]))
    elif f[0] == "box" and int(f[6]) == 0:
        empty[(int(f[3]), int(f[2]))].append(float(f[1]))
    elif f[0] == "samples":
        samples = int(f[1])
send_fps = {}
for r in rows:
    send_fps[(r["ep"], int(r["t"]))] = (r.get("frameRate") or {}).get("sendFrameRate", 0)
def period(s, t):
    fps = send_fps.get((s, int(t))) or send_fps.get((s, int(t) - 1)) or 30
    return 1 / max(fps, 1)
print(f"\nfreezes from {start} s on (a remote tile unchanged for more than two of its sender's "
      f"frame periods; {samples} readings of each picture): count | over 200 ms | frozen s | "
      "duration ms p50 / p95 / worst | tile changes a second")
pooled = collections.defaultdict(list)
for s, r in directions:
    times = [t for t in changes[(s, r)] if t >= start]
    episodes = []
    for a, b in zip(times, times[1:]):
        if b - a > 2 * period(s, a) and not any(a <= e <= b for e in empty[(s, r)]):
            episodes.append(b - a)
    pooled[kind(s, r)] += episodes
    span = (times[-1] - times[0]) if len(times) > 1 else 0
    rate = (len(times) - 1) / span if span else 0
    ms = [e * 1000 for e in episodes]
    print(f"  {name(s, r)}: {len(episodes)} | {sum(1 for x in ms if x > 200)} | "
          f"{sum(episodes):.1f} | {pct(ms, 50):.0f} / "
          f"{pct(ms, 95):.0f} / {max(ms, default=0):.0f} | {rate:.1f}")
for k, episodes in sorted(pooled.items()):
    ms = [e * 1000 for e in episodes]
    print(f"  all {k} directions: {len(ms)} | {sum(1 for x in ms if x > 200)} | "
          f"{sum(episodes):.1f} | {pct(ms, 50):.0f} / "
          f"{pct(ms, 95):.0f} / {max(ms, default=0):.0f}")

# Audio: each endpoint's tone as heard by the others, in 10 ms blocks; a gap
# is a run of blocks where it is under 0.03 of full scale (heard at about
# 0.125 through the router), from `start` s on.
gaps = collections.defaultdict(list)
for l in open(f"{out}/audio_gaps.tsv"):
    if l.startswith("#"):
        continue
    r, s, at, ms = l.split()
    if float(at) >= start:
        gaps[(int(s), int(r))].append(int(ms))
print(f"\naudio gaps from {start} s on: longest ms | gaps over 60 ms | all gaps")
for s, r in directions:
    g = gaps[(s, r)]
    print(f"  {name(s, r)}: {max(g, default=0)} | {sum(1 for x in g if x > 60)} | {len(g)}")
PY
echo "raw data: $out"
exit "${failed:-0}"
