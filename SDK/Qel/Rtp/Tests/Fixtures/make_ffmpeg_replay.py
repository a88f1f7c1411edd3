#!/usr/bin/python3
"""Captures the RTP that `ffmpeg -re -f rtp` sends, with the arrival time of
each packet, into ffmpeg_replay.txt: one datagram per line,
"<codec> <arrival ns> HEX". PCMU at 8 kHz and MPEG-1 video (static payload
type 32, 90 kHz), one second each. Run once by hand (needs ffmpeg); the
tests replay the committed file on the manual clock."""
import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def capture(codec, args, port):
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", port))
    rtp.settimeout(0.3)
    proc = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re"] + args +
                            ["-f", "rtp", "rtp://127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL)
    lines = []
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            data = rtp.recv(65536)
        except socket.timeout:
            if proc.poll() is not None:
                break
            continue
        lines.append("%s %d %s" % (codec, time.monotonic_ns(), data.hex()))
    proc.wait()
    rtp.close()
    return lines


lines = capture("pcmu", ["-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                         "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"], 43000)
lines += capture("mpv", ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1",
                         "-c:v", "mpeg1video", "-b:v", "100k"], 43010)
with open(os.path.join(HERE, "ffmpeg_replay.txt"), "w") as out:
    out.write("\n".join(lines) + "\n")
