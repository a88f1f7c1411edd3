// FEC packets: the mask, the wire form, protecting and rebuilding, the XOR
// kernels and the in-order sender.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "QelFecTestSupport.h"
#include "QelUlpFecReceiver.h"
#include "QelUlpFecRtp.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using namespace fectest;

namespace
{

// A FEC packet on the test's allocator, freed with the test.
class Fec
{
  public:
    explicit Fec(QelAllocator* allocator = Allocator()) { QelUlpFecPacketConstruct(&p, allocator); }
    // Decodes a wire payload. The delegated constructor has already built p, so p is destructed
    // before it is built again from the bytes. When decoding fails an empty packet takes its
    // place, because the destructor runs either way and needs a constructed p.
    explicit Fec(const Bytes& wire) : Fec()
    {
        QelUlpFecPacketDestruct(&p);
        Buf b(wire);
        decoded = QelUlpFecPacketConstructFromPayload(&p, &b) != nullptr;
        if (!decoded)
            QelUlpFecPacketConstruct(&p, Allocator());
    }
    ~Fec() { QelUlpFecPacketDestruct(&p); }
    Fec(const Fec&) = delete;
    Fec& operator=(const Fec&) = delete;

    // Returns false when the packet is refused, for example when its number does not fit the mask
    // or its header is too long.
    bool Add(Media& m) { return QelUlpFecPacketAddMediaPacket(&p, &m.header, m.payload()); }
    bool Subtract(Media& m)
    {
        return QelUlpFecPacketSubtractMediaPacket(&p, &m.header, m.payload());
    }
    // Copies the encoded bytes out before the buffer is released, so callers own a plain value
    // they can compare or cut up.
    Bytes Encode()
    {
        QelDataBuffer out;
        QelDataBufferConstruct(&out, 0, nullptr);
        EXPECT_TRUE(QelUlpFecPacketEncodePayload(&p, &out, Allocator()));
        Bytes bytes = BytesOf(&out);
        QelDataBufferDestruct(&out);
        return bytes;
    }
    // The rebuilt packet as whole bytes, empty when the rebuild fails.
    Bytes Rebuild(uint32_t ssrc)
    {
        QelRtpHeader header;
        QelRtpHeaderConstruct(&header, Allocator());
        QelDataBuffer payload;
        QelDataBufferConstruct(&payload, 0, nullptr);
        Bytes out;
        if (QelUlpFecPacketGetRecoveredMediaPacket(&p, ssrc, &header, &payload))
            out = PacketOf(&header, &payload);
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        return out;
    }

