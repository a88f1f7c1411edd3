#!/bin/sh
# Regenerates the outside-truth fixtures of the payload tests. Run once by
# hand after a change to what they cover; the tests only read the files.
#
#   MakePayloadFixtures.sh
#
# X264_stream.h264     a short x264 stream (baseline, IDR every 3 frames)
#                      whose intra slices are well above 1,200 bytes
# X264_stream.framemd5 ffmpeg's decode of it (frame lines only)
# Ffmpeg_rtp.pkts      the stream packetised by ffmpeg's RTP muxer
#                      (packet size 1200: single NAL units and FU-A)
# Gst_rtp.pkts         the stream packetised by GStreamer's rtph264pay
#                      (mtu 1200, aggregate-mode=zero-latency: STAP-A too)
# A .pkts file holds whole RTP packets, each after its 16-bit big-endian
# length, as they arrived on a loopback UDP socket.
#
# Other modules make their own stream the same way by setting, before
# calling this script: FIXTURE_DIR (where the files go), FIXTURE_SIZE,
# FIXTURE_FRAMES, FIXTURE_X264 (encoder options) and FIXTURE_PORT (the
# first of two loopback ports).
set -eu
script_dir=$(cd "$(dirname "$0")" && pwd)
cd "${FIXTURE_DIR:-$script_dir}"
size=${FIXTURE_SIZE:-352x288}
frames=${FIXTURE_FRAMES:-6}
x264=${FIXTURE_X264:--g 3 -bf 0}
port=${FIXTURE_PORT:-47004}
rm -f X264_stream.* Ffmpeg_rtp.pkts Gst_rtp.pkts
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck disable=SC2086 # the encoder options are words
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=$size:rate=30" -frames:v "$frames" \
    -pix_fmt yuv420p -c:v libx264 -profile:v baseline $x264 -f h264 X264_stream.h264
ffmpeg -hide_banner -loglevel error -i X264_stream.h264 -f framemd5 - | grep -v '^#' \
    > X264_stream.framemd5

# Receives UDP datagrams on a loopback port until the sender has been quiet
# for a second, and stores them length-prefixed.
receive() {
    python3 - "$1" "$2" <<'PY' &
import socket, struct, sys
port, path = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("127.0.0.1", port))
open(path + ".ready", "w").close()
packets = []
s.settimeout(5)
try:
    while True:
        packets.append(s.recv(65536))
        s.settimeout(1)
except socket.timeout:
    pass
with open(path, "wb") as f:
    for p in packets:
        f.write(struct.pack(">H", len(p)) + p)
PY
    while [ ! -e "$2.ready" ]; do sleep 0.1; done
    rm -f "$2.ready"
}

receive "$port" Ffmpeg_rtp.pkts
ffmpeg -hide_banner -loglevel error -re -i X264_stream.h264 -c copy -sdp_file "$tmp/sdp" -f rtp -payload_type 96 \
    "rtp://127.0.0.1:$port?pkt_size=1200"
wait

# rtph264pay takes access units: one file each.
python3 - X264_stream.h264 "$tmp/au" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
units = []
for i, s in enumerate(starts):
    begin = s - 1 if s > 0 and data[s - 1] == 0 else s
    end = starts[i + 1] if i + 1 < len(starts) else len(data)
    if i + 1 < len(starts) and data[end - 1] == 0:
        end -= 1
    units.append(data[begin:end])
aus, current, has_slice = [], b"", False
for u in units:
    t = u[u.index(b"\x00\x00\x01") + 3] & 0x1F
    if current and (t in (6, 7, 8, 9) or (t in (1, 5) and has_slice)):
        if has_slice:
            aus.append(current)
            current, has_slice = b"", False
    current += u
    has_slice = has_slice or t in (1, 5)
aus.append(current)
for i, au in enumerate(aus):
    open("%s%02d.h264" % (sys.argv[2], i), "wb").write(au)
PY
receive $((port + 2)) Gst_rtp.pkts
gst-launch-1.0 -q multifilesrc location="$tmp/au%02d.h264" index=0 \
    caps='video/x-h264,stream-format=byte-stream,alignment=au,framerate=30/1' \
    ! rtph264pay mtu=1200 aggregate-mode=zero-latency config-interval=0 pt=96 \
    ! udpsink host=127.0.0.1 port=$((port + 2)) sync=false
wait
ls -l X264_stream.h264 X264_stream.framemd5 Ffmpeg_rtp.pkts Gst_rtp.pkts
