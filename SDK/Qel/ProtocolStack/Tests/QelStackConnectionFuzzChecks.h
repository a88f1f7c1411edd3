#pragma once
// The properties the stack-connection fuzzer checks on arbitrary input,
// shared with the replay test: no sanitizer report; the packets a stream
// delivers, and whether its framing fails, do not depend on how the bytes
// are cut into reads; every delivered packet encodes to a document that
// parses back to the same encoding; every reference taken on a remote entity
// is dropped.
//
// Input: byte 0 chooses the read size (0: everything in one read, n: reads
// of n bytes); byte 1 chooses the form of the rest. Bit 0 clear: the rest is
// packet texts separated by NUL bytes, each framed here (bit 1 set: each in
// two fragments), so that mutations reach the XML parser. Bit 0 set: the rest
// is the raw byte stream, framing included.
#include <cstdint>
#include <string>
#include <vector>

#include "QelRemoteEntity.h"
#include "QelStackConnectionTestSupport.h"

namespace pstacktest
{

inline std::string StreamOf(const uint8_t* data, size_t size)
{
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[1] & 1)
        return rest;
    std::string stream;
    size_t start = 0;
    for (;;)
    {
        const size_t end = std::min(rest.find('\0', start), rest.size());
        const std::string text = rest.substr(start, end - start);
        if (data[1] & 2)
        {
            const size_t half = text.size() / 2;
            stream += Frame(text.substr(0, half), true) + Frame(text.substr(half));
        }
        else
        {
            stream += Frame(text);
        }
        if (end == rest.size())
            return stream;
        start = end + 1;
    }
}

struct StreamResult
{
    bool ok = true;
    std::vector<std::string> packets;
    bool referencesDropped = true;
};

// Feeds the stream in reads of `piece` bytes (0: one read) until the
// framing fails.
// Every reference the connection took on a remote entity was dropped: each
// holds only the recorder's.
inline bool ReferencesDropped()
{
    for (QelRemoteEntity* remote : Recorder::Remotes())
    {
        QelRemoteEntityAddReference(remote);
        const int references = remote->referenceCount;
        QelRemoteEntityRemoveReference(remote);
        if (references != 2)
            return false;
    }
    return true;
}

inline StreamResult RunStream(const std::string& stream, size_t piece)
{
    StreamResult result;
    Inbound in;
    if (!in.built)
        return {false, {}};
    const size_t step = piece == 0 ? std::max<size_t>(stream.size(), 1) : piece;
    for (size_t at = 0; at < stream.size() && result.ok; at += step)
        result.ok = in.Feed(stream.substr(at, step));
    result.packets = Delivered();
    result.referencesDropped = ReferencesDropped();
    return result;
}

inline bool Settles(const std::string& encoding)
{
    QelPacket* packet =
        QelPacketCreateFromXmlWithLength(encoding.data(), encoding.size(), xmltest::Allocator());
    if (packet == nullptr)
        return false;
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    const bool encoded = QelPacketEncodeRoot(packet, false, false, &out);
    const bool same =
        encoded && std::string(QelStringGetCStr(&out), QelStringGetLength(&out)) == encoding;
    QelStringDestruct(&out);
    QelPacketDestroy(packet);
    return same;
}

inline bool CheckStackConnection(const uint8_t* data, size_t size)
{
    if (size < 2)
        return true;
    const std::string stream = StreamOf(data, size);
    const StreamResult whole = RunStream(stream, 0);
    const StreamResult pieces = RunStream(stream, data[0]);
    if (!whole.referencesDropped || !pieces.referencesDropped)
        return false;
    if (whole.ok != pieces.ok || whole.packets != pieces.packets)
        return false;
    for (const std::string& packet : whole.packets)
        if (!Settles(packet))
            return false;
    return true;
}

} // namespace pstacktest
