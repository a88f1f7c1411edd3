#!/usr/bin/env python3
"""Rate accuracy of the H.264 encoder at 1280x720, 30 fps.

Runs the comparison program (qel_h264_encoder_compare_bench of a Release
build with -DQEL_BENCHMARKS=ON) on our encoder alone, default configuration,
graceful degradation off, no packet overhead: one and three layers, each
source, the constant targets (20 s each) and the step schedule
1500 -> 600 -> 2500 kbit/s (10 s each, set between frames through the
encoder's rate setter). Every 10 s window (1 s stride, from the second
second) is held against the target integrated over it, within 5 %. The
program counts the delivered units; the windows are counted a second time
from `ffprobe -show_packets` on the written stream and both must agree.

  scripts/h264-enc-rate-table.py --program build/bench/.../qel_h264_encoder_compare_bench \\
      [--sources testsrc2,smptebars,mandelbrot,camera] [--rates 400,800,1500,3000] \\
      [--layers 1,3] [--jobs 2] [--out DIR] [--max-qp N]

--max-qp raises (or lowers) every layer's maximum QP from the default
configuration's 37, through the encoder's QP setter.

Prints one line per row (pass or fail, windows outside, worst window) and
exits 1 when a row fails or the two counts disagree.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

FPS = 30
WINDOW_S = 10
STEPS = [(0, 1500), (300, 600), (600, 2500)]  # (first frame, kbit/s)


def targets(schedule, frames):
    out = []
    for f in range(frames):
        out.append([k for first, k in schedule if f >= first][-1])
    return out


def windows(frame_bytes, frame_targets):
    """(first frame, target kbit/s, delivered kbit/s) of every window."""
    n = min(len(frame_bytes), len(frame_targets))
    w = WINDOW_S * FPS
    out = []
    for s in range(FPS, n - w + 1, FPS):
        target = sum(frame_targets[s:s + w]) / w
        actual = sum(frame_bytes[s:s + w]) * 8 / 1000 / WINDOW_S
        out.append((s, target, actual))
    return out


def packet_sizes(stream):
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-i", stream,
                          "-show_entries", "packet=size", "-of", "csv=p=0"],
                         check=True, capture_output=True, text=True).stdout
    return [int(x) for x in out.split()]


def run_row(program, out, max_qp, source, layers, schedule, frames):
    name = "steps" if len(schedule) > 1 else str(schedule[0][1])
    work = os.path.join(out, "%s-l%d-%s" % (source, layers, name))
    os.makedirs(work, exist_ok=True)
    schedule_arg = ",".join("%d@%d" % (k, f) for f, k in schedule)
    res = subprocess.run([program, "--source", source, "--layers", str(layers),
                          "--frames", str(frames), "--schedule", schedule_arg, "--encoders", "ours",
                          "--windows", str(WINDOW_S), "--out", work] +
                         (["--max-qp", str(max_qp)] if max_qp else []),
                         capture_output=True, text=True)
    # The source's y4m is only needed for PSNR.
    for f in os.listdir(work):
        if f.endswith(".y4m"):
            os.remove(os.path.join(work, f))
    if res.returncode != 0:
        return (source, layers, name, None, res.stdout + res.stderr)
    ours = []
    for line in res.stdout.splitlines():
        m = re.search(r"window from\s+([\d.]+) s: target\s+([\d.]+) kbps, delivered\s+([\d.]+)",
                      line)
        if m:
            ours.append((round(float(m.group(1)) * FPS), float(m.group(2)),
                         float(m.group(3))))
    stream = [os.path.join(work, f) for f in os.listdir(work) if f.endswith(".264")][0]
    probed = windows(packet_sizes(stream), targets(schedule, frames))
    # The program prints a tenth of a kbit/s; ffprobe's packets may start at
    # a different unit of a layered access unit, so the counts may differ by
    # a few bytes a frame.
    agree = len(probed) == len(ours) and all(
        a[0] == b[0] and abs(a[2] - b[2]) <= max(0.06, 0.002 * b[2])
        for a, b in zip(probed, ours))
    return (source, layers, name, (ours, probed, agree), "")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--sources", default="testsrc2,smptebars,mandelbrot,camera")
    ap.add_argument("--rates", default="400,800,1500,3000")
    ap.add_argument("--layers", default="1,3")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--out", default="rate-table")
    ap.add_argument("--max-qp", type=int, default=0)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    rows = []
    for layers in (int(x) for x in args.layers.split(",")):
        for source in args.sources.split(","):
            for kbps in (int(x) for x in args.rates.split(",")):
                rows.append((source, layers, [(0, kbps)], 20 * FPS))
            rows.append((source, layers, STEPS, 30 * FPS))

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        jobs = [pool.submit(run_row, os.path.abspath(args.program), args.out, args.max_qp, *r) for r in rows]
        print("%-10s %-6s %-6s %-5s %8s %8s %8s  %s" % ("source", "layers", "target", "pass",
                                                       "outside", "worst", "mean", "ffprobe"))
        for job in jobs:
            source, layers, name, result, error = job.result()
            if result is None:
                failed += 1
                print("%-10s %-6d %-6s run failed:\n%s" % (source, layers, name, error))
                continue
            ours, probed, agree = result
            devs = [a / t - 1 for _, t, a in ours]
            outside = sum(abs(d) > 0.05 for d in devs)
            worst = max(devs, key=abs) if devs else 0.0
            mean = sum(devs) / len(devs) if devs else 0.0
            ok = outside == 0 and agree and devs
            failed += not ok
            print("%-10s %-6d %-6s %-5s %5d/%-2d %+7.1f%% %+7.1f%%  %s" %
                  (source, layers, name, "yes" if ok else "NO", outside, len(devs),
                   100 * worst, 100 * mean, "agrees" if agree else "DISAGREES"),
                  flush=True)
    if shutil.which("ffprobe") is None:
        print("ffprobe not found", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
