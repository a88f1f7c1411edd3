#pragma once
// What the payload fuzz targets check on arbitrary input, shared with the
// replay test.
//
// Payloads: every reader runs on the bytes as an RTP payload; no sanitizer
// report, every view lies inside the packet, the split and the iterator
// agree, and what a reader accepts writes back to the same bytes.
//
// Tracker: the bytes drive a sequence of received packets (sequence steps,
// PACSI fields, scalability and layers-not-present SEIs, some parsed from
// the input); every step leaves the packet recorded or ignored, and by
// destruction every needed callback has had exactly one not-needed callback.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "PayloadTestSupport.h"
#include "QelH264Rtp.h"
#include "QelH264SvcPacketTracker.h"
#include "QelH264SvcRtp.h"
#include "TrackerTestSupport.h"

namespace payloadfuzz
{
using payloadtest::Buf;
using payloadtest::Bytes;
using payloadtest::NalVector;

inline bool Inside(const QelDataBuffer& view, const QelDataBuffer& packet)
{
    return view.length == 0 || (view.impl == packet.impl && view.data >= packet.data &&
                                view.data + view.length <= packet.data + packet.length);
}

// The independent reading of the intra test.
inline bool UnitQualifies(uint8_t type, bool idrFlag)
{
    switch (type)
    {
    case 5:
    case 7:
    case 8:
    case 13:
    case 15:
        return true;
    case 14:
    case 20:
    case 30:
        return idrFlag;
    default:
        return false;
    }
}

inline bool CheckStapA(const Bytes& input, const Buf& packet)
{
    NalVector units;
    const bool ok = QelH264RtpPacketParseStapA(&packet.b, &units.v);
    const bool isStapA = !input.empty() && (input[0] & 0x1F) == 24;
    if (!isStapA && ok)
        return false;
    // The iterator on its own view finds the same units and the same end.
    QelDataBuffer view;
    QelDataBufferConstructCopy(&view, &packet.b);
    Buf unit;
    std::vector<Bytes> seen;
    bool error = false;
    bool inside = true;
    while (QelH264RtpPacketGetNextNalFromStapA(&view, &unit.b, &error))
    {
        inside = inside && Inside(unit.b, packet.b) && unit.b.length != 0;
        seen.push_back(unit.bytes());
    }
    QelDataBufferDestruct(&view);
    if (!inside || error == ok)
        return false;
    if (!ok)
        return units.size() == 0;
    if (seen != units.units())
        return false;
    bool intra = false;
    size_t total = 1;
    for (size_t i = 0; i < units.size(); ++i)
    {
        if (!Inside(units[i], packet.b))
            return false;
        const QelDataBuffer& u = units[i];
        intra = intra || UnitQualifies(u.data[0] & 0x1F, u.length >= 2 && (u.data[1] & 0x40));
        total += 2 + u.length;
    }
    if (total != input.size())
        return false;
    if (intra != QelH264RtpPacketContainsIntraOrParameterSet(&packet.b))
        return false;
    // Built again from its units, the packet is the same after its header.
    Buf rebuilt;
    if (QelH264RtpPacketBuildStapA(&units.v, &rebuilt.b, payloadtest::Allocator()))
    {
        const Bytes out = rebuilt.bytes();
        if (out.size() != input.size() ||
            !std::equal(out.begin() + 1, out.end(), input.begin() + 1))
            return false;
    }
    return true;
}

inline bool CheckFuA(const Bytes& input, const Buf& packet)
{
    Buf fragment;
    bool start = false;
    bool end = false;
    uint8_t header = 0;
    const bool ok = QelH264RtpPacketParseFuA(&packet.b, &fragment.b, &start, &end, &header);
    const bool isFuA = input.size() >= 2 && (input[0] & 0x1F) == 28;
    if (ok != isFuA)
        return false;
    if (!ok)
        return true;
    if (!Inside(fragment.b, packet.b) || fragment.bytes() != Bytes(input.begin() + 2, input.end()))
        return false;
    if (header != ((input[0] & 0xE0) | (input[1] & 0x1F)))
        return false;
    const bool idrFlag = start && input.size() > 2 && (input[2] & 0x40);
    if (UnitQualifies(header & 0x1F, idrFlag) !=
        QelH264RtpPacketContainsIntraOrParameterSet(&packet.b))
        return false;
    // A fragment built from the unit it describes reads back the same.
    if (start && !end && input.size() > 2)
    {
        Bytes unit = {header};
        unit.insert(unit.end(), input.begin() + 2, input.end());
        Buf nal(unit);
        Buf out;
        if (!QelH264RtpPacketBuildFuA(&nal.b, 0, unit.size(), &out.b, payloadtest::Allocator()))
            return false;
        Bytes expected = input;
        expected[1] &= 0x9F; // R and E clear
        expected[0] = static_cast<uint8_t>((input[0] & 0xE0) | 28);
        if (out.bytes() != expected)
            return false;
    }
    return true;
}

inline bool CheckPacsi(const Bytes& input, const Buf& packet)
{
    QelH264SvcPacsi pacsi;
    if (QelH264SvcPacsiConstructFromBuffer(&pacsi, &packet.b, payloadtest::Allocator()) == nullptr)
    {
        // Harmless to destruct after a failed read.
        QelH264SvcPacsiDestruct(&pacsi);
        return true;
    }
    bool ok = true;
    const size_t count = QelVector_QelDataBufferSize(&pacsi.nals);
    for (size_t i = 0; i < count; ++i)
        ok = ok && Inside(*QelVector_QelDataBufferAtConst(&pacsi.nals, i), packet.b);
    // Written back: the same bytes, less a DONC the input carried.
    Buf out;
    ok = ok && QelH264SvcPacsiEncodeToBuffer(&pacsi, &out.b, payloadtest::Allocator());
    Bytes expected = input;
    if (expected[4] & 0x20)
    {
        expected[4] &= static_cast<uint8_t>(~0x20);
        const size_t donc = (expected[4] & 0x40) ? 8 : 5;
        expected.erase(expected.begin() + donc, expected.begin() + donc + 2);
    }
    ok = ok && out.bytes() == expected;
    QelH264SvcPacsi copy;
    if (ok && QelH264SvcPacsiConstructCopy(&copy, &pacsi) != nullptr)
    {
        Buf again;
        ok = QelH264SvcPacsiEncodeToBuffer(&copy, &again.b, payloadtest::Allocator()) &&
             again.bytes() == expected;
        QelH264SvcPacsiDestruct(&copy);
    }
    QelH264SvcPacsiDestruct(&pacsi);
    return ok;
}

inline bool CheckLayerInfo(const Buf& packet)
{
    uint8_t tid = 99;
    uint8_t did = 99;
    uint8_t qid = 99;
    if (QelH264SvcRtpPacketGetLayerInfo(&packet.b, &tid, &did, &qid))
        return tid <= 7 && did <= 7 && qid <= 15;
    QelH264SvcHeader header;
    if (packet.b.length >= 4 && QelH264SvcHeaderConstructFromBuffer(&header, &packet.b) != nullptr)
    {
        Buf out;
        return QelH264SvcHeaderEncodeToBuffer(&header, &out.b, payloadtest::Allocator()) &&
               out.bytes() == Bytes(packet.b.data, packet.b.data + 4);
    }
    return true;
}

inline bool CheckPayload(const uint8_t* data, size_t size)
{
    const Bytes input(data, data + size);
    const Buf packet(input);
    const uint8_t type = QelH264RtpPacketGetNalUnitType(&packet.b);
    const uint32_t cls = QelH264RtpPacketClassify(&packet.b);
    if (size == 0 ? cls != 0 : type != (input[0] & 0x1F))
        return false;
    if (cls == 1 || cls == 2)
    {
        const bool idrFlag = size >= 2 && (input[1] & 0x40);
        if (UnitQualifies(type, idrFlag) != QelH264RtpPacketContainsIntraOrParameterSet(&packet.b))
            return false;
    }
    return CheckStapA(input, packet) && CheckFuA(input, packet) && CheckPacsi(input, packet) &&
           CheckLayerInfo(packet) && packet.bytes() == input && packet.b.bitPos == 0;
}

// ---- tracker --------------------------------------------------------------------------------

// Reads the input byte by byte; zeros once it runs out.
class Reader
{
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool Done() const { return pos_ >= size_; }
    Bytes Take(size_t n)
    {
        n = std::min(n, size_ - pos_);
        Bytes b(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return b;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Input: a window byte, then steps of four bytes
//   op:  bits 0-2 sequence step, bits 3-4 SSEI (none, 3x3 layers, 1x3
//        layers, parsed from the input), bit 5 LNP, bits 6-7 LNP layers;
//   a:   TID (3 bits), DID (3), I, S;
//   b:   E, QID (2), TL0PICIDX step (3), IDRPICID step (2);
//   c:   the size of a larger sequence step.
inline bool CheckTracker(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const uint8_t w = in.Byte();
    const uint32_t window = w >= 0xF0 ? 1024u : 1u + w % 48u;
    payloadtest::Recorder r(window);
    r.record = false;
    if (!r.constructed)
        return false;
    payloadtest::Ssei svc(3, 3);
    payloadtest::Ssei single(1, 3);
    uint16_t seq = static_cast<uint16_t>(65500 + w);
    uint8_t tl0 = 0;
    uint16_t idr = 0;
    bool ok = true;
    for (uint32_t steps = 0; ok && !in.Done() && steps < 4096; ++steps)
    {
        const uint8_t op = in.Byte();
        const uint8_t a = in.Byte();
        const uint8_t b = in.Byte();
        const uint8_t c = in.Byte();
        switch (op & 7)
        {
        case 0:
        case 1:
            seq = static_cast<uint16_t>(seq + 1);
            break;
        case 2:
            seq = static_cast<uint16_t>(seq + 2 + c % 8);
            break;
        case 3:
            seq = static_cast<uint16_t>(seq - 1 - c % 8);
            break;
        case 4:
            break; // the same number again
        case 5:
            seq = static_cast<uint16_t>(seq + window + c * 3u); // a jump
            break;
        case 6:
            seq = static_cast<uint16_t>(seq - window - c); // behind the window
            break;
        default:
            seq = static_cast<uint16_t>(seq + c);
            break;
        }
        tl0 = static_cast<uint8_t>(tl0 + ((b >> 3) & 7) % 3);
        idr = static_cast<uint16_t>(idr + ((b >> 6) == 3 ? 1 : 0));
        payloadtest::Pkt p{.seq = seq,
                           .tid = static_cast<uint8_t>(a & 7),
                           .did = static_cast<uint8_t>((a >> 3) & 7),
                           .qid = static_cast<uint8_t>((b >> 1) & 3),
                           .i = (a & 0x40) != 0,
                           .s = (a & 0x80) != 0,
                           .e = (b & 1) != 0,
                           .tl0 = tl0,
                           .idr = idr};
        QelH264SvcScalabilityInfoSei parsed;
        bool haveParsed = false;
        const QelH264SvcScalabilityInfoSei* ssei = nullptr;
        switch ((op >> 3) & 3)
        {
        case 1:
            ssei = &svc.sei;
            break;
        case 2:
            ssei = &single.sei;
            break;
        case 3:
        {
            Bytes rbsp = in.Take(in.Byte());
            QelH264SvcScalabilityInfoSeiConstruct(&parsed, 1, payloadtest::Allocator());
            haveParsed = true;
            QelBitstream bs;
            QelBitstreamConstruct(&bs, rbsp.data(), rbsp.size());
            if (!rbsp.empty() && QelH264SvcScalabilityInfoSeiGetRbsp(&parsed, &bs) != 0)
                ssei = &parsed;
            break;
        }
        default:
            break;
        }
        QelH264SvcScalabilityInfoLyrsNotPresentSei lnp{};
        const uint16_t absent[] = {static_cast<uint16_t>(2 + (op >> 6)), 8, 5};
        QelH264SvcScalabilityInfoLyrsNotPresentSeiConstruct(&lnp, 1 + (op >> 6) % 3, absent);
        bool ignore = false;
        r.Receive(p, ssei, (op & 0x20) ? &lnp : nullptr, &ignore);
        if (haveParsed)
            QelH264SvcScalabilityInfoSeiDestruct(&parsed);
        // Whatever the result, the packet is recorded unless ignored.
        if (!ignore && r.State(seq) != QEL_H264_SVC_PACKET_TRACKER_RECEIVED)
            ok = false;
        ok = ok && r.faults.empty();
    }
    r.Destruct();
    return ok && r.faults.empty() && r.Outstanding().empty();
}
} // namespace payloadfuzz
