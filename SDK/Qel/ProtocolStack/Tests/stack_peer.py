#!/usr/bin/env python3
"""A peer of the stack-connection test on real TCP: frames packets itself and
reads the endpoint's framed answer with ElementTree.

  stack_peer.py PORT

Sends, in order: two packets in one write; one packet byte by byte; a packet
with an XML error followed by a good one in one write. Then reads one framed
packet from the endpoint and prints its srcUri and the tags of its items, sends
bytes that are not a frame header, and prints "closed" when the endpoint
closes the connection.
"""
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET


def frame(payload, partial=False):
    return struct.pack('>2sBBI', b'QE', 0, 1 if partial else 0, len(payload)) + payload


def packet(src, body):
    return ('<packet srcUri="%s" dstUri="ravu:endpoint" version="2">%s</packet>' % (src, body)).encode()


def read_exactly(s, n):
    data = b''
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError('closed after %d of %d bytes' % (len(data), n))
        data += chunk
    return data


def main():
    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(frame(packet('ravu:peer', '<ack>1</ack>')) +
              frame(packet('ravu:peer', '<request transactionId="2"><c a="&lt;"/></request>')))
    for byte in frame(packet('ravu:peer', '<ack>3</ack>')):
        s.send(bytes([byte]))
        time.sleep(0.001)
    s.sendall(frame(packet('ravu:peer', '<ack>4<x/></ack>')) +
              frame(packet('ravu:peer', '<ack>5</ack>')))

    magic, reserved, partial, length = struct.unpack('>2sBBI', read_exactly(s, 8))
    assert (magic, reserved, partial) == (b'QE', 0, 0), (magic, reserved, partial)
    root = ET.fromstring(read_exactly(s, length))
    print(root.tag, root.get('srcUri'), root.get('version'), ' '.join(c.tag for c in root))
    sys.stdout.flush()

    s.sendall(b'<packet srcUri="ravu:peer"/>')
    s.settimeout(10)
    while s.recv(4096):
        pass
    print('closed')


main()
