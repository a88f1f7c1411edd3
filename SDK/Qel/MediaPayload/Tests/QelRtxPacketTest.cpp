// The retransmission payload: parsing, encoding and what they share.
#include <gtest/gtest.h>

#include "QelFecTestSupport.h"
#include "QelRtxPacket.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using namespace fectest;

namespace
{

// Parses a retransmission payload into a two-byte original sequence number and the payload behind
// it, and encodes it again. The first test goes round in a circle: the bytes encoded from the
// parsed packet must equal those received. The second encodes into a buffer whose storage another
// view shares, then without memory.
class QelRtxPacketTest : public FecModuleTest
{
};

Bytes Encode(const QelRtxPacket* rtx, QelDataBuffer* out, QelAllocator* allocator)
{
    EXPECT_TRUE(QelRtxPacketEncodePayload(rtx, out, allocator));
    return BytesOf(out);
}

TEST_F(QelRtxPacketTest, ParseAndEncodeAgain)
{
    // The number is sent high byte first: 0x12, 0x34 is 0x1234 = 4660.
    Bytes hundred = {0x12, 0x34};
    const Bytes original = Filler(100, 3);
    hundred.insert(hundred.end(), original.begin(), original.end());
    struct Case
    {
        const char* name;
        Bytes payload;
        bool parses;
        uint16_t osn;
        size_t originalLength;
    } cases[] = {
        {"OSN and 100 bytes", hundred, true, 4660, 100},
        {"only the OSN", {0xFF, 0xFE}, true, 65534, 0},
        {"one byte", {0x12}, false, 0, 0},
        {"nothing", {}, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buf received(c.payload);
        QelRtxPacket rtx;
        ASSERT_EQ(c.parses, QelRtxPacketConstructFromPayload(&rtx, &received) != nullptr);
        // A payload under two bytes cannot hold the number; construction returned null, so there
        // is no packet to query or destruct.
        if (!c.parses)
            continue;
        EXPECT_EQ(c.osn, QelRtxPacketGetOriginalSequenceNumber(&rtx));
        const QelDataBuffer* payload = QelRtxPacketGetOriginalPayload(&rtx);
        ASSERT_EQ(c.originalLength, QelDataBufferGetLength(payload));
        if (c.originalLength != 0)
        {
            // A view of the received bytes, not a copy.
            EXPECT_EQ(received.b.data + 2, QelDataBufferGetDataConst(payload));
            EXPECT_EQ(original, BytesOf(payload));
        }
        QelDataBuffer out;
        // No storage and no allocator of its own, so encoding has to rely on the allocator passed
        // to it.
        QelDataBufferConstruct(&out, 0, nullptr);
        EXPECT_EQ(c.payload, Encode(&rtx, &out, Allocator()));
        QelDataBufferDestruct(&out);
        QelRtxPacketDestruct(&rtx);
    }
}

TEST_F(QelRtxPacketTest, EncodingDropsWhatTheBufferHeldAndNeverWritesSharedStorage)
{
    QelTestAllocator test;
    Buf original(Filler(40, 7), test.Get());
    QelRtxPacket rtx;
    QelRtxPacketConstruct(&rtx, 0xBEEF, &original.b);
    EXPECT_EQ(original.b.data, QelRtxPacketGetOriginalPayload(&rtx)->data) << "shared";

    // An old, longer content that another view still shares.
    Buf old(Filler(300, 1), test.Get());
    QelDataBuffer other;
    // From here old and other refer to the same 300 bytes, and encoding into old must move it to
    // different storage.
    QelDataBufferConstructCopy(&other, &old.b);
    Bytes expected = {0xBE, 0xEF};
    const Bytes body = Filler(40, 7);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(expected, Encode(&rtx, &old.b, test.Get()));
    // The second view still sees its old content in full.
    EXPECT_EQ(Filler(300, 1), BytesOf(&other));
    // The position stands right behind the 42 encoded bytes, at bit 336, and not where the longer
    // content ended.
    EXPECT_EQ(8u * expected.size(), QelDataBufferGetBitPosition(&old.b));

    test.FailAlways();
    QelDataBuffer empty;
    QelDataBufferConstruct(&empty, 0, nullptr);
    // The buffer has no storage, so encoding must allocate, and the failed allocation has to come
    // back as false.
    EXPECT_FALSE(QelRtxPacketEncodePayload(&rtx, &empty, test.Get()));
    test.Heal();
    QelDataBufferDestruct(&empty);
    QelDataBufferDestruct(&other);
    QelRtxPacketDestruct(&rtx);
}

} // namespace
