/*
 * Exercises the RTP header's parser, writer, copying and extension handling, then the sender that
 * numbers and stamps outgoing packets. The header tests share one fixture whose header and payload
 * buffer are the targets of Parse, so a second Parse in a test overwrites what the first left
 * there. Encode goes the other way, from a header to octets, and several tests feed its output
 * back into Parse to compare both ends. Expected octets are written as hex in network order. The
 * sender tests build their own sender and rely on a predictable random source, so the order of its
 * draws matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Rtp/QelRtpSender.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// Header and payload live for a whole test, and each test starts with freshly constructed ones.
// The header takes its storage from the test allocator, which lets a test make an allocation fail.
class QelRtpHeaderTest : public QelRtpModuleTest
{
  protected:
    // The base set-up comes before the first construct call, and TearDown goes through the same
    // steps backwards. Both objects must exist before Parse, which fills them rather than
    // constructing them.
    void SetUp() override
    {
        QelRtpModuleTest::SetUp();
        QelRtpHeaderConstruct(&header, a);
        QelDataBufferConstruct(&payload, 0, a);
    }
    void TearDown() override
    {
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        QelRtpModuleTest::TearDown();
    }
    // A packet buffer holding the bytes.
    static void MakePacket(QelDataBuffer* packet, const Bytes& bytes, QelAllocator* a)
    {
        QelDataBufferConstruct(packet, bytes.size(), a);
        // An empty vector may return a null data(), so nothing is written for it and the packet
        // keeps length 0.
        if (!bytes.empty())
            QelDataBufferWriteBytes(packet, bytes.data(), bytes.size());
    }
    // Returns the parser's verdict and leaves the results in header and payload. The local packet
    // is destructed before the return, yet tests read the payload afterwards: the payload holds
    // its own reference to the shared storage.
    bool Parse(const Bytes& bytes)
    {
        QelDataBuffer packet;
        MakePacket(&packet, bytes, a);
        const bool ok = QelRtpHeaderFromBuf(&header, &packet, &payload);
        QelDataBufferDestruct(&packet);
        return ok;
    }
    // Sizes the output by the announced length, then checks that the writer's returned end pointer
    // lands exactly there. This ties the two functions together: a length that is too small or too
    // large shows up as a mismatch.
    Bytes Encode(const QelRtpHeader* h)
    {
        Bytes out(QelRtpHeaderGetEncodedLength(h));
        EXPECT_EQ(out.data() + out.size(), QelRtpHeaderToBuf(h, out.data()));
        return out;
    }
    Bytes PayloadBytes()
    {
        const uint8_t* p = QelDataBufferGetDataConst(&payload);
        return Bytes(p, p + QelDataBufferGetLength(&payload));
    }

    // Must stay declared before a, because members are initialised in declaration order and a's
    // initialiser calls into the allocator.
    QelTestAllocator allocator;
    QelAllocator* a = allocator.Get();
    QelRtpHeader header;
    QelDataBuffer payload;
};

// Received packets: what is refused and what the payload becomes.
TEST_F(QelRtpHeaderTest, ParsesOrRefusesReceivedPackets)
{
    // One received packet and its expected fate. payloadHex counts only where ok is true; for
    // refused packets the payload is not examined.
    struct Case
    {
        const char* name;
        const char* hex;
        bool ok;
        const char* payloadHex;
    };
    // The first octet drives most rows: the top two bits are the version, 0x20 is padding, 0x10
    // the extension and the low four bits the CSRC count. So 82 promises two CSRCs, 8 octets, and
    // a packet with only 4 more is refused. The extension length counts words: bede0002 promises 8
    // octets, and 4 are too few. In the row where padding reaches into the extension, the final 05
    // belongs to the extension body and no payload is left to strip.
    const Case cases[] = {
        {"bare 12 octets", "80 00 0001 00000002 00000003", true, ""},
        {"11 octets", "80 00 0001 00000002 000000", false, ""},
        {"version 1", "40 00 0001 00000002 00000003", false, ""},
        {"version 3", "c0 00 0001 00000002 00000003", false, ""},
        {"version 0", "00 00 0001 00000002 00000003", false, ""},
        {"payload", "80 60 0001 00000002 00000003 aabbcc", true, "aabbcc"},
        {"CSRC list truncated", "82 00 0001 00000002 00000003 00000004", false, ""},
        {"two CSRCs", "82 00 0001 00000002 00000003 00000004 00000005 ee", true, "ee"},
        {"empty extension", "90 00 0001 00000002 00000003 bede0000 ff", true, "ff"},
        {"extension header truncated", "90 00 0001 00000002 00000003 bede", false, ""},
        {"extension body truncated", "90 00 0001 00000002 00000003 bede0002 11223344", false, ""},
        {"extension of one word", "90 00 0001 00000002 00000003 bede0001 11223344 ff", true, "ff"},
        // Padding: the last octet counts the padding octets, itself included.
        {"padding 1", "a0 00 0001 00000002 00000003 aabb01", true, "aabb"},
        {"padding 3", "a0 00 0001 00000002 00000003 aa000003", true, "aa"},
        {"padding only", "a0 00 0001 00000002 00000003 000003", true, ""},
        {"padding count 0", "a0 00 0001 00000002 00000003 aabb00", false, ""},
        {"padding beyond payload", "a0 00 0001 00000002 00000003 aa04", false, ""},
        {"padding into the extension", "b0 00 0001 00000002 00000003 bede0001 11223305", false, ""},
        {"padding without payload", "a0 00 0001 00000002 00000003", false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, Parse(HexBytes(c.hex)));
        if (c.ok)
        {
            EXPECT_EQ(c.payloadHex, ToHex(PayloadBytes()));
        }
    }
}

TEST_F(QelRtpHeaderTest, ParsedFieldsAndViews)
{
    // b2 is version 2 with padding, extension and two CSRCs; e1 is the marker bit 0x80 plus
    // payload type 0x61. The final 01 is the padding count, so only that octet is dropped from
    // cafe0001.
    ASSERT_TRUE(Parse(HexBytes("b2 e1 1234 89abcdef 01020304 0a0b0c0d 0e0f1011 "
                               "bede0001 11223344 cafe0001")));
    EXPECT_TRUE(QelRtpHeaderHasPadding(&header));
    EXPECT_TRUE(QelRtpHeaderHasMarker(&header));
    EXPECT_EQ(0x61, QelRtpHeaderGetPayloadType(&header));
    EXPECT_EQ(0x1234, QelRtpHeaderGetSequenceNumber(&header));
    EXPECT_EQ(0x89abcdefu, QelRtpHeaderGetTimestamp(&header));
    EXPECT_EQ(0x01020304u, QelRtpHeaderGetSourceId(&header));
    // Stops the test here on a wrong count, since the next check indexes the second entry.
    ASSERT_EQ(2u, QelRtpHeaderGetNumContributingSources(&header));
    EXPECT_EQ(0x0e0f1011u, QelRtpHeaderGetContributingSource(&header, 1));
    uint16_t profile = 0;
    QelDataBuffer ext;
    QelDataBufferConstruct(&ext, 0, a);
    ASSERT_TRUE(QelRtpHeaderGetExtension(&header, &profile, &ext));
    EXPECT_EQ(0xbede, profile);
    EXPECT_EQ(4u, QelDataBufferGetLength(&ext));
    // The extension and the payload are views of the packet, not copies.
    EXPECT_FALSE(QelDataBufferIsExclusive(&ext));
    EXPECT_EQ("cafe00", ToHex(PayloadBytes())); // one octet of padding
    QelDataBufferDestruct(&ext);

    QelRtpHeaderRemoveExtension(&header);
    EXPECT_FALSE(QelRtpHeaderGetExtension(&header, &profile, &ext));
    // Without the extension the fixed 12 octets and two CSRCs of 4 octets remain; removing it
    // leaves the CSRC list alone.
    EXPECT_EQ(12u + 8u, QelRtpHeaderGetEncodedLength(&header));
}

// A header read from a padded packet and sent again must not claim padding
// it does not carry, or the receiver would strip payload octets.
TEST_F(QelRtpHeaderTest, NeverWritesThePaddingBit)
{
    ASSERT_TRUE(Parse(HexBytes("a0 00 0001 00000002 00000003 aabb01")));
    ASSERT_TRUE(QelRtpHeaderHasPadding(&header));
    const Bytes encoded = Encode(&header);
    EXPECT_EQ("800000010000000200000003", ToHex(encoded));

    // The added payload ends in 01 on purpose: had the padding bit survived, the parser would take
    // it as a count of one and deliver only aa.
    Bytes resent = encoded;
    resent.push_back(0xaa);
    resent.push_back(0x01);
    ASSERT_TRUE(Parse(resent));
    EXPECT_EQ("aa01", ToHex(PayloadBytes()));
}

TEST_F(QelRtpHeaderTest, ContributingSourcesUpToFifteen)
{
    // The count field has four bits, so 15 is the most it can express and the sixteenth source is
    // refused. The encoded size is 12 + 15 * 4 = 72, and 0x8f is version 2 with count 15.
    for (uint32_t i = 0; i < 15; ++i)
        ASSERT_TRUE(QelRtpHeaderAddContributingSource(&header, 100 + i));
    EXPECT_FALSE(QelRtpHeaderAddContributingSource(&header, 999));
    const Bytes encoded = Encode(&header);
    EXPECT_EQ(72u, encoded.size());
    EXPECT_EQ(0x8f, encoded[0]);
    QelRtpHeaderClearContributingSources(&header);
    EXPECT_EQ(12u, QelRtpHeaderGetEncodedLength(&header));
}

TEST_F(QelRtpHeaderTest, ExtensionBodyIsCompletedToWholeWords)
{
    // Five octets in a block with room: the zeros go behind the data there.
    QelDataBuffer data;
    QelDataBufferConstruct(&data, 16, a);
    QelDataBufferWriteBytes(&data, "\x01\x02\x03\x04\x05", 5);
    ASSERT_TRUE(QelRtpHeaderSetExtension(&header, 0xbede, &data));
    Bytes encoded = Encode(&header);
    // 90 is version 2 with the extension bit. The length field says 2 words, so five data octets
    // are followed by three zeros.
    EXPECT_EQ("900000000000000000000000bede00020102030405000000", ToHex(encoded));
    // The caller's view still shows its five octets; the storage was shared,
    // so the header took its own copy before writing the zeros.
    EXPECT_EQ(5u, QelDataBufferGetLength(&data));
    QelDataBufferDestruct(&data);

    // Five octets that fill their block: new storage of exactly 8 octets.
    QelDataBuffer tight;
    QelDataBufferConstruct(&tight, 5, a);
    QelDataBufferWriteBytes(&tight, "\x0a\x0b\x0c\x0d\x0e", 5);
    ASSERT_TRUE(QelRtpHeaderSetExtension(&header, 0x1000, &tight));
    QelDataBufferDestruct(&tight);
    encoded = Encode(&header);
    // Skips 24 hex digits, the 12 fixed octets, so the text starts at the extension: profile 1000,
    // length 2 words. Setting an extension replaces the earlier one.
    EXPECT_EQ("10000002"
              "0a0b0c0d0e000000",
              ToHex(encoded).substr(24));

    // A whole number of words is shared as it is.
    QelDataBuffer words;
    QelDataBufferConstruct(&words, 4, a);
    QelDataBufferWriteBytes(&words, "\x01\x02\x03\x04", 4);
    ASSERT_TRUE(QelRtpHeaderSetExtension(&header, 0x1000, &words));
    // Equal pointers prove that no copy was made; only a body needing zeros gets different
    // storage.
    EXPECT_EQ(QelDataBufferGetDataConst(&words), QelDataBufferGetDataConst(&header.extensionData));
    QelDataBufferDestruct(&words);
}

TEST_F(QelRtpHeaderTest, CopyAndAssignOwnTheirContributingSources)
{
    QelRtpHeaderAddContributingSource(&header, 7);
    QelRtpHeader copy;
    ASSERT_TRUE(QelRtpHeaderConstructCopy(&copy, &header));
    // Each header must own its list, as both are destructed separately.
    EXPECT_NE(header.contributingSources, copy.contributingSources);
    EXPECT_EQ(7u, QelRtpHeaderGetContributingSource(&copy, 0));

    QelRtpHeader plain;
    QelRtpHeaderConstruct(&plain, a);
    ASSERT_TRUE(QelRtpHeaderAssign(&copy, &plain)); // storage released
    EXPECT_EQ(nullptr, copy.contributingSources);

    // The source header has a CSRC, so copying it needs an allocation, and the failure must come
    // back as null. plain is still destructed below, so a failed assignment has to leave it
    // destructible.
    allocator.FailOnCall(1);
    EXPECT_EQ(nullptr, QelRtpHeaderAssign(&plain, &header));
    allocator.FailOnCall(1);
    QelRtpHeader failed;
    EXPECT_EQ(nullptr, QelRtpHeaderConstructCopy(&failed, &header));
    QelRtpHeaderDestruct(&plain);
    QelRtpHeaderDestruct(&copy);
}

// Random headers survive ToBuf then FromBuf with every field intact.
TEST_F(QelRtpHeaderTest, RoundTripOfRandomHeaders)
{
    // The fixed seed makes each run produce the same headers, so a failing round can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 500; ++round)
    {
        QelRtpHeader h;
        QelRtpHeaderConstruct(&h, a);
        QelRtpHeaderSetMarker(&h, rng() & 1);
        QelRtpHeaderSetPayloadType(&h, rng() & 0x7f);
        QelRtpHeaderSetSequenceNumber(&h, uint16_t(rng()));
        QelRtpHeaderSetTimestamp(&h, rng());
        QelRtpHeaderSetSourceId(&h, rng());
        // 0 to 15, which stays within what the header accepts, so the unchecked adds below cannot
        // be refused for being too many.
        const unsigned csrcs = rng() % 16;
        for (unsigned i = 0; i < csrcs; ++i)
            QelRtpHeaderAddContributingSource(&h, rng());
        const bool withExtension = rng() & 1;
        // 0 to 64 whole words. A body of another length would be completed with zeros and its size
        // would no longer match after parsing. Zero words covers an extension that is present but
        // empty.
        Bytes body(4 * (rng() % 65));
        for (uint8_t& b : body)
            b = uint8_t(rng());
        if (withExtension)
        {
            QelDataBuffer data;
            QelDataBufferConstruct(&data, body.size(), a);
            if (!body.empty())
                QelDataBufferWriteBytes(&data, body.data(), body.size());
            ASSERT_TRUE(QelRtpHeaderSetExtension(&h, uint16_t(rng()), &data));
            QelDataBufferDestruct(&data);
        }
        Bytes packet = Encode(&h);
        // Ends in 3, the payload's own length: a padding bit set by mistake would strip all of it.
        const Bytes media = {1, 2, 3};
        packet.insert(packet.end(), media.begin(), media.end());
        // Parses into the same fixture header each round, so sources or an extension left from the
        // previous round would fail the checks below.
        ASSERT_TRUE(Parse(packet));
        EXPECT_EQ(h.marker, header.marker);
        EXPECT_EQ(h.payloadType, header.payloadType);
        EXPECT_EQ(h.sequenceNumber, header.sequenceNumber);
        EXPECT_EQ(h.timestamp, header.timestamp);
        EXPECT_EQ(h.sourceId, header.sourceId);
        ASSERT_EQ(csrcs, QelRtpHeaderGetNumContributingSources(&header));
        for (unsigned i = 0; i < csrcs; ++i)
            EXPECT_EQ(h.contributingSources[i], header.contributingSources[i]);
        EXPECT_EQ(withExtension, QelRtpHeaderHasExtension(&header));
        if (withExtension)
        {
            EXPECT_EQ(h.extensionProfile, header.extensionProfile);
            ASSERT_EQ(body.size(), QelDataBufferGetLength(&header.extensionData));
            if (!body.empty())
            {
                EXPECT_EQ(0, memcmp(body.data(), QelDataBufferGetDataConst(&header.extensionData),
                                    body.size()));
            }
        }
        EXPECT_EQ(media, PayloadBytes());
        EXPECT_EQ(packet.size() - media.size(), QelRtpHeaderGetEncodedLength(&header));
        QelRtpHeaderDestruct(&h);
    }
}

// The encoding name is matched without regard to case, and a channel count of 0 is accepted where
// the caller gives none. The clock rate must match too: PCMU at 16000 has no static type and gives
// -1. For L16 the channels decide between 10 and 11.
TEST_F(QelRtpHeaderTest, StaticPayloadTypes)
{
    EXPECT_EQ(0, QelRtpGetStaticPayloadType("pcmu", 8000, 0));
    EXPECT_EQ(10, QelRtpGetStaticPayloadType("L16", 44100, 2));
    EXPECT_EQ(11, QelRtpGetStaticPayloadType("L16", 44100, 1));
    EXPECT_EQ(6, QelRtpGetStaticPayloadType("DVI4", 16000, 1));
    EXPECT_EQ(34, QelRtpGetStaticPayloadType("h263", 90000, 0));
    EXPECT_EQ(-1, QelRtpGetStaticPayloadType("H264", 90000, 1));
    EXPECT_EQ(-1, QelRtpGetStaticPayloadType("PCMU", 16000, 1));
}

TEST_F(QelRtpHeaderTest, ModuleRegistersItsCategories)
{
    for (const char* name : {"QelRtp", "QelRtcp", "QelRtcpFeedback", "QelRtpNack", "QelIce"})
        EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName(name)) << name;
}

// The sender draws timestamp, sequence number and SSRC from the random
// source in this order (the counting source gives 00 01 02 ...).
TEST_F(QelRtpHeaderTest, SenderStartsRandomAndAdvances)
{
    QelRtpSender sender;
    ASSERT_TRUE(QelRtpSenderConstruct(&sender, a));
    // Four octets, then two, then four are drawn, the first octet being the most significant.
    EXPECT_EQ(0x00010203u, sender.initialTimestamp);
    EXPECT_EQ(0x0405, sender.initialSequenceNumber);
    EXPECT_EQ(0x06070809u, QelRtpSenderGetSourceId(&sender));

    QelRtpHeader* h = QelRtpSenderGetNextPacket(&sender, 96, 3000, true);
    // The sequence number is advanced before use, so the first packet carries the initial value
    // plus one. The timestamp likewise already includes this packet's 3000.
    EXPECT_EQ(0x0406, QelRtpHeaderGetSequenceNumber(h));
    EXPECT_EQ(0x00010203u + 3000, QelRtpHeaderGetTimestamp(h));
    EXPECT_TRUE(QelRtpHeaderHasMarker(h));
    EXPECT_EQ(96, QelRtpHeaderGetPayloadType(h));
    // Gives back the sequence number but not the timestamp: the next packet is 0x0406 again, while
    // its timestamp has moved on by 6000 in total. The receiver thus sees no gap in the numbering,
    // though media time has passed.
    QelRtpSenderPacketUnused(&sender);
    h = QelRtpSenderGetNextPacket(&sender, 96, 3000, false);
    EXPECT_EQ(0x0406, QelRtpHeaderGetSequenceNumber(h));
    EXPECT_EQ(0x00010203u + 6000, QelRtpHeaderGetTimestamp(h));

    // Wraps modulo 2^16 and 2^32.
    QelRtpHeaderSetSequenceNumber(h, 0xffff);
    // h points at the sender's own header, so values written here are where the next packet
    // continues: 0xffff + 1 gives 0, and 0xfffffff0 + 0x20 gives 0x10.
    QelRtpHeaderSetTimestamp(h, 0xfffffff0u);
    h = QelRtpSenderGetNextPacket(&sender, 0, 0x20, false);
    EXPECT_EQ(0, QelRtpHeaderGetSequenceNumber(h));
    EXPECT_EQ(0x10u, QelRtpHeaderGetTimestamp(h));

    // Bits set in the mask come from the given value, the others from a fresh random draw. Here
    // the upper half is abcd and the lower half 0c0d; a full mask fixes the whole id.
    ASSERT_TRUE(QelRtpSenderSetSourceId(&sender, 0xabcd0000, 0xffff0000));
    EXPECT_EQ(0xabcd0c0du, QelRtpSenderGetSourceId(&sender)); // random octets 0a 0b 0c 0d
    ASSERT_TRUE(QelRtpSenderSetSourceId(&sender, 0x12345678, 0xffffffff));
    EXPECT_EQ(0x12345678u, QelRtpSenderGetSourceId(&sender));
    QelRtpSenderDestruct(&sender);
}

TEST_F(QelRtpHeaderTest, SenderSequenceNumbersStartInTheLowerHalf)
{
    // The counting source runs through every octet value, the high ones
    // included, within these draws.
    QelRtpSender sender;
    // Each construct draws ten octets, and the fifth is the sequence number's high octet. In round
    // 13 that is 13 * 10 + 4 = 134, or 0x86, so without clearing the top bit the check would fail.
    // A start below 0x8000 leaves at least 32768 steps before the number wraps to 0.
    for (int i = 0; i < 64; ++i)
    {
        ASSERT_TRUE(QelRtpSenderConstruct(&sender, a));
        EXPECT_LT(sender.initialSequenceNumber, 0x8000);
        QelRtpSenderDestruct(&sender);
    }
}

} // namespace
