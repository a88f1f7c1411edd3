#!/bin/sh
# Regenerates the outside-truth fixtures of the G.711 plug-in tests. Run once
# by hand (needs GStreamer's good plug-ins, ffmpeg and python3); the tests
# only read the committed files.
#  QelG711GstTone.ul     a 1 kHz sine at the source's default 0.8 of full scale,
#                        8 kHz, 200 ms, mu-law
#                        encoded by GStreamer's mulawenc
#  QelG711FfmpegMuLaw.s16 ffmpeg's expansion of every mu-law byte 0..255,
#                        256 signed 16-bit little-endian samples
set -eu
cd "$(dirname "$0")"
gst-launch-1.0 -q audiotestsrc wave=sine freq=1000 samplesperbuffer=160 num-buffers=10 \
    ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc \
    ! filesink location=QelG711GstTone.ul
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)))' > bytes.tmp
ffmpeg -hide_banner -loglevel error -y -f mulaw -ar 8000 -ac 1 -i bytes.tmp -f s16le \
    QelG711FfmpegMuLaw.s16
rm -f bytes.tmp
