#!/usr/bin/env python3
"""Our encoder against libx264 at one fixed QP, without rate control.

Where scripts/h264-enc-compare.py compares rate-distortion curves, this
holds the QP equal so that what differs is what each encoder codes: the
stream's bytes and PSNR (Y, U, V) of each variant, then per frame of the
range asked for its bytes, PSNR-Y, mean QP and macroblock types (skipped,
inter, intra; from ffmpeg's -debug mb_type) and, with --mv-export, the
motion field as FFmpeg decoded it: the vector that covers most of the
picture (quarter samples) with its share of the area, and the share at
the zero vector (a global motion missed shows as a large zero share where
the peer has none). The variants take one difference at a time:

  ours            the default configuration, --set qp=QP (its first picture
                  at QP too: see the rate passed below)
  ours-1tl        the same with one temporal layer (every picture refers to
                  the one before it, as x264's do here)
  x264            x264 veryfast, zero latency, constant QP (IDR too)
  x264-ourtools   the same with CAVLC, the 4x4 transform only and no
                  weighted prediction, as our stream
  x264-ourtools-noskip   and without x264's early P_Skip test

  scripts/h264-enc-qp-compare.py --program build/bench/.../qel_h264_encoder_compare_bench \\
      [--source photo-fade] [--size 1280x720] [--frames 150] [--qp 37] \\
      [--range 48-60] [--variants ours,ours-1tl,x264,...] [--set dblk-offset=0] [--out DIR] \\
      [--mv-export build/test-asan/SDK/Qel/Video/H264/Codec/Decoder/qel_h264_mv_export]
"""
import argparse
import collections
import importlib.util
import os
import re
import subprocess
import sys

_spec = importlib.util.spec_from_file_location(
    "h264_enc_compare", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "h264-enc-compare.py"))
compare = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(compare)

VARIANTS = {
    "ours": ("ours", []),
    "ours-1tl": ("ours", ["--tlayers", "1"]),
    "x264": ("x264-veryfast", []),
    "x264-ourtools": ("x264-veryfast", ["--x264-tools", "ours"]),
    "x264-ourtools-noskip": ("x264-veryfast", ["--x264-tools", "ours", "--x264-fast-skip", "0"]),
}


def frame_psnr_y(dec, src, stats):
    compare.run(["ffmpeg", "-v", "error", "-i", dec, "-i", src, "-lavfi",
                 "[0:v][1:v]psnr=stats_file=" + stats, "-f", "null", "-"])
    with open(stats) as f:
        return [float(re.search(r"psnr_y:(\S+)", line).group(1)) for line in f]


def frame_bytes(stream, fps):
    out = compare.run(["ffprobe", "-v", "error", "-framerate", str(fps), "-show_entries",
                       "packet=size", "-of", "csv=p=0", stream]).stdout
    return [int(x) for x in out.split()]


