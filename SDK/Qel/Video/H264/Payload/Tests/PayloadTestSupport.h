#pragma once
// Helpers shared by the payload tests and fuzz targets: byte vectors over
// data buffers, NAL unit vectors, SVC unit builders and a log recorder.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SDK/Qel/Video/H264/Payload/QelH264Payload.h"
#include "SDK/Qel/Video/H264/Payload/QelH264Rtp.h"
#include "SDK/Qel/Video/H264/Payload/QelH264SvcRtp.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace payloadtest
{
using Bytes = std::vector<uint8_t>;

// A malloc-backed allocator of the tests' own.
inline QelAllocator* Allocator()
{
    static QelAllocator allocator;
    static bool once = (QelMallocAllocatorConstruct(&allocator), true);
    (void)once;
    return &allocator;
}

inline Bytes BytesOf(const QelDataBuffer* b)
{
    return b->length != 0 ? Bytes(b->data, b->data + b->length) : Bytes();
}

inline std::string Hex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (i)
            s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// A data buffer holding a copy of some bytes (exactly that capacity).
class Buf
{
  public:
    Buf() { QelDataBufferConstruct(&b, 0, nullptr); }
    explicit Buf(const Bytes& bytes)
    {
        QelDataBufferConstruct(&b, bytes.size(), Allocator());
        if (!bytes.empty())
            std::memcpy(b.data, bytes.data(), bytes.size());
        b.length = bytes.size();
    }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() { QelDataBufferDestruct(&b); }
    Bytes bytes() const { return BytesOf(&b); }
    QelDataBuffer b;
};

class NalVector
{
  public:
    NalVector() { QelVector_QelDataBufferConstructDefault(&v, Allocator()); }
    explicit NalVector(const std::vector<Bytes>& units) : NalVector()
    {
        for (const Bytes& u : units)
        {
            Buf unit(u);
            QelVector_QelDataBufferPushBack(&v, &unit.b);
        }
    }
    NalVector(const NalVector&) = delete;
    NalVector& operator=(const NalVector&) = delete;
    ~NalVector() { QelVector_QelDataBufferDestruct(&v); }
    size_t size() const { return QelVector_QelDataBufferSize(&v); }
    const QelDataBuffer& operator[](size_t i) const
    {
        return *QelVector_QelDataBufferAtConst(&v, i);
    }
    std::vector<Bytes> units() const
    {
        std::vector<Bytes> out;
        for (size_t i = 0; i < size(); ++i)
            out.push_back(BytesOf(&(*this)[i]));
        return out;
    }
    QelVector_QelDataBuffer v;
};

// The four-byte SVC NAL unit header of the given fields.
struct SvcFields
{
    uint8_t type = 20;
    uint8_t nri = 3;
    uint8_t i = 0;
    uint8_t prid = 0;
    uint8_t n = 0;
    uint8_t did = 0;
    uint8_t qid = 0;
    uint8_t tid = 0;
    uint8_t u = 0;
    uint8_t d = 0;
    uint8_t o = 1;
};

inline Bytes SvcHeaderBytes(const SvcFields& f)
{
    return {static_cast<uint8_t>(f.nri << 5 | f.type),
            static_cast<uint8_t>(0x80 | f.i << 6 | f.prid),
            static_cast<uint8_t>(f.n << 7 | f.did << 4 | f.qid),
            static_cast<uint8_t>(f.tid << 5 | f.u << 4 | f.d << 3 | f.o << 2 | 3)};
}

// An SVC unit: its header and some payload bytes.
inline Bytes SvcUnit(const SvcFields& f, size_t payloadBytes, uint8_t fill = 0xA5)
{
    Bytes unit = SvcHeaderBytes(f);
    unit.insert(unit.end(), payloadBytes, fill);
    return unit;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A STAP-A made by hand: header byte, then size and bytes of each unit.
inline Bytes StapA(const std::vector<Bytes>& units, uint8_t header = 0x78)
{
    Bytes out = {header};
    for (const Bytes& u : units)
    {
        out.push_back(static_cast<uint8_t>(u.size() >> 8));
        out.push_back(static_cast<uint8_t>(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// An RTP packet of payload type 96 around a payload.
inline Bytes Rtp(uint16_t seq, uint32_t timestamp, bool marker, const Bytes& payload)
{
    const uint8_t header[12] = {0x80,
                                static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                                static_cast<uint8_t>(seq >> 8),
                                static_cast<uint8_t>(seq),
                                static_cast<uint8_t>(timestamp >> 24),
                                static_cast<uint8_t>(timestamp >> 16),
                                static_cast<uint8_t>(timestamp >> 8),
                                static_cast<uint8_t>(timestamp),
                                0x51,
                                0x2E,
                                0x6C,
                                0x01};
    Bytes p(sizeof header + payload.size());
    std::copy(header, header + sizeof header, p.begin());
    std::copy(payload.begin(), payload.end(), p.begin() + sizeof header);
    return p;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Whole RTP packets from a .pkts file (each after its 16-bit big-endian
// length, the framing of RFC 4571).
inline std::vector<Bytes> ReadPackets(const std::string& path)
{
    const Bytes all = ReadFile(path);
    std::vector<Bytes> packets;
    for (size_t i = 0; i + 2 <= all.size();)
    {
        const size_t n = static_cast<size_t>(all[i] << 8 | all[i + 1]);
        const size_t end = std::min(all.size(), i + 2 + n);
        packets.emplace_back(all.begin() + static_cast<long>(i + 2),
                             all.begin() + static_cast<long>(end));
        i += 2 + n;
    }
    return packets;
}

// "LEVEL message" of errors and debug lines of one of the payload module's
// categories while alive.
class LogCapture : public qeltest::LogCapture
{
  public:
    explicit LogCapture(const char* category = "QelH264Payload")
        : qeltest::LogCapture(category, {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG}, kLevelMessage)
    {
    }
};
} // namespace payloadtest
