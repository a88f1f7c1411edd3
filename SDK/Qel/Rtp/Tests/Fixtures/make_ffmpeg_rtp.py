#!/usr/bin/python3
"""Captures what `ffmpeg -f rtp` sends (PCMU audio and H.264 video, RTP and
RTCP sender reports) into ffmpeg_rtp.txt, one datagram per line:
"<codec> rtp|rtcp HEX". Run once by hand (needs ffmpeg); the tests read the
committed file."""
import os
import selectors
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def capture(codec, args, port):
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", port))
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", port + 1))
    proc = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re"] + args +
                            ["-f", "rtp", "rtp://127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL)
    sel = selectors.DefaultSelector()
    sel.register(rtp, selectors.EVENT_READ, "rtp")
    sel.register(rtcp, selectors.EVENT_READ, "rtcp")
    lines = []
    deadline = time.time() + 4
    while time.time() < deadline:
        for key, _ in sel.select(timeout=0.2):
            data = key.fileobj.recv(65536)
            lines.append("%s %s %s" % (codec, key.data, data.hex()))
        if proc.poll() is not None and not sel.select(timeout=0.3):
            break
    proc.wait()
    rtp.close()
    rtcp.close()
    return lines


lines = capture("pcmu", ["-f", "lavfi", "-i", "sine=frequency=440:duration=0.2",
                         "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"], 41000)
lines += capture("h264", ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5",
                          "-c:v", "libx264", "-g", "5", "-bsf:v", "h264_mp4toannexb"], 41010)
with open(os.path.join(HERE, "ffmpeg_rtp.txt"), "w") as out:
    out.write("\n".join(lines) + "\n")
