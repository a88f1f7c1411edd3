#!/usr/bin/env python3
"""Writes the seed inputs of the stack-connection fuzzer (StackConnection/).

An input is: the read size (0: one read), the form (bit 0 clear: packet texts
separated by NUL bytes, framed by the harness, bit 1 splitting each into two
fragments; bit 0 set: the raw stream, framing included), then the rest.
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'StackConnection')


def frame(payload, partial=False):
    return b'QE\x00' + bytes([1 if partial else 0]) + struct.pack('>I', len(payload)) + payload


GOOD = (b'<packet srcUri="ravu:a@example.com" dstUri="ravu:b@example.com;transport=TCP" '
        b'version="2"><request transactionId="7"><commands version="1"><c a="&quot;&amp;&lt;">'
        b'x</c></commands></request><ack>6</ack></packet>')
RESPONSE = (b'<packet srcUri="ravu:b" dstUri="ravu:a" version="2" via="v" x="y">'
            b'<response transactionId="7" t="u"><replies/></response><future k="v">t<i/></future>'
            b'</packet>')
NAMESPACED = (b'<Qel:packet xmlns:Qel="http://schemas.zelto.invalid/ns/QelPacket.xsd" '
              b'srcUri="a" dstUri="b" version="3"></Qel:packet>')
BROKEN = b'<packet srcUri="a" dstUri="b" version="2">\n<ack>1</ack><oops></packet>'

SEEDS = {
    'two-packets-one-read': bytes([0, 0]) + GOOD + b'\0' + RESPONSE,
    'byte-by-byte': bytes([1, 0]) + GOOD,
    'fragments': bytes([3, 2]) + RESPONSE + b'\0' + NAMESPACED,
    'error-then-good': bytes([5, 0]) + BROKEN + b'\0' + GOOD,
    'empty-frames': bytes([0, 0]) + b'\0\0' + NAMESPACED,
    'raw-stream': bytes([7, 1]) + frame(GOOD[:20], True) + frame(GOOD[20:]) + frame(RESPONSE),
    'raw-bad-header': bytes([2, 1]) + frame(GOOD) + b'QX\x00\x00\x00\x00\x00\x01<',
    'raw-partial-tail': bytes([0, 1]) + frame(GOOD) + frame(RESPONSE)[:30],
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name + '.bin'), 'wb') as f:
        f.write(data)