    // Open to the tests, which read its fields and also overwrite them to create states that
    // adding and subtracting do not produce.
    QelUlpFecPacket p;
    // Stays true for a packet that was not built from wire bytes. When false, p is a fresh empty
    // packet and says nothing about the input.
    bool decoded = true;
};

class QelUlpFecPacketTest : public FecModuleTest
{
};
// The DeathTest suffix makes GoogleTest run this suite ahead of the ordinary ones.
class QelUlpFecPacketDeathTest : public FecModuleTest
{
};

// Takes the bit from the module's own function, so masks compared through it do not pin down the
// bit order. The literal mask bytes in HeaderFieldsTravelAsRfc5109Lays do that.
uint64_t Bit(unsigned offset)
{
    return QelUlpFecPacketFecMaskBit_(offset);
}

TEST_F(QelUlpFecPacketTest, MaskBaseAndWireForm)
{
    // The order of seqs is the order of adding. With {140, 100} the base starts at 140 and moves
    // back to 100, so 140 shifts from offset 0 to offset 40. A short mask covers offsets 0 to 15,
    // anything above needs the long one.
    struct Case
    {
        const char* name;
        std::vector<uint16_t> seqs;
        uint16_t base;
        uint64_t mask;
        bool longMask;
    } cases[] = {
        {"100..102: short mask", {100, 101, 102}, 100, Bit(0) | Bit(1) | Bit(2), false},
        {"100 and 140: long mask", {100, 140}, 100, Bit(0) | Bit(40), true},
        {"descending: the base moves back", {102, 101, 100}, 100, Bit(0) | Bit(1) | Bit(2), false},
        {"40 before the first", {140, 100}, 100, Bit(0) | Bit(40), true},
        {"across the wrap", {65534, 65535, 0, 1}, 65534, Bit(0) | Bit(1) | Bit(2) | Bit(3), false},
        {"offset 47, the last bit", {100, 147}, 100, Bit(0) | Bit(47), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fec fec;
        std::vector<std::unique_ptr<Media>> media;
        size_t longest = 0;
        for (uint16_t s : c.seqs)
        {
            // Lengths differ so that the protection must grow to the longest packet: 100, 101 and
            // 102 give 22, 23 and 24 bytes, hence 24 bytes of protection and a 38-byte payload.
            media.push_back(std::make_unique<Media>(s, Filler(20 + s % 7, uint8_t(s))));
            longest = std::max(longest, size_t(20 + s % 7));
            ASSERT_TRUE(fec.Add(*media.back()));
        }
        EXPECT_EQ(c.base, fec.p.snBase);
        EXPECT_EQ(c.mask, fec.p.snMask);
        EXPECT_EQ(longest, fec.p.payload.length);
        const Bytes wire = fec.Encode();
        // Ten bytes of FEC header, two of protection length, then a mask of two or six bytes: 14
        // or 18 before the protection starts.
        ASSERT_EQ(longest + (c.longMask ? 18u : 14u), wire.size());
        EXPECT_EQ(wire.size(), QelUlpFecPacketGetEncodedLength(&fec.p));
        EXPECT_EQ(c.longMask, (wire[0] & 0x40) != 0) << "L bit";
        EXPECT_EQ(0, wire[0] & 0x80) << "E bit";
        EXPECT_EQ(c.base, wire[2] << 8 | wire[3]);
        EXPECT_EQ(longest, size_t(wire[10] << 8 | wire[11])) << "protection length";
        // Decoding the encoded bytes must give the same state back, so an error made in only one
        // of the two directions shows up here.
        Fec back(wire);
        ASSERT_TRUE(back.decoded);
        EXPECT_EQ(c.base, back.p.snBase);
        EXPECT_EQ(c.mask, back.p.snMask);
        EXPECT_EQ(fec.p.lengthRecovery, back.p.lengthRecovery);
        EXPECT_EQ(BytesOf(&fec.p.payload), BytesOf(&back.p.payload));
        // Equals the base here because bit 0 is set in every case.
        EXPECT_EQ(c.base, QelUlpFecPacketGetFirstProtectedSeq(&fec.p));
    }
}

TEST_F(QelUlpFecPacketTest, HeaderFieldsTravelAsRfc5109Lays)
{
    // Two packets whose recovery fields are easy to tell apart: P and X are
    // never set by the sender's headers, CC 2, M, PT 96 ^ 97, timestamps.
    MediaShape a;
    a.marker = true;
    a.timestamp = 0x01020304;
    a.csrcs = {0xA1A2A3A4, 0xB1B2B3B4};
    MediaShape b;
    b.payloadType = 97;
    b.timestamp = 0x10203040;
    // The first packet's CSRCs count as protected bytes: 8 + 2 = 10 against 1 for the second. That
    // is where the length recovery of 10 ^ 1 = 11 and the protection length of 10 come from.
    Media m1(1000, {0x11, 0x22}, a), m2(1001, {0x33}, b);
    Fec fec;
    ASSERT_TRUE(fec.Add(m1));
    ASSERT_TRUE(fec.Add(m2));
    // Written out by hand rather than computed, so it checks field positions and byte order
    // independently of the module. The timestamps XOR to 0x01020304 ^ 0x10203040 = 0x11223344, and
    // the shorter packet touches only the first protection byte.
    const Bytes expected = {0x02,                   // E 0, L 0, P 0, X 0, CC 2
                            0x81,                   // M 1, PT 96 ^ 97
                            0x03, 0xE8,             // SN base 1000
                            0x11, 0x22, 0x33, 0x44, // TS recovery
                            0x00, 0x0B,             // length recovery: 10 ^ 1
                            0x00, 0x0A,             // protection length
                            0xC0, 0x00,             // mask: 1000 and 1001
                            // protection: CSRCs then payload of the first, XOR the payload of
                            // the second
                            0xA1 ^ 0x33, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4, 0x11, 0x22};
    EXPECT_EQ(expected, fec.Encode());
}

TEST_F(QelUlpFecPacketTest, WhatCanBeAdded)
{
    Fec full;
    std::vector<std::unique_ptr<Media>> media;
    // 48 consecutive numbers occupy offsets 0 to 47, the whole mask, so nothing can be added on
    // either side.
    for (uint16_t s = 100; s <= 147; ++s)
    {
        media.push_back(std::make_unique<Media>(s, Filler(10, uint8_t(s))));
        ASSERT_TRUE(full.Add(*media.back()));
    }
    Fec one;
    Media m100(100, Filler(10, 1));
    ASSERT_TRUE(one.Add(m100));
    Fec empty;
    // The question must not change the packet. Both 147 and 53 fit beside 100 on their own, but
    // they are 94 apart, so if asking about one had added it the other would be refused.
    struct Case
    {
        const char* name;
        QelUlpFecPacket* fec;
        uint16_t seq;
        bool can;
    } cases[] = {
        {"anything into an empty packet", &empty.p, 60000, true},
        {"148 after 100..147", &full.p, 148, false},
        {"99 before 100..147", &full.p, 99, false},
        {"a protected number again", &full.p, 120, false},
        {"47 after the only one", &one.p, 147, true},
        {"48 after the only one", &one.p, 148, false},
        {"47 before the only one", &one.p, 53, true},
        {"48 before the only one", &one.p, 52, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.can, QelUlpFecPacketCanAddSeq(c.fec, c.seq)) << c.name;
    // The window reaches 47 either way from the single number 100. Adding 53 would move the base
    // there and put 100 at offset 47, the last one.
    EXPECT_EQ(53, QelUlpFecPacketGetFirstAddableSeq(&one.p));
    EXPECT_EQ(147, QelUlpFecPacketGetLastAddableSeq(&one.p));
    // Adding applies the same limit as the question above instead of relying on the caller to ask
    // first.
    Media m148(148, Filler(10, 2));
    EXPECT_FALSE(full.Add(m148));

    // With the base packet subtracted, a packet 48 after the base moves the
    // base forward to the first one still protected.
    Fec moving;
    Media m110(110, Filler(12, 3)), m150(150, Filler(9, 4));
    ASSERT_TRUE(moving.Add(m100));
    ASSERT_TRUE(moving.Add(m110));
    ASSERT_TRUE(moving.Subtract(m100));
    // From base 100 the number 150 is at offset 50 and cannot be expressed. Once the base is 110
    // it is at offset 40, and 110 itself drops from offset 10 to 0.
    ASSERT_TRUE(moving.Add(m150));
    EXPECT_EQ(110, moving.p.snBase);
    EXPECT_EQ(Bit(0) | Bit(40), moving.p.snMask);
}

TEST_F(QelUlpFecPacketTest, SubtractTwoAndRebuildTheThird)
{
    MediaShape plain;
    MediaShape csrcs;
    csrcs.csrcs = {0xCAFEBABE, 0x01020304, 0x0A0B0C0D};
    MediaShape extension;
    extension.extension = {0x61, 0x01, 0x02, 0x00, 0x72, 0xAA, 0xBB, 0xCC};
    MediaShape both = csrcs;
    both.extension = extension.extension;
    both.marker = true;
    both.payloadType = 111;
    struct Case
    {
        const char* name;
        MediaShape lost;
        size_t lostLength;
        // m101 has this payload length and m102 half of it, so the lost packet is the longest in
        // some cases and shorter than the protection in others. Rebuilding then has to cut the
        // zero padding off by the recovered length.
        size_t otherLength;
    } cases[] = {
        {"plain", plain, 100, 100},
        {"with CSRCs", csrcs, 80, 120},
        {"with a header extension", extension, 120, 80},
        {"with both, marker and another type", both, 1, 200},
        {"an empty payload", plain, 0, 30},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MediaShape other;
        other.timestamp = 12345;
        Media lost(100, Filler(c.lostLength, 9), c.lost);
        Media m101(101, Filler(c.otherLength, 10), other);
        Media m102(102, Filler(c.otherLength / 2, 11), extension);
        Fec sent;
        ASSERT_TRUE(sent.Add(lost));
        ASSERT_TRUE(sent.Add(m101));
        ASSERT_TRUE(sent.Add(m102));
        // Over the wire and back.
        Fec fec(sent.Encode());
        ASSERT_TRUE(fec.decoded);
        // With several packets still mixed in, the protection is their XOR and not any one of
        // them, so rebuilding has to refuse.
        EXPECT_TRUE(fec.Rebuild(lost.header.sourceId).empty()) << "three still protected";
        ASSERT_TRUE(fec.Subtract(m101));
        // XOR undoes itself: a second subtraction would mix m101 back in. It must be refused once
        // the number has left the mask.
        EXPECT_FALSE(fec.Subtract(m101)) << "no longer protected";
        ASSERT_TRUE(fec.Subtract(m102));
        EXPECT_TRUE(QelUlpFecPacketContainsOneSeq(&fec.p));
        // Compares the whole packet, so marker, payload type, timestamp, CSRCs and extension must
        // come back as well as the payload.
        EXPECT_EQ(lost.Packet(), fec.Rebuild(lost.header.sourceId));
    }
}

TEST_F(QelUlpFecPacketTest, RebuildRefusesBodiesThatDoNotFit)
{
    Media m(7, Filler(10, 1));
    Fec fec;
    ASSERT_TRUE(fec.Add(m));
    // The packet protects 10 bytes without CSRCs or extension, and each case breaks one field.
    // Three CSRCs, for instance, need 12 bytes where the recovered length is 10.
    struct Case
    {
        const char* name;
        void (*spoil)(QelUlpFecPacket*);
    } cases[] = {
        {"length beyond the protection", [](QelUlpFecPacket* p) { p->lengthRecovery = 11; }},
        {"CSRCs beyond the length", [](QelUlpFecPacket* p) { p->ccRecovery = 3; }},
        {"extension words beyond the length",
         [](QelUlpFecPacket* p)
         {
             p->xRecovery = 1;
             // Without CSRCs the extension header starts at the first protected byte, so bytes 2
             // and 3 are its length in 32-bit words.
             p->payload.data[2] = 0;
             p->payload.data[3] = 2; // 4 + 8 bytes > 10
         }},
        {"two sequence numbers", [](QelUlpFecPacket* p) { p->snMask |= Bit(5); }},
    };
    for (const Case& c : cases)
    {
        // A fresh decode for each case keeps one spoiled field from carrying over into the next.
        // The SSRC passed below does not matter, as no packet may come out.
        Fec copy(fec.Encode());
        c.spoil(&copy.p);
        EXPECT_TRUE(copy.Rebuild(1).empty()) << c.name;
    }
}

TEST_F(QelUlpFecPacketTest, DecodingRefusesShortPayloadsAndIgnoresHigherLevels)
{
    Media m1(1, Filler(30, 1)), m2(2, Filler(30, 2)), m40(40, Filler(30, 3));
    Fec shortMask, longMask;
    ASSERT_TRUE(shortMask.Add(m1) && shortMask.Add(m2));
    ASSERT_TRUE(longMask.Add(m1) && longMask.Add(m40));
    const Bytes s = shortMask.Encode(), l = longMask.Encode();
    auto extra = [](Bytes b, size_t n)
    {
        b.insert(b.end(), n, 0x5A);
        return b;
    };
    // The complete payloads are 14 + 30 = 44 and 18 + 30 = 48 bytes. The long one cut to 14 bytes
    // would be enough for a short mask, but its L bit calls for 18 before any protection.
    struct Case
    {
        const char* name;
        Bytes wire;
        bool decodes;
        size_t infoLines;
    } cases[] = {
        {"13 bytes", Bytes(s.begin(), s.begin() + 13), false, 0},
        {"short of the protection", Bytes(s.begin(), s.end() - 1), false, 0},
        {"long mask cut after 14 bytes", Bytes(l.begin(), l.begin() + 14), false, 0},
        {"short mask, exact", s, true, 0},
        {"long mask, exact", l, true, 0},
        {"20 bytes of layer 1+", extra(s, 20), true, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Must exist before the decoding below, which is what writes the log line.
        qeltest::LogCapture info("QelFec", {QEL_LOG_LEVEL_INFO});
        Fec fec(c.wire);
        EXPECT_EQ(c.decodes, fec.decoded);
        EXPECT_EQ(c.infoLines,
                  Count(info, "Ignoring FEC layers 1+ (20 extra bytes) in ULP FEC packet"));
        if (fec.decoded)
        {
            // The size comes from the protection length field and not from what is left of the
            // payload, so the 20 extra bytes do not end up in it.
            EXPECT_EQ(30u, fec.p.payload.length);
        }
    }
}

TEST_F(QelUlpFecPacketTest, HeaderUpdatesAfterProtection)
{
    MediaShape shape;
    shape.extension = {0x61, 0x01, 0x02, 0x00};
    Media lost(10, Filler(50, 1), shape), kept(11, Filler(60, 2));
    Fec fec;
    ASSERT_TRUE(fec.Add(lost));
    ASSERT_TRUE(fec.Add(kept));

    // The connection rewrites the extension and the marker of packet 10
    // after it was protected: the FEC packet follows.
    MediaShape rewritten = shape;
    rewritten.extension = {0x72, 0x09, 0x00, 0x00};
    rewritten.marker = true;
    Media updated(10, Filler(50, 1), rewritten);
    // Replaces the old header's share of the XOR with the new one. The first header must be
    // exactly what was protected, which is why later calls pass the updated header as the old one.
    EXPECT_TRUE(QelUlpFecPacketUpdateMediaHeader(&fec.p, &lost.header, &updated.header));

    MediaShape longer = shape;
    longer.extension.resize(8);
    Media otherLength(10, Filler(50, 1), longer), otherSeq(12, Filler(50, 1), rewritten);
    // Refused in turn: an extension of another length, which would shift the payload behind it; a
    // number that is not protected; and an old and new header with different numbers.
    EXPECT_FALSE(QelUlpFecPacketUpdateMediaHeader(&fec.p, &updated.header, &otherLength.header));
    EXPECT_FALSE(QelUlpFecPacketUpdateMediaHeader(&fec.p, &otherSeq.header, &otherSeq.header));
    EXPECT_FALSE(QelUlpFecPacketUpdateMediaHeader(&fec.p, &updated.header, &otherSeq.header));

    ASSERT_TRUE(fec.Subtract(kept));
    // Also shows that the three refused updates left the protection untouched, since a partial XOR
    // would spoil the rebuilt packet.
    EXPECT_EQ(updated.Packet(), fec.Rebuild(updated.header.sourceId));
}

// A header of 76 bytes or more cannot take part: it is not added, XORed in
// or out, and the sender leaves its packet unprotected.
TEST_F(QelUlpFecPacketTest, LongHeadersStayOutOfFec)
{
    MediaShape fits, tooLong;
    // 12 bytes of fixed header plus 15 CSRCs of 4 bytes. The extension below adds its own 4-byte
    // header and 4 bytes of data.
    fits.csrcs.assign(15, 0x01010101); // 72 bytes
    tooLong.csrcs = fits.csrcs;
    tooLong.extension = {1, 2, 3, 4}; // 80 bytes
    Media ok(1, Filler(20, 1), fits), bad(2, Filler(20, 2), tooLong);
    Fec fec;
    EXPECT_FALSE(fec.Add(bad));
    EXPECT_EQ(0u, fec.p.snMask);
    ASSERT_TRUE(fec.Add(ok));
    const Bytes before = BytesOf(&fec.p.payload);
    // Calls the XOR steps directly, past the check made when adding: each has to refuse by itself
    // and leave the protection bytes as they were.
    EXPECT_FALSE(QelUlpFecPacketXorMediaPacket(&fec.p, &bad.header, bad.payload()));
    EXPECT_EQ(0u, QelUlpFecPacketXorRtpHeader(&fec.p, &bad.header));
    EXPECT_EQ(before, BytesOf(&fec.p.payload));

    QelUlpFecInOrderSender sender;
    QelUlpFecInOrderSenderConstruct(&sender, Allocator());
    QelList_QelSharedPtr_QelUlpFecPacket protecting, completed;
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&protecting, Allocator());
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&completed, Allocator());
    ASSERT_TRUE(QelUlpFecInOrderSenderProcessPacket(&sender, &ok.header, ok.payload(), false,
                                                    &protecting, &completed));
    // Emptied so that an entry found after the next call could only come from that call.
    QelList_QelSharedPtr_QelUlpFecPacketClear(&protecting);
    // The long one ends the group without joining it.
    ASSERT_TRUE(QelUlpFecInOrderSenderProcessPacket(&sender, &bad.header, bad.payload(), true,
                                                    &protecting, &completed));
    EXPECT_TRUE(QelList_QelSharedPtr_QelUlpFecPacketEmpty(&protecting));
    ASSERT_EQ(1u, QelList_QelSharedPtr_QelUlpFecPacketSize(&completed));
    // Only number 1 is protected. Had number 2 joined, bit 1 would be set too.
    EXPECT_EQ(Bit(0),
              QelSharedPtr_QelUlpFecPacketGet(QelList_QelSharedPtr_QelUlpFecPacketFront(&completed))
                  ->snMask);
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&protecting);
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&completed);
    QelUlpFecInOrderSenderDestruct(&sender);
}

