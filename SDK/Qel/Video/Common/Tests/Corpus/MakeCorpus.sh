#!/bin/sh
# Rewrites the BMP reader's fuzzing seeds: an ffmpeg fixture, a small
# top-down file and one without an image size. Crashes the fuzzer found are
# kept beside them once fixed; the test run replays every file here.
set -eu
cd "$(dirname "$0")"
cp ../Fixtures/testsrc2_33x17.bmp seed_testsrc2_33x17.bmp
python3 - <<'PY'
import struct
def bmp(w, h, image_size=True):
    pitch = (3 * w + 3) & ~3
    data = bytes((i * 37) & 255 for i in range(pitch * abs(h)))
    header = b'BM' + struct.pack('<IHHI', 54 + len(data), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(data) if image_size else 0,
                       0, 0, 0, 0)
    return header + info + data
open('seed_topdown_3x2.bmp', 'wb').write(bmp(3, -2))
open('seed_sizeless_5x3.bmp', 'wb').write(bmp(5, 3, image_size=False))
PY
