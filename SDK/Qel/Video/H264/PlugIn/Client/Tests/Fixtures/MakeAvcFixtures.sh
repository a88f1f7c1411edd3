#!/bin/sh
# Regenerates the outside-truth fixtures of the decoder plug-in tests with
# the payload module's fixture script. Run once by hand after a change to
# what they cover; the tests only read the files.
#
# X264_stream.h264     a 30-frame 320x240 x264 baseline stream, IDR every 15
#                      frames, one slice per picture
# X264_stream.framemd5 ffmpeg's decode of it (frame lines only)
# Ffmpeg_rtp.pkts      the stream packetised by ffmpeg's RTP muxer (1200 bytes)
# Gst_rtp.pkts         the stream packetised by rtph264pay (mtu 1200,
#                      aggregate-mode=zero-latency)
# TwoSlices/           the same four files for a 176x144 stream with two
#                      slices a picture
set -eu
here=$(cd "$(dirname "$0")" && pwd)
payload="$here/../../../../Payload/Tests/Fixtures/MakePayloadFixtures.sh"
FIXTURE_DIR=$here FIXTURE_SIZE=320x240 FIXTURE_FRAMES=30 FIXTURE_PORT=47014 \
    FIXTURE_X264="-g 15 -bf 0 -threads 1 -x264-params slices=1:sliced-threads=0:repeat-headers=1" \
    "$payload"
mkdir -p "$here/TwoSlices"
FIXTURE_DIR=$here/TwoSlices FIXTURE_SIZE=176x144 FIXTURE_FRAMES=30 FIXTURE_PORT=47024 \
    FIXTURE_X264="-g 15 -bf 0 -threads 1 -x264-params slices=2:sliced-threads=0:repeat-headers=1" \
    exec "$payload"
