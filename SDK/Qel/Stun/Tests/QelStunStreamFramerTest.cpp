// The STUN stream framer: messages cut from a byte stream by their header
// length, whatever the pieces the stream arrives in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SDK/Qel/Stun/QelStunInit.h"
#include "SDK/Qel/Stun/QelStunStreamFramer.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// A STUN-shaped message: 20-byte header with the given body length, body bytes = tag.
std::vector<uint8_t> Message(uint16_t bodyLength, uint8_t tag)
{
    // The length field is big-endian and counts only the body, so bodyLength 8 gives 28 bytes with
    // 00 08 at offsets 2 and 3. The sum is done in int, which lets 0xFFFF reach 65555 without
    // wrapping. The tag also fills header bytes 4 to 19, so messages with different tags differ
    // even without a body.
    std::vector<uint8_t> m(20 + bodyLength, tag);
    m[0] = 0x00;
    m[1] = 0x01;
    m[2] = static_cast<uint8_t>(bodyLength >> 8);
    m[3] = static_cast<uint8_t>(bodyLength);
    return m;
}

class StunStreamFramerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // TearDown still runs after a fatal failure here; live_ turns true only once construction
        // has worked, so an unconstructed framer is not destructed.
        ASSERT_TRUE(QelStunInitialize());
        ASSERT_NE(nullptr, QelStunStreamFramerConstruct(&framer_, QelMallocAllocatorGet()));
        live_ = true;
    }
    void TearDown() override
    {
        if (live_)
            QelStunStreamFramerDestruct(&framer_);
        QelStunUninitialize();
    }

    bool Feed(const std::vector<uint8_t>& bytes)
    {
        return QelStreamFramerDataReceived(QelStunStreamFramerGetStreamFramer(&framer_),
                                           bytes.data(), bytes.size(), nullptr, Deliver, this);
    }
    static void Deliver(QelStreamFramer*, const uint8_t* bytes, size_t length, bool complete, void*,
                        void* data)
    {
        auto* self = static_cast<StunStreamFramerTest*>(data);
        EXPECT_TRUE(complete);
        // Copied before the destruct below, because bytes may lie in storage the framer owns.
        self->delivered_.emplace_back(bytes, bytes + length);
        if (self->destroyInCallback_)
        {
            QelStunStreamFramerDestruct(&self->framer_);
            self->live_ = false;
        }
    }

    QelStunStreamFramer framer_;
    bool live_ = false;
    bool destroyInCallback_ = false;
    std::vector<std::vector<uint8_t>> delivered_;
};

TEST_F(StunStreamFramerTest, MessageInPiecesIsDeliveredOnceWhole)
{
    std::vector<uint8_t> m = Message(8, 0xaa); // 28 bytes
    // The cuts fall at 3, where the low length byte is still missing, and at 13, inside the header
    // but past the length.
    EXPECT_TRUE(Feed({m.begin(), m.begin() + 3}));
    EXPECT_TRUE(Feed({m.begin() + 3, m.begin() + 13}));
    EXPECT_TRUE(delivered_.empty());
    EXPECT_TRUE(Feed({m.begin() + 13, m.end()}));
    ASSERT_EQ(1u, delivered_.size());
    EXPECT_EQ(m, delivered_[0]);
}

TEST_F(StunStreamFramerTest, SeveralMessagesInOnePieceAndAPartialHeaderKept)
{
    std::vector<uint8_t> a = Message(4, 1), b = Message(0, 2), c = Message(12, 3);
    std::vector<uint8_t> piece = a;
    piece.insert(piece.end(), b.begin(), b.end());
    // The piece is 24 + 20 + 2 = 46 bytes: two whole messages, the second a bare header, and too
    // little of c to read its length.
    piece.insert(piece.end(), c.begin(), c.begin() + 2);
    EXPECT_TRUE(Feed(piece));
    ASSERT_EQ(2u, delivered_.size());
    EXPECT_EQ(a, delivered_[0]);
    EXPECT_EQ(b, delivered_[1]);
    EXPECT_TRUE(Feed({c.begin() + 2, c.end()}));
    ASSERT_EQ(3u, delivered_.size());
    EXPECT_EQ(c, delivered_[2]);
}

TEST_F(StunStreamFramerTest, LargestMessageWaitsForAllItsBytes)
{
    std::vector<uint8_t> m = Message(0xFFFF, 7);
    // 20 + 65535 does not fit in 16 bits; a total kept in uint16_t would wrap to 19 and release
    // the message far too early.
    ASSERT_EQ(65555u, m.size());
    EXPECT_TRUE(Feed({m.begin(), m.end() - 1}));
    EXPECT_TRUE(delivered_.empty());
    EXPECT_TRUE(Feed({m.end() - 1, m.end()}));
    ASSERT_EQ(1u, delivered_.size());
    EXPECT_EQ(65555u, delivered_[0].size());
}

TEST_F(StunStreamFramerTest, StreamWithTopBitsSetIsMalformed)
{
    // An HTTP request where STUN was expected (its first byte has the top bits set).
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    // 'G' is 0x47, whose top two bits are 01, while a STUN message starts with 00. Six bytes are
    // less than a header, so the refusal must come without waiting for 20.
    EXPECT_FALSE(Feed({'G', 'E', 'T', ' ', '/', ' '}));
    EXPECT_TRUE(delivered_.empty());
    EXPECT_TRUE(log.Contains("Malformed packet on STUN packet stream"));
}

TEST_F(StunStreamFramerTest, DestroyedFromTheCallbackStopsDelivering)
{
    destroyInCallback_ = true;
    std::vector<uint8_t> piece = Message(0, 1);
    std::vector<uint8_t> b = Message(0, 2);
    piece.insert(piece.end(), b.begin(), b.end());
    // Both messages are complete in this piece, so the second is held back only because the first
    // callback destroyed the framer; Feed still reports success.
    EXPECT_TRUE(Feed(piece));
    EXPECT_EQ(1u, delivered_.size());
    EXPECT_FALSE(live_);
}

TEST_F(StunStreamFramerTest, SendPassesBuffersThroughAndResetForgets)
{
    std::vector<uint8_t> m = Message(4, 9);
    std::vector<uint8_t> sent;
    // Without captures the lambda converts to a plain function pointer, so the output vector comes
    // in through data.
    auto send = [](QelStreamFramer*, const struct iovec* buffers, size_t count, void* data)
    {
        auto* out = static_cast<std::vector<uint8_t>*>(data);
        for (size_t i = 0; i < count; ++i)
        {
            const uint8_t* p = static_cast<const uint8_t*>(buffers[i].iov_base);
            out->insert(out->end(), p, p + buffers[i].iov_len);
        }
        return true;
    };
    EXPECT_TRUE(QelStreamFramerSend(QelStunStreamFramerGetStreamFramer(&framer_), m.data(),
                                    m.size(), true, send, &sent));
    EXPECT_EQ(m, sent);
    // Were these 10 bytes kept past the reset, the next message would be cut as 10 old bytes plus
    // the first 14 of m, and the content comparison would fail.
    EXPECT_TRUE(Feed({m.begin(), m.begin() + 10}));
    QelStreamFramerReset(QelStunStreamFramerGetStreamFramer(&framer_));
    EXPECT_TRUE(Feed(m));
    ASSERT_EQ(1u, delivered_.size());
    EXPECT_EQ(m, delivered_[0]);
}

} // namespace