TEST_F(QelUlpFecPacketTest, Sse2XorEqualsPlainXor)
{
    // The fixed seed gives the same lengths, offsets and bytes on each run, so a failure can be
    // repeated.
    std::mt19937 random(5109);
    std::vector<uint8_t> a(4200), b(4200);
    for (int round = 0; round < 300; ++round)
    {
        // The first 40 rounds take the lengths 0 to 39 one by one, covering the empty case and the
        // tails around 16 and 32 bytes. Later rounds go up to 1,499, which with an offset of at
        // most 31 stays inside the 4,200 bytes.
        const size_t count = round < 40 ? size_t(round) : random() % 1500;
        const size_t dstOffset = random() % 32, srcOffset = random() % 32;
        for (auto& x : a)
            x = uint8_t(random());
        for (auto& x : b)
            x = uint8_t(random());
        std::vector<uint8_t> plain = a;
        QelUlpFecRtpXorBytes_Plain_(plain.data() + dstOffset, b.data() + srcOffset, count);
        QelUlpFecRtpXorBytes_SSE2_(a.data() + dstOffset, b.data() + srcOffset, count);
        // Compares the whole buffers and not just the XORed range, so a write before or after it
        // fails too.
        ASSERT_EQ(plain, a) << count << " bytes, offsets " << dstOffset << " " << srcOffset;
    }
    // And the plain one is the XOR it claims to be.
    uint8_t x[3] = {0xF0, 0x0F, 0xFF};
    const uint8_t y[3] = {0xFF, 0xFF, 0x0F};
    QelUlpFecRtpXorBytes_Plain_(x, y, 3);
    EXPECT_EQ(0x0F, x[0]);
    EXPECT_EQ(0xF0, x[1]);
    EXPECT_EQ(0xF0, x[2]);
}

