#!/bin/sh
# Regenerates sox's G.711 expansion tables: every byte 0..255 decoded by sox
# as mu-law and as A-law, written as 256 signed 16-bit little-endian samples
# each. Run once by hand (needs sox); the tests only read the committed files.
set -eu
cd "$(dirname "$0")"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)))' > bytes.tmp
sox -D -t ul -r 8000 -c 1 bytes.tmp -t s16 -e signed -b 16 -L QelG711SoxMuLaw.s16
sox -D -t al -r 8000 -c 1 bytes.tmp -t s16 -e signed -b 16 -L QelG711SoxALaw.s16
rm -f bytes.tmp
