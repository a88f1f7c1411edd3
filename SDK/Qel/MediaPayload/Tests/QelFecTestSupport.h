#pragma once
// Helpers of the FEC and retransmission tests: media packets as byte vectors
// and as header plus payload, data buffers over bytes, log counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QelMediaPayload.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace fectest
{
using Bytes = std::vector<uint8_t>;

// The process's malloc allocator (the tests start the media payload module,
// and with it the operating-system layer, first).
inline QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

inline Bytes BytesOf(const QelDataBuffer* b)
{
    return b->length != 0 ? Bytes(b->data, b->data + b->length) : Bytes();
}

// Deterministic filler bytes.
inline Bytes Filler(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return b;
}

// A data buffer holding a copy of some bytes.
class Buf
{
  public:
    explicit Buf(const Bytes& bytes, QelAllocator* allocator = Allocator())
    {
        QelDataBufferConstruct(&b, bytes.size(), allocator);
        if (!bytes.empty())
            memcpy(b.data, bytes.data(), bytes.size());
        b.length = bytes.size();
    }
    ~Buf() { QelDataBufferDestruct(&b); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    QelDataBuffer* operator&() { return &b; }
    QelDataBuffer b;
};

// What a media packet's header carries beyond its sequence number.
struct MediaShape
{
    uint8_t payloadType = 96;
    bool marker = false;
    uint32_t timestamp = 90000;
    uint32_t ssrc = 0x11223344;
    std::vector<uint32_t> csrcs;
    Bytes extension; // body of a 0xBEDE extension, empty for none
};

// One media packet as header plus payload.
class Media
{
  public:
    Media(uint16_t seq, const Bytes& payload, const MediaShape& shape = MediaShape())
        : payload_(payload)
    {
        QelRtpHeaderConstruct(&header, Allocator());
        header.sequenceNumber = seq;
        header.payloadType = shape.payloadType;
        header.marker = shape.marker;
        header.timestamp = shape.timestamp;
        header.sourceId = shape.ssrc;
        for (uint32_t c : shape.csrcs)
            QelRtpHeaderAddContributingSource(&header, c);
        if (!shape.extension.empty())
        {
            Buf ext(shape.extension);
            QelRtpHeaderSetExtension(&header, 0xBEDE, &ext);
        }
    }
    // Parses a whole packet.
    explicit Media(const Bytes& packet) : payload_(Bytes())
    {
        QelRtpHeaderConstruct(&header, Allocator());
        Buf whole(packet);
        parsed = QelRtpHeaderFromBuf(&header, &whole, &payload_.b);
    }
    ~Media() { QelRtpHeaderDestruct(&header); }
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    QelDataBuffer* payload() { return &payload_.b; }
    Bytes Packet() const
    {
        Bytes out(QelRtpHeaderGetEncodedLength(&header));
        QelRtpHeaderToBuf(&header, out.data());
        const Bytes p = BytesOf(&payload_.b);
        out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    QelRtpHeader header;
    bool parsed = true;

  private:
    Buf payload_;
};

// The whole packet (header and payload) of a header and a payload.
inline Bytes PacketOf(const QelRtpHeader* header, const QelDataBuffer* payload)
{
    Bytes out(QelRtpHeaderGetEncodedLength(header));
    QelRtpHeaderToBuf(header, out.data());
    const Bytes p = BytesOf(payload);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An RTP packet of another payload type around a payload (FEC, RTX).
inline Bytes Wrap(uint8_t payloadType, uint16_t seq, uint32_t ssrc, const Bytes& payload,
                  bool marker = false)
{
    Bytes out = {0x80,
                 uint8_t((marker ? 0x80 : 0) | payloadType),
                 uint8_t(seq >> 8),
                 uint8_t(seq),
                 0,
                 0,
                 0,
                 0,
                 uint8_t(ssrc >> 24),
                 uint8_t(ssrc >> 16),
                 uint8_t(ssrc >> 8),
                 uint8_t(ssrc)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// How many captured log messages contain the text.
inline size_t Count(qeltest::LogCapture& log, const std::string& text)
{
    size_t n = 0;
    for (const std::string& m : log.Messages())
        n += m.find(text) != std::string::npos;
    return n;
}

// The media payload module (and with it the "QelFec" category) for each test.
class FecModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelMediaPayloadInitialize()); }
    void TearDown() override { QelMediaPayloadUninitialize(); }
};

} // namespace fectest
