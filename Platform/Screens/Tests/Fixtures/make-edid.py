#!/usr/bin/env python3
"""Writes the EDID blobs of the display-layer tests: EDID 1.4 base blocks of
three kinds of display (a desktop monitor, a laptop panel that names no
product, a monitor with a 13-character name and an extension block).
edid-decode reads them back in the tests as the reference."""
import os
import struct


def vendor(code):
    a, b, c = (ord(ch) - ord('A') + 1 for ch in code)
    return struct.pack('>H', a << 10 | b << 5 | c)


def text_descriptor(tag, text):
    body = text.encode('ascii')
    if len(body) < 13:
        body += b'\n' + b' ' * (12 - len(body))
    return bytes([0, 0, 0, tag, 0]) + body


def dummy_descriptor():
    return bytes([0, 0, 0, 0x10, 0]) + bytes(13)


# 1920x1080 at 60 Hz, 527 mm x 296 mm.
TIMING = bytes([0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00,
                0x0F, 0x28, 0x21, 0x00, 0x00, 0x1E])


def checksummed(block):
    return block + bytes([(-sum(block)) & 0xFF])


def base_block(code, product, descriptors, extensions=0):
    b = bytes([0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0])
    b += vendor(code) + struct.pack('<H', product) + struct.pack('<I', 12345)
    b += bytes([10, 30, 1, 4, 0xA5, 53, 30, 120, 0x3A])
    b += bytes([0xEE, 0x95, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54])  # sRGB-like
    b += bytes(3) + bytes([0x01, 0x01] * 8)
    b += TIMING
    for d in descriptors:
        b += d
    b += bytes([extensions])
    return checksummed(b)


def cta_block():
    return checksummed(bytes([0x02, 0x03, 0x04, 0x00]) + bytes(123))


here = os.path.dirname(os.path.abspath(__file__))
blobs = {
    'monitor.bin': base_block('DEL', 0xA0C4, [text_descriptor(0xFC, 'DELL U2415'),
                                              text_descriptor(0xFF, 'CFV9N7B3ABCL'),
                                              dummy_descriptor()]),
    'panel.bin': base_block('BOE', 0x0747, [text_descriptor(0xFE, 'BOE HF'),
                                            text_descriptor(0xFE, 'NV156FHM-N61'),
                                            dummy_descriptor()]),
    'long-name.bin': base_block('GSM', 0x5B09, [dummy_descriptor(),
                                                text_descriptor(0xFC, 'LG ULTRAFINE1'),
                                                text_descriptor(0xFF, '001NTAB12345')],
                                extensions=1) + cta_block(),
}
for name, data in blobs.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)
