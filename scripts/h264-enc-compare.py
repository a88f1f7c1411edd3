#!/usr/bin/env python3
"""Rate-distortion of the H.264 encoder against libx264 and openh264.

Runs the comparison program (qel_h264_encoder_compare_bench of a Release
build with -DQEL_BENCHMARKS=ON) at each rate, decodes every stream with
ffmpeg to y4m at the source's frame rate, measures PSNR with ffmpeg's psnr
filter (Y and the 6:1:1 weighted mean of Y, U and V) and gives the
Bjontegaard delta rate of ours against each peer over the rate points
(negative: ours needs fewer bits for the same PSNR). Also x264 through the
ffmpeg command line with the same settings as a cross-check of the library
runs.

  scripts/h264-enc-compare.py --program build/rel/.../qel_h264_encoder_compare_bench \\
      [--sources testsrc2,smptebars,mandelbrot,camera] [--rates 400,800,1500,3000] \\
      [--size 1280x720] [--fps 30] [--frames 300] [--out DIR] [--layers 3]

A source may be any file ffmpeg reads, as file:PATH (named by its base
name in the output).

With --layers 3 our three-layer stream's top layer (its reconstruction,
which the encoder's tests hold equal to a decoder's output) is measured
against our single layer at the same total rate.
"""
import argparse
import os
import re
import subprocess
import sys
import time

PEERS = ["x264-ultrafast", "x264-veryfast", "openh264"]
CLI_PEERS = ["ffmpeg-x264-ultrafast", "ffmpeg-x264-veryfast"]


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True)


def psnr(distorted_y4m, reference_y4m):
    """(Y, U, V, 6:1:1, frames) of the distorted pictures against the reference."""
    out = run(["ffmpeg", "-hide_banner", "-i", distorted_y4m, "-i", reference_y4m,
               "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"]).stderr
    m = re.search(r"PSNR y:([\d.inf]+) u:([\d.inf]+) v:([\d.inf]+)", out)
    frames = re.findall(r"frame=\s*(\d+)", out)
    if not m:
        raise RuntimeError("no PSNR from ffmpeg:\n" + out)
    y, u, v = (float(x) for x in m.groups())
    return y, u, v, (6 * y + u + v) / 8, int(frames[-1]) if frames else 0


def decode(stream, fps, y4m):
    run(["ffmpeg", "-v", "error", "-y", "-framerate", str(fps), "-i", stream,
         "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", y4m])


def frame_count(y4m):
    """Frames of a 4:2:0 y4m file, walked header by header: the samples may
    hold the bytes "FRAME" themselves (a grainy picture at a high rate did)."""
    with open(y4m, "rb") as f:
        header = f.readline().split()
        width = int(next(t for t in header if t.startswith(b"W"))[1:])
        height = int(next(t for t in header if t.startswith(b"H"))[1:])
        size = width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)
        frames = 0
        while f.readline().startswith(b"FRAME"):
            f.seek(size, 1)
            frames += 1
        return frames