def frame_types(stream, last):
    """Per frame: (mean QP, Counter of skipped / inter / intra macroblocks)."""
    err = subprocess.run(["ffmpeg", "-v", "debug", "-threads", "1", "-debug", "mb_type+qp",
                          "-i", stream, "-frames:v", str(last + 1), "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    # ffmpeg decodes the first pictures once more while it probes the
    # stream, with a decoder of its own: only the last decoder's lines count.
    decoders = re.findall(r"\[h264 @ ([^\]]*)\] New frame, type:", err)
    mine = "[h264 @ %s] " % decoders[-1] if decoders else ""
    frames, qps, kinds = [], [], None
    for line in err.splitlines():
        if not line.startswith(mine):
            continue
        if "New frame, type:" in line:
            if kinds is not None:
                frames.append((sum(qps) / max(1, len(qps)), kinds))
            qps, kinds = [], collections.Counter()
            continue
        m = re.match(r"\[h264 @ [^\]]*\] (.*)$", line)
        if kinds is None or not m:
            continue
        # Each macroblock: its QP, then its type and two marks.
        for t in re.finditer(r"\s*(\d{1,2})(\S)(?:\S| )(?:\S| )", m.group(1)):
            qps.append(int(t.group(1)))
            c = t.group(2)
            kinds["skip" if c == "S" else "intra" if c in "iIA" else "inter"] += 1
    if kinds is not None:
        frames.append((sum(qps) / max(1, len(qps)), kinds))
    return frames


def frame_vectors(stream, export):
    """Per frame: (the vector covering the largest area, its share of the
    picture, the share at (0, 0)), from the decoder tests' export tool: a Q
    line per macroblock, an M line per list-0 partition with its vector in
    1/scale samples (converted to quarter samples)."""
    frames = []
    area, mbs = collections.Counter(), 0
    for line in compare.run([export, stream]).stdout.splitlines() + ["F end"]:
        f = line.split()
        if f[0] == "F":
            if mbs:
                top, covered = area.most_common(1)[0] if area else ((0, 0), 0)
                frames.append((top, covered / (256 * mbs), area[(0, 0)] / (256 * mbs)))
            area, mbs = collections.Counter(), 0
        elif f[0] == "Q":
            mbs += 1
        elif f[0] == "M":
            w, h, mx, my, scale = (int(x) for x in f[3:8])
            area[(mx * 4 // scale, my * 4 // scale)] += w * h
    return frames


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--source", default="photo-fade")
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--frames", type=int, default=150)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--qp", type=int, default=37)
    ap.add_argument("--range", default="")
    ap.add_argument("--variants", default=",".join(VARIANTS))
    ap.add_argument("--out", default="enc-qp-compare")
    ap.add_argument("--mv-export", default="",
                    help="the decoder tests' qel_h264_mv_export: per frame, the motion field's summary")
    ap.add_argument("--set", default="",
                    help="ours: more of the comparison program's --set settings, e.g. dblk-offset=0")
    args = ap.parse_args()
    lo, hi = (int(x) for x in args.range.split("-")) if args.range else (1, 0)
    os.makedirs(args.out, exist_ok=True)
    print("%s %s, %d frames, QP %d" % (args.source, args.size, args.frames, args.qp))
    for name in args.variants.split(","):
        encoder, extra = VARIANTS[name]
        out = os.path.join(args.out, name)
        os.makedirs(out, exist_ok=True)
        # x264 ignores the rate at a constant QP. Ours starts its first
        # picture at the QP the target's bits per sample call for, held only
        # from below by the minimum: at 1000 kbit/s that is QP 31 at 1280x720,
        # and an IDR one step coarser than x264's skews every comparison of a
        # mostly skipped source. 20 Mbit/s asks for QP 18 there (less at
        # smaller sizes), so the first picture takes any fixed QP from 18 up.
        compare.run([args.program, "--source", args.source, "--size", args.size,
                     "--frames", str(args.frames), "--fps", str(args.fps), "--kbps", "20000",
                     "--encoders", encoder, "--set", "qp=%d" % args.qp + (",%s" % args.set if args.set else ""),
                     "--x264-qp", str(args.qp), "--out", out] + extra)
        stream = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".264")][0]
        src = [os.path.join(out, f) for f in os.listdir(out)
               if f.endswith(".y4m") and ".dec" not in f][0]
        dec = stream + ".dec.y4m"
        compare.decode(stream, args.fps, dec)
        y, u, v, _, _ = compare.psnr(dec, src)
        sizes = frame_bytes(stream, args.fps)
        print("  %-22s %9d bytes  PSNR Y %6.2f  U %6.2f  V %6.2f" % (name, sum(sizes), y, u, v))
        if hi < lo:
            continue
        ys = frame_psnr_y(dec, src, stream + ".psnr")
        types = frame_types(stream, hi)
        vectors = frame_vectors(stream, args.mv_export) if args.mv_export else []
        for f in range(lo, min(hi, len(sizes) - 1) + 1):
            qp, k = types[f] if f < len(types) else (0, collections.Counter())
            mv = ""
            if f < len(vectors):
                mv = "  mv %-12s %3.0f %%  zero %3.0f %%" % (
                    "(%d,%d)" % vectors[f][0], 100 * vectors[f][1], 100 * vectors[f][2])
            print("    frame %3d %7d bytes  Y %6.2f  QP %4.1f  skip %4d inter %4d intra %4d%s" %
                  (f, sizes[f], ys[f], qp, k["skip"], k["inter"], k["intra"], mv))
    return 0


if __name__ == "__main__":
    sys.exit(main())
