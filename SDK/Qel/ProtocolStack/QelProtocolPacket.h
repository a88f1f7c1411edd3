#pragma once
// The packet that carries every message of the protocol stack: the binding
// generated from Schemas/QelPacket.xsdgen (QelPacket.h: the records, their
// operations, QelPacketCreateFromXml, QelPacketEncodeRoot, the schema tables)
// and the few operations the stack needs beyond it: the format version, and
// QelBufferStream, the byte source through which a stream connection feeds
// the pieces of a packet to its incremental parser.
#include <cstddef>
#include <cstdint>

#include "QelPacket.h"
#include "SDK/Qel/Xml/QelUtf8Stream.h"

// The version this stack writes and accepts.
QelInt QelPacketGetVersionNumber();
// True when the packet exists and carries the version above. The parser
// accepts any version so that the receiver can name the one it refuses.
bool QelPacketCheckVersion(const QelPacket* packet);

// One piece of a packet in memory. complete: the piece is the last of its
// packet, so the reader reports the end of input after its last byte; on any
// other piece it reports "no more data yet" and the parser waits for the next.
struct QelBufferStream
{
    const uint8_t* current;
    const uint8_t* end;
    uint8_t complete;
};

QelBufferStream* QelBufferStreamConstruct(QelBufferStream* stream, const void* data, size_t length,
                                          bool complete);
// The read function of a QelUtf8Stream whose data is a QelBufferStream:
// QEL_UTF8_STREAM_OK and one byte while bytes remain, then QEL_UTF8_STREAM_END
// on a complete piece and QEL_UTF8_STREAM_NO_DATA on any other.
int QelBufferStreamRead(QelUtf8Stream* source, uint8_t* byte);