// The sender keeps sending order: a FEC packet closes when the next packet
// does not fit its mask, or at the end of a group.
TEST_F(QelUlpFecPacketTest, InOrderSenderGroups)
{
    QelTestAllocator test;
    QelUlpFecInOrderSender sender;
    QelUlpFecInOrderSenderConstruct(&sender, test.Get());
    QelList_QelSharedPtr_QelUlpFecPacket protecting, completed;
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&protecting, test.Get());
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&completed, test.Get());
    // One entry per packet sent with a list, so index i stands for number 100 + i in the first
    // run. The pointers do not own anything: the sender or the completed list keeps the packets
    // alive.
    std::vector<QelUlpFecPacket*> protectedBy;
    // Sends one packet, notes which FEC packet protects it and empties the list, so the last entry
    // seen is the one from this call. The media packet is gone on return, so the sender must have
    // taken in what it needs by then.
    auto send = [&](uint16_t seq, bool end, QelList_QelSharedPtr_QelUlpFecPacket* list)
    {
        Media m(seq, Filler(30, uint8_t(seq)));
        const bool ok = QelUlpFecInOrderSenderProcessPacket(&sender, &m.header, m.payload(), end,
                                                            list, &completed);
        if (list != nullptr && !QelList_QelSharedPtr_QelUlpFecPacketEmpty(list))
        {
            protectedBy.push_back(
                QelSharedPtr_QelUlpFecPacketGet(QelList_QelSharedPtr_QelUlpFecPacketBack(list)));
            QelList_QelSharedPtr_QelUlpFecPacketClear(list);
        }
        return ok;
    };
    for (uint16_t s = 100; s <= 147; ++s)
        ASSERT_TRUE(send(s, false, &protecting));
    EXPECT_TRUE(QelList_QelSharedPtr_QelUlpFecPacketEmpty(&completed));
    // 148 does not fit: the full packet completes and 148 starts the next.
    ASSERT_TRUE(send(148, false, &protecting));
    ASSERT_EQ(1u, QelList_QelSharedPtr_QelUlpFecPacketSize(&completed));
    QelUlpFecPacket* first =
        QelSharedPtr_QelUlpFecPacketGet(QelList_QelSharedPtr_QelUlpFecPacketFront(&completed));
    EXPECT_EQ(100, first->snBase);
    // All 48 mask bits, for 100 to 147.
    EXPECT_EQ((uint64_t(1) << 48) - 1, first->snMask);
    // The protecting list names the very object that completes later, already while it is still
    // open: indexes 0 and 47 are numbers 100 and 147, index 48 is 148 in the next packet.
    EXPECT_EQ(first, protectedBy[0]);
    EXPECT_EQ(first, protectedBy[47]);
    EXPECT_NE(first, protectedBy[48]);
    // The end of a group completes the packet with it (no list given).
    ASSERT_TRUE(send(149, true, nullptr));
    ASSERT_EQ(2u, QelList_QelSharedPtr_QelUlpFecPacketSize(&completed));
    QelUlpFecPacket* second =
        QelSharedPtr_QelUlpFecPacketGet(QelList_QelSharedPtr_QelUlpFecPacketBack(&completed));
    EXPECT_EQ(148, second->snBase);
    EXPECT_EQ(Bit(0) | Bit(1), second->snMask);

    // Allocation failures, each failing the call and leaving the sender and
    // the lists as they were: a new FEC packet or its shared count, the
    // node of the protecting list, the growth of the protection, the node of
    // the completed list.
    for (size_t call = 1; call <= 2; ++call)
    {
        SCOPED_TRACE(call);
        test.FailOnCall(call);
        EXPECT_FALSE(send(200, false, &protecting));
        EXPECT_TRUE(QelList_QelSharedPtr_QelUlpFecPacketEmpty(&protecting));
        // The same packet goes through after the failure, so nothing was left half done. Ending
        // the group here means the next round has to create a new FEC packet again, which the
        // counted allocations depend on.
        ASSERT_TRUE(send(200, true, &protecting));
    }
    ASSERT_TRUE(send(300, false, &protecting)); // opens a packet at 300
    const size_t before = QelList_QelSharedPtr_QelUlpFecPacketSize(&completed);
    test.FailOnCall(1); // the protecting list's node
    EXPECT_FALSE(send(301, false, &protecting));
    test.FailOnCall(2); // the protection's growth
    // 200 bytes against the 30 protected so far force the protection to grow. The list's node is
    // allocated first, so the growth is the second allocation.
    Media big(301, Filler(200, 1));
    EXPECT_FALSE(QelUlpFecInOrderSenderProcessPacket(&sender, &big.header, big.payload(), false,
                                                     &protecting, &completed));
    EXPECT_TRUE(QelList_QelSharedPtr_QelUlpFecPacketEmpty(&protecting)) << "entry taken back";
    QelUlpFecPacket* open = QelSharedPtr_QelUlpFecPacketGet(&sender.currentFecPacket);
    EXPECT_EQ(Bit(0), open->snMask) << "the open packet is as before";
    test.FailOnCall(1); // the completed list's node
    // 400 is 100 past the base 300 and does not fit, so the open packet has to move to the
    // completed list first. Without memory for the node it must stay the sender's current packet.
    EXPECT_FALSE(send(400, false, &protecting));
    EXPECT_EQ(open, QelSharedPtr_QelUlpFecPacketGet(&sender.currentFecPacket));
    EXPECT_EQ(before, QelList_QelSharedPtr_QelUlpFecPacketSize(&completed));
    test.Heal();

    // The completed packets rebuild: 101 from the first.
    Fec fec;
    // The helper has already constructed a packet, which must be released before another is built
    // in its place.
    QelUlpFecPacketDestruct(&fec.p);
    QelDataBuffer wire;
    QelDataBufferConstruct(&wire, 0, nullptr);
    ASSERT_TRUE(QelUlpFecPacketEncodePayload(first, &wire, test.Get()));
    ASSERT_TRUE(QelUlpFecPacketConstructFromPayload(&fec.p, &wire));
    QelDataBufferDestruct(&wire);
    // Rebuilds the same 30-byte payloads that were sent, since subtracting only cancels out with
    // identical bytes. Taking 47 of the 48 away leaves 101.
    for (uint16_t s = 100; s <= 147; ++s)
    {
        Media m(s, Filler(30, uint8_t(s)));
        if (s != 101)
        {
            ASSERT_TRUE(fec.Subtract(m));
        }
    }
    Media m101(101, Filler(30, 101));
    EXPECT_EQ(m101.Packet(), fec.Rebuild(m101.header.sourceId));

    // The sender still holds the packet opened at 300, so its destruction releases that one. All
    // of this has to happen while the test allocator exists.
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&protecting);
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&completed);
    QelUlpFecInOrderSenderDestruct(&sender);
}

