#!/bin/sh
# Regenerates sox's mu-law compression of every 16-bit input: the samples
# -32768..32767 in ascending order encoded by sox without dither, 65536 bytes.
# Run once by hand (needs sox); the tests only read the committed file.
set -eu
cd "$(dirname "$0")"
python3 -c 'import struct, sys; sys.stdout.buffer.write(struct.pack("<65536h", *range(-32768, 32768)))' > ramp.tmp
sox -D -t s16 -e signed -b 16 -L -r 8000 -c 1 ramp.tmp -t ul QelG711SoxMuLawEncode.ul
rm -f ramp.tmp
