#!/usr/bin/python3
"""Peer for the RTP tests: parses our datagrams with aiortc and builds its
own. Run with Debian's /usr/bin/python3 (python3-aiortc).

  aiortc_peer.py parse   reads lines "rtp HEX" / "rtcp HEX" on stdin and
                         prints one line of fields per packet
  aiortc_peer.py make    prints lines "rtp HEX" / "rtcp HEX" built by aiortc
  aiortc_peer.py nack    reads lines of comma-separated lost sequence numbers
                         and prints, per line, "rtcp HEX" of aiortc's generic
                         NACK for them
"""
import sys

from aiortc import rtp as r


def describe_rtp(p):
    return "rtp pt=%d m=%d seq=%d ts=%d ssrc=%d csrc=%s payload=%s" % (
        p.payload_type, int(p.marker), p.sequence_number, p.timestamp, p.ssrc,
        ",".join(str(c) for c in p.csrc), p.payload.hex())


def describe_reports(reports):
    return ";".join("%d/%d/%d/%d/%d/%d/%d" % (b.ssrc, b.fraction_lost, b.packets_lost,
                                             b.highest_sequence, b.jitter, b.lsr, b.dlsr)
                    for b in reports)


def describe_rtcp(packet):
    if isinstance(packet, r.RtcpSrPacket):
        s = packet.sender_info
        return "sr ssrc=%d ntp=%d rtp=%d packets=%d octets=%d blocks=%s" % (
            packet.ssrc, s.ntp_timestamp, s.rtp_timestamp, s.packet_count, s.octet_count,
            describe_reports(packet.reports))
    if isinstance(packet, r.RtcpRrPacket):
        return "rr ssrc=%d blocks=%s" % (packet.ssrc, describe_reports(packet.reports))
    if isinstance(packet, r.RtcpSdesPacket):
        return "sdes " + ";".join(
            "%d:%s" % (c.ssrc, ",".join("%d=%s" % (t, v.hex()) for t, v in c.items))
            for c in packet.chunks)
    if isinstance(packet, r.RtcpByePacket):
        return "bye " + ",".join(str(s) for s in packet.sources)
    if isinstance(packet, r.RtcpRtpfbPacket):
        return "rtpfb fmt=%d ssrc=%d media=%d lost=%s" % (
            packet.fmt, packet.ssrc, packet.media_ssrc, ",".join(str(s) for s in packet.lost))
    return "other " + type(packet).__name__


def parse():
    for line in sys.stdin:
        kind, hexdata = line.split()
        data = bytes.fromhex(hexdata)
        if kind == "rtp":
            print(describe_rtp(r.RtpPacket.parse(data)))
        else:
            print(" | ".join(describe_rtcp(p) for p in r.RtcpPacket.parse(data)))


def make():
    p = r.RtpPacket(payload_type=96, marker=1, sequence_number=65535, timestamp=4000000000,
                    ssrc=0x11223344, payload=b"\x01\x02\x03")
    p.csrc = [7, 0xffffffff]
    print("rtp", p.serialize().hex())
    block = r.RtcpReceiverInfo(ssrc=0x0a0b0c0d, fraction_lost=5, packets_lost=-2,
                               highest_sequence=0x10002, jitter=3, lsr=4, dlsr=5)
    sr = r.RtcpSrPacket(ssrc=0x11223344, sender_info=r.RtcpSenderInfo(
        ntp_timestamp=0x0102030405060708, rtp_timestamp=9, packet_count=10, octet_count=11),
        reports=[block])
    sdes = r.RtcpSdesPacket(chunks=[r.RtcpSourceInfo(ssrc=0x11223344,
                                                     items=[(1, b"peer@host")])])
    bye = r.RtcpByePacket(sources=[0x11223344])
    print("rtcp", (bytes(sr) + bytes(sdes) + bytes(bye)).hex())
    rr = r.RtcpRrPacket(ssrc=0x55667788, reports=[block, block])
    print("rtcp", bytes(rr).hex())


def nack():
    for line in sys.stdin:
        lost = [int(x) for x in line.split(",")]
        packet = r.RtcpRtpfbPacket(fmt=1, ssrc=0x11223344, media_ssrc=0x55667788, lost=lost)
        print("rtcp", bytes(packet).hex())


if __name__ == "__main__":
    {"parse": parse, "make": make, "nack": nack}[sys.argv[1]]()