TEST_F(QelUlpFecPacketTest, AllocationFailuresLeaveThePacketAsItWas)
{
    QelTestAllocator test;
    Fec fec(test.Get());
    // The second payload is longer, so adding it must grow the protection from 10 to 40 bytes and
    // cannot do without an allocation.
    Media a(1, Filler(10, 1)), b(2, Filler(40, 2));
    ASSERT_TRUE(fec.Add(a));
    const Bytes before = fec.Encode();
    test.FailAlways();
    EXPECT_FALSE(fec.Add(b));
    test.Heal();
    EXPECT_EQ(before, fec.Encode());

    // A received packet's protection shares the datagram: subtracting
    // copies it first and leaves the datagram alone; without memory the
    // subtraction fails and changes nothing.
    Buf datagram(before, test.Get());
    const Bytes original = BytesOf(&datagram.b);
    QelUlpFecPacket received;
    ASSERT_TRUE(QelUlpFecPacketConstructFromPayload(&received, &datagram.b));
    test.FailAlways();
    EXPECT_FALSE(QelUlpFecPacketSubtractMediaPacket(&received, &a.header, a.payload()));
    // The number must still count as protected. Clearing it without the XOR would let a later
    // rebuild return wrong bytes.
    EXPECT_TRUE(QelUlpFecPacketContainsSeq(&received, 1));
    test.Heal();
    EXPECT_TRUE(QelUlpFecPacketSubtractMediaPacket(&received, &a.header, a.payload()));
    // Packet 1 is the only one protected, so subtracting it turns the 10 protection bytes to zero.
    // Done in place, that would show in the datagram.
    EXPECT_EQ(original, BytesOf(&datagram.b));
    QelUlpFecPacketDestruct(&received);
}

TEST_F(QelUlpFecPacketDeathTest, BrokenInvariantsStop)
{
    Fec fec;
    // The mask holds 48 numbers, so bit 50 has no place in the wire form. Encoding must stop
    // rather than drop it silently.
    fec.p.snMask = uint64_t(1) << 50;
    QelDataBuffer out;
    QelDataBufferConstruct(&out, 0, nullptr);
    EXPECT_DEATH(QelUlpFecPacketEncodePayload(&fec.p, &out, Allocator()),
                 "\\(p->snMask & QEL_UINT64_C\\(0xffff000000000000\\)\\) == 0");
    QelUlpFecReceiverEntry entry;
    QelUlpFecReceiverEntryConstructDefault(&entry, Allocator());
    // Entries are not meant to be compared at all: even an entry against itself stops. The death
    // happens in a child process, so this one goes on to destruct the entry.
    EXPECT_DEATH(QelUlpFecReceiverEntryEqual(&entry, &entry), "QEL_FALSE");
    QelUlpFecReceiverEntryDestruct(&entry);
}

} // namespace