def solve(a, b):
    """Gaussian elimination with partial pivoting."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(c + 1, n):
            k = m[r][c] / m[c][c]
            for j in range(c, n + 1):
                m[r][j] -= k * m[c][j]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        x[r] = (m[r][n] - sum(m[r][j] * x[j] for j in range(r + 1, n))) / m[r][r]
    return x


def poly_fit(xs, ys):
    """Least-squares polynomial through the points: a cubic through four
    distinct PSNR values, lower with fewer (an encoder that gave the same
    stream at several targets)."""
    n = min(4, len({round(x, 3) for x in xs}))
    a = [[sum(x ** (i + j) for x in xs) for j in range(n)] for i in range(n)]
    b = [sum(y * x ** i for x, y in zip(xs, ys)) for i in range(n)]
    return solve(a, b)


def integral(c, lo, hi):
    return sum(c[i] / (i + 1) * (hi ** (i + 1) - lo ** (i + 1)) for i in range(len(c)))


def bd_rate(rates_a, psnr_a, rates_b, psnr_b):
    """Bjontegaard delta rate of A against B in percent, over the PSNR range both
    cover (NaN when they do not overlap)."""
    import math
    la = [math.log10(r) for r in rates_a]
    lb = [math.log10(r) for r in rates_b]
    lo, hi = max(min(psnr_a), min(psnr_b)), min(max(psnr_a), max(psnr_b))
    if hi <= lo:
        return float("nan")
    ca, cb = poly_fit(psnr_a, la), poly_fit(psnr_b, lb)
    diff = (integral(ca, lo, hi) - integral(cb, lo, hi)) / (hi - lo)
    return (10 ** diff - 1) * 100


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--sources", default="testsrc2,smptebars,mandelbrot,camera")
    ap.add_argument("--rates", default="400,800,1500,3000")
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--layers", type=int, default=1, choices=[1, 3])
    ap.add_argument("--out", default="enc-compare")
    ap.add_argument("--no-cli", action="store_true", help="skip the ffmpeg command-line x264 runs")
    ap.add_argument("--set", default="", help="ours: the comparison program's --set settings")
    ap.add_argument("--x264-vbv", type=int, default=0,
                    help="x264: its buffer in milliseconds (the program's default, 1000, if 0)")
    ap.add_argument("--peers", default=",".join(PEERS),
                    help="the library peers run beside ours (empty: ours alone)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rates = [int(r) for r in args.rates.split(",")]
    peers = [p for p in args.peers.split(",") if p]
    encoders = ["ours"] + (peers if args.layers == 1 else [])
    cli = [] if args.no_cli or args.layers != 1 else CLI_PEERS

    summary = []
    for source in args.sources.split(","):
        points = {}  # encoder -> [(kbps delivered, Y, 6:1:1)]
        # file:PATH sources are named by the file's base name.
        label = (os.path.basename(source[5:]).split(".")[0] if source.startswith("file:")
                 else source)
        src = os.path.join(args.out, label + ".y4m")
        for kbps in rates:
            runs = [(encoders, 1)] if args.layers == 1 else [(["ours"], 3), (["ours"], 1)]
            for names, layers in runs:
                cmd = [args.program, "--source", source, "--size", args.size,
                       "--fps", str(args.fps), "--frames", str(args.frames),
                       "--kbps", str(kbps), "--encoders", ",".join(names),
                       "--layers", str(layers), "--out", args.out]
                if layers > 1:
                    cmd.append("--recon")
                if args.set:
                    cmd += ["--set", args.set]
                if args.x264_vbv:
                    cmd += ["--x264-vbv", str(args.x264_vbv)]
                print(run(cmd).stdout, end="", flush=True)
                for name in names:
                    base = os.path.join(args.out, f"{label}-{name}-{kbps}-l{layers}")
                    if layers > 1:
                        dec = base + ".recon.y4m"
                    else:
                        dec = base + ".dec.y4m"
                        decode(base + ".264", args.fps, dec)
                    key = name if layers == 1 else name + "-3layers-top"
                    measure(points, key, base + ".264", dec, src, args)
            for name in cli:
                preset = name.rsplit("-", 1)[1]
                base = os.path.join(args.out, f"{label}-{name}-{kbps}-l1")
                start = time.monotonic()
                run(["ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", src,
                     "-c:v", "libx264", "-preset", preset, "-tune", "zerolatency",
                     "-threads", "1", "-bf", "0", "-b:v", f"{kbps}k",
                     "-bufsize", f"{max(1, kbps * (args.x264_vbv or 1000) // 1000)}k",
                     "-f", "h264", base + ".264"])
                wall = time.monotonic() - start
                print(f"{label:10} {name:22} {kbps:5} kbps: ffmpeg wall time {wall:.2f} s "
                      f"({args.frames / wall:.1f} fps incl. reading)")
                decode(base + ".264", args.fps, base + ".dec.y4m")
                measure(points, name, base + ".264", base + ".dec.y4m", src, args)
        ours = "ours" if args.layers == 1 else "ours-3layers-top"
        peers = [k for k in points if k != ours]
        for peer in peers:
            a, b = points[ours], points[peer]
            row = [label, ours, peer]
            for i in (1, 2):
                row.append(bd_rate([p[0] for p in a], [p[i] for p in a],
                                   [p[0] for p in b], [p[i] for p in b]))
            summary.append(row)

    print("\nBD-rate (negative: the first needs fewer bits for the same PSNR)")
    for source, ours, peer, y, w in summary:
        print(f"{source:10} {ours} vs {peer:22}: Y {y:+7.1f} %   6:1:1 {w:+7.1f} %")


def measure(points, key, stream, dec, src, args):
    frames = frame_count(dec)
    if frames != args.frames:
        sys.exit(f"{dec}: {frames} frames, the source has {args.frames}")
    y, u, v, w, _ = psnr(dec, src)
    kbps = os.path.getsize(stream) * 8 * args.fps / args.frames / 1000
    points.setdefault(key, []).append((kbps, y, w))
    os.remove(dec)  # 1280x720 pictures are large: only the streams are kept
    print(f"    {key:24} {kbps:8.1f} kbps  PSNR Y {y:6.2f}  U {u:6.2f}  V {v:6.2f}  "
          f"6:1:1 {w:6.2f} dB", flush=True)


if __name__ == "__main__":
    main()
