/*
 * Checks the format version of a packet and feeds one piece of memory to the incremental parser
 * byte by byte, moving the stream's own cursor so that each read continues after the last.
 */
#include "QelProtocolPacket.h"

namespace
{
constexpr QelInt kPacketVersion = 2;
}

QelInt QelPacketGetVersionNumber()
{
    return kPacketVersion;
}

bool QelPacketCheckVersion(const QelPacket* packet)
{
    return packet != nullptr && packet->attributes.version == kPacketVersion;
}

QelBufferStream* QelBufferStreamConstruct(QelBufferStream* stream, const void* data, size_t length,
                                          bool complete)
{
    // Only pointers are kept, so the bytes must outlive the stream.
    stream->current = static_cast<const uint8_t*>(data);
    stream->end = stream->current + length;
    stream->complete = complete ? 1 : 0;
    return stream;
}

int QelBufferStreamRead(QelUtf8Stream* source, uint8_t* byte)
{
    auto* stream = static_cast<QelBufferStream*>(source->data);
    if (stream->current == stream->end)
        return stream->complete ? QEL_UTF8_STREAM_END : QEL_UTF8_STREAM_NO_DATA;
    *byte = *stream->current++;
    return QEL_UTF8_STREAM_OK;
}
