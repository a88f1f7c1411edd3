#!/usr/bin/python3
"""aiortc's RFC 5285 reader and writer as the second implementation the
header-extension tests compare with, and a pcap writer for tshark.

  read HEXPACKET...   one JSON line per RTP packet: aiortc's one-byte
                      elements [[id, hex], ...] and the audio level it reads
                      under ID 8 ([vad, level] or null)
  write               hex bodies aiortc builds: our three elements under
                      IDs 6, 7, 8, then an audio level (speech, 33) under 8
  pcap PATH HEX...    the packets as UDP/IPv4 datagrams to port 5004
"""
import json
import struct
import sys

from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters
from aiortc.rtp import (HeaderExtensions, HeaderExtensionsMap, RtpPacket,
                        pack_header_extensions, unpack_header_extensions)

AUDIO_LEVEL = "urn:ietf:params:rtp-hdrext:ssrc-audio-level"


def level_map():
    m = HeaderExtensionsMap()
    m.configure(RTCRtpParameters(headerExtensions=[RTCRtpHeaderExtensionParameters(id=8, uri=AUDIO_LEVEL)]))
    return m


def read(packets):
    m = level_map()
    for text in packets:
        data = bytes.fromhex(text)
        packet = RtpPacket.parse(data, m)
        offset = 12 + 4 * (data[0] & 0x0F)
        profile, words = struct.unpack_from("!HH", data, offset)
        body = data[offset + 4:offset + 4 + 4 * words]
        elements = [[i, v.hex()] for i, v in unpack_header_extensions(profile, body)]
        level = packet.extensions.audio_level
        print(json.dumps({"elements": elements, "level": list(level) if level else None}))


def write():
    _, body = pack_header_extensions([(6, bytes.fromhex("0123458899aabb")), (7, bytes.fromhex("abcdef")),
                                      (8, bytes([0x80 | 20]))])
    print(body.hex())
    _, body = level_map().set(HeaderExtensions(audio_level=(True, 33)))
    print(body.hex())


def checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def pcap(path, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))  # Ethernet
        for n, text in enumerate(packets):
            payload = bytes.fromhex(text)
            udp = struct.pack("!HHHH", 5002, 5004, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
            frame = b"\0" * 12 + b"\x08\x00" + ip + udp
            f.write(struct.pack("<IIII", n, 0, len(frame), len(frame)) + frame)


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2:])
    elif sys.argv[1] == "write":
        write()
    else:
        pcap(sys.argv[2], sys.argv[3:])
