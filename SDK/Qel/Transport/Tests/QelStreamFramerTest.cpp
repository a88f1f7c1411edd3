// The stream framers: fragments joined or delivered in pieces, malformed
// headers, bytes arriving one at a time or in random pieces (checked
// against what the sending framer produced), the heap buffer array, the RTP
// send accumulation, destruction and reset inside the packet callback, and
// the packet size cap of complete-only framing.
#include "QelStreamFramer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

class QelStreamFramerTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// One delivery to the packet callback. The flag says whether this piece ended its packet.
struct Piece
{
    std::string bytes;
    bool complete;
    bool operator==(const Piece& o) const { return bytes == o.bytes && complete == o.complete; }
};

// Collects deliveries; an optional hook runs after each.
struct Collector
{
    std::vector<Piece> pieces;
    std::function<void()> hook;
    // Static so that it can serve as a plain callback; data carries the collector. The bytes are
    // copied before the hook runs, because a hook may destroy the framer that owns them.
    static void OnPacket(QelStreamFramer*, const uint8_t* bytes, size_t length, bool complete,
                         void* reserved, void* data)
    {
        EXPECT_EQ(nullptr, reserved);
        auto* self = static_cast<Collector*>(data);
        self->pieces.push_back(
            {std::string(reinterpret_cast<const char*>(bytes), length), complete});
        if (self->hook)
            self->hook();
    }
};

// Collects what a send hands on, as one byte string per send.
struct Wire
{
    std::vector<std::string> sends;
    size_t lastCount = 0;
    // What OnSend returns to the framer; a test sets it to false to play a failing transport.
    bool result = true;
    // Joins the buffers of one send, since header and payload arrive as separate entries, and
    // notes how many entries there were.
    static bool OnSend(QelStreamFramer*, const struct iovec* buffers, size_t count, void* data)
    {
        auto* self = static_cast<Wire*>(data);
        std::string s;
        for (size_t i = 0; i < count; ++i)
            s.append(static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len);
        self->sends.push_back(s);
        self->lastCount = count;
        return self->result;
    }
    // Runs the sends together as a byte stream would, so the borders between them are lost.
    std::string All() const
    {
        std::string s;
        for (const std::string& x : sends)
            s += x;
        return s;
    }
};

// Builds the eight header bytes of packet framing: the two magic letters, a reserved zero, the
// partial flag, and the length in 32 bits with the highest byte first. A length of 17 ends in 0,
// 0, 0, 17. The brace list keeps the zero bytes in the string.
std::string Header(bool partial, uint32_t length)
{
    return std::string{'Q',
                       'E',
                       0,
                       static_cast<char>(partial ? 1 : 0),
                       static_cast<char>(length >> 24),
                       static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

// Hands over one chunk as if it had just been read from the stream. The result is false once the
// framer has rejected the stream; deliveries land in the collector before the call returns.
bool Feed(QelStreamFramer* f, const std::string& bytes, Collector* c)
{
    return QelStreamFramerDataReceived(f, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size(), nullptr, Collector::OnPacket, c);
}

// Owns a packet framer for one scope and gives access to the base that the common framer functions
// take.
struct PacketFramer
{
    QelPacketStreamFramer f;
    explicit PacketFramer(bool completeOnly)
    {
        EXPECT_NE(nullptr,
                  QelPacketStreamFramerConstruct(&f, completeOnly, QelMallocAllocatorGet()));
    }
    ~PacketFramer() { QelPacketStreamFramerDestruct(&f); }
    QelStreamFramer* operator->() { return &f.base; }
    QelStreamFramer* get() { return &f.base; }
};

// The same for RTP framing, where a packet is a length of 16 bits, highest byte first, followed by
// the payload. There is no partial flag on the wire.
struct RtpFramer
{
    QelRtpStreamFramer f;
    explicit RtpFramer(bool completeOnly)
    {
        EXPECT_NE(nullptr, QelRtpStreamFramerConstruct(&f, completeOnly, QelMallocAllocatorGet()));
    }
    ~RtpFramer() { QelRtpStreamFramerDestruct(&f); }
    QelStreamFramer* get() { return &f.base; }
};

TEST_F(QelStreamFramerTest, FragmentsAreJoinedOrDeliveredInPieces)
{
    // Fragments of 3, 0 and 5 bytes, then a packet of one fragment.
    const std::string stream = Header(true, 3) + "abc" + Header(true, 0) + Header(false, 5) +
                               "defgh" + Header(false, 2) + "xy";
    {
        PacketFramer complete(true);
        Collector c;
        ASSERT_TRUE(Feed(complete.get(), stream, &c));
        // The three fragments add up to 3 + 0 + 5 = 8 bytes and arrive as a single piece.
        EXPECT_EQ((std::vector<Piece>{{"abcdefgh", true}, {"xy", true}}), c.pieces);
        // Nothing of a delivered packet may stay in the buffer, or it would be put in front of the
        // next one.
        EXPECT_EQ(0u, QelStringGetLength(&complete.f.receiveBuffer));
    }
    {
        PacketFramer partial(false);
        Collector c;
        ASSERT_TRUE(Feed(partial.get(), stream, &c));
        // In partial mode each fragment is passed on as it comes, and the empty one in the middle
        // causes no delivery.
        EXPECT_EQ((std::vector<Piece>{{"abc", false}, {"defgh", true}, {"xy", true}}), c.pieces);
    }
    // A zero-length final fragment leaves the completion unreported.
    PacketFramer partial(false);
    Collector c;
    ASSERT_TRUE(Feed(partial.get(), Header(true, 3) + "abc" + Header(false, 0), &c));
    EXPECT_EQ((std::vector<Piece>{{"abc", false}}), c.pieces);
}

TEST_F(QelStreamFramerTest, MalformedHeadersFailTheStream)
{
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    // The explicit length of 4 is needed because the literals contain zero bytes, at which a
    // string built from a plain C string would end.
    const std::string bad[] = {
        std::string("QE\0\2", 4) + std::string(4, '\0'), // partial byte 2
        std::string("QX\0\0", 4) + std::string(4, '\0'), // magic
        std::string("QE\1\0", 4) + std::string(4, '\0'), // reserved byte
    };
    for (bool completeOnly : {true, false})
        for (const std::string& header : bad)
        {
            PacketFramer f(completeOnly);
            Collector c;
            // A good packet first: delivered once, never again.
            EXPECT_FALSE(Feed(f.get(), Header(false, 1) + "z" + header, &c));
            EXPECT_EQ((std::vector<Piece>{{"z", true}}), c.pieces);
            // An empty feed still fails, so the error lasts beyond the call that met the bad
            // header.
            EXPECT_FALSE(Feed(f.get(), "", &c));
            EXPECT_EQ(1u, c.pieces.size());
        }
    EXPECT_TRUE(log.Contains("Malformed header on packet stream"));
}

TEST_F(QelStreamFramerTest, BytesOneAtATimeWaitForTheWholeHeader)
{
    const std::string packet = Header(false, 4) + "data";
    for (bool completeOnly : {true, false})
    {
        PacketFramer f(completeOnly);
        Collector c;
        for (size_t i = 0; i < packet.size(); ++i)
        {
            ASSERT_TRUE(Feed(f.get(), packet.substr(i, 1), &c));
            // Indexes 0 to 7 are the header. Even its last byte carries no payload, so nothing may
            // be delivered yet.
            if (i < 8)
            {
                EXPECT_TRUE(c.pieces.empty()) << i;
            }
        }
        std::string joined;
        for (const Piece& p : c.pieces)
            joined += p.bytes;
        EXPECT_EQ("data", joined);
        EXPECT_TRUE(c.pieces.back().complete);
        // Complete-only framing joins the four payload bytes into one delivery; partial framing
        // passes on each single-byte feed, which makes four.
        EXPECT_EQ(completeOnly ? 1u : 4u, c.pieces.size());
    }
    RtpFramer rtp(true);
    Collector c;
    const std::string rtpPacket = std::string("\0\3", 2) + "abc";
    for (size_t i = 0; i < rtpPacket.size(); ++i)
        ASSERT_TRUE(Feed(rtp.get(), rtpPacket.substr(i, 1), &c));
    EXPECT_EQ((std::vector<Piece>{{"abc", true}}), c.pieces);
}

// Packets framed by a sending framer, cut into random pieces, come out of a
// receiving framer as they went in (joined, or in pieces that add up).
TEST_F(QelStreamFramerTest, RandomPiecesRoundTrip)
{
    // The fixed seed gives the same packets and cuts on each run, so a failure can be repeated.
    std::mt19937 random(4571);
    for (int framing = 0; framing < 2; ++framing)
        for (bool completeOnly : {true, false})
        {
            PacketFramer packetSender(true), packetReceiver(completeOnly);
            RtpFramer rtpSender(true), rtpReceiver(completeOnly);
            QelStreamFramer* sender = framing == 0 ? packetSender.get() : rtpSender.get();
            QelStreamFramer* receiver = framing == 0 ? packetReceiver.get() : rtpReceiver.get();
            Wire wire;
            std::vector<std::string> packets;
            for (int i = 0; i < 50; ++i)
            {
                // Lengths run from 0 to 299, so empty packets can occur as well.
                std::string p(random() % 300, '\0');
                for (char& ch : p)
                    ch = static_cast<char>(random());
                packets.push_back(p);
                // Sent in up to three buffers, as one packet.
                size_t cut1 = p.empty() ? 0 : random() % p.size();
                // Halves what follows the first cut. With 10 bytes and a first cut at 4, the
                // second is 4 + 6 / 2 = 7, and the buffers hold 4, 3 and 3 bytes. A buffer may
                // also be empty.
                size_t cut2 = cut1 + (p.size() - cut1) / 2;
                struct iovec parts[] = {{p.data(), cut1},
                                        {p.data() + cut1, cut2 - cut1},
                                        {p.data() + cut2, p.size() - cut2}};
                ASSERT_TRUE(QelStreamFramerSendMsg(sender, parts, 3, true, Wire::OnSend, &wire));
            }
            const std::string stream = wire.All();
            Collector c;
            for (size_t at = 0; at < stream.size();)
            {
                // Pieces of 1 to 700 bytes can hold several packets or just part of a header,
                // since the largest framed packet has 299 + 8 = 307. The last piece may be
                // shorter, because substr stops at the end of the stream.
                size_t n = 1 + random() % 700;
                ASSERT_TRUE(Feed(receiver, stream.substr(at, n), &c));
                at += n;
            }
            // The last entry collects the packet in progress, and each completed packet opens a
            // new one. After the final packet an empty entry is left over, which is removed before
            // the comparison.
            std::vector<std::string> got(1);
            for (const Piece& piece : c.pieces)
            {
                got.back() += piece.bytes;
                if (piece.complete)
                    got.emplace_back();
            }
            got.pop_back();
            // Empty packets deliver nothing.
            std::vector<std::string> expected;
            for (const std::string& p : packets)
                if (!p.empty())
                    expected.push_back(p);
            EXPECT_EQ(expected, got) << "framing " << framing << " completeOnly " << completeOnly;
        }
}

TEST_F(QelStreamFramerTest, PacketSendsMakeOneFragmentEach)
{
    PacketFramer f(false);
    Wire wire;
    ASSERT_TRUE(QelStreamFramerSend(f.get(), "abc", 3, false, Wire::OnSend, &wire));
    // A send that is not complete sets the partial flag in its header but is still handed on at
    // once.
    EXPECT_EQ(Header(true, 3) + "abc", wire.sends[0]);
    // Seventeen buffers: the array of eighteen entries comes from the heap.
    std::vector<struct iovec> many(17, {const_cast<char*>("x"), 1});
    ASSERT_TRUE(
        QelStreamFramerSendMsg(f.get(), many.data(), many.size(), true, Wire::OnSend, &wire));
    // The caller's 17 buffers plus one for the header.
    EXPECT_EQ(18u, wire.lastCount);
    EXPECT_EQ(Header(false, 17) + std::string(17, 'x'), wire.sends[1]);
    // More than 4 GiB in one send fails before anything is handed on.
    struct iovec huge[] = {{const_cast<char*>("y"), 0x80000000u},
                           {const_cast<char*>("y"), 0x80000000u}};
    // Twice 0x80000000 is 2^32, one more than the 32-bit length can express; added up in 32 bits
    // it would wrap to 0. Each buffer really holds far less than it claims, so the refusal must
    // come from the lengths alone, without reading the data.
    EXPECT_FALSE(QelStreamFramerSendMsg(f.get(), huge, 2, true, Wire::OnSend, &wire));
    // Still the two sends from before, so the callback was not called for the refused one.
    EXPECT_EQ(2u, wire.sends.size());
    // The callback's result is the send's.
    wire.result = false;
    EXPECT_FALSE(QelStreamFramerSend(f.get(), "q", 1, true, Wire::OnSend, &wire));
}

TEST_F(QelStreamFramerTest, RtpSendsAccumulateUntilComplete)
{
    RtpFramer f(true);
    Wire wire;
    // Succeeds although nothing goes out. The bytes have to wait, because RTP framing cannot mark
    // a fragment on the wire and needs the whole length first.
    ASSERT_TRUE(QelStreamFramerSend(f.get(), "ab", 2, false, Wire::OnSend, &wire));
    ASSERT_TRUE(QelStreamFramerSend(f.get(), "cd", 2, false, Wire::OnSend, &wire));
    EXPECT_TRUE(wire.sends.empty());
    ASSERT_TRUE(QelStreamFramerSend(f.get(), "e", 1, true, Wire::OnSend, &wire));
    ASSERT_EQ(1u, wire.sends.size());
    // The lengths 2 + 2 + 1 give the prefix 5.
    EXPECT_EQ(std::string("\0\5", 2) + "abcde", wire.sends[0]);
    EXPECT_EQ(3u, wire.lastCount); // prefix, accumulation, the caller's buffer

    // 65536 bytes in all: refused, and the accumulation is gone.
    std::string big(65000, 'b');
    ASSERT_TRUE(QelStreamFramerSend(f.get(), big.data(), big.size(), false, Wire::OnSend, &wire));
    // 65000 + 536 = 65536, one more than the 16-bit prefix can hold.
    EXPECT_FALSE(QelStreamFramerSend(f.get(), big.data(), 536, true, Wire::OnSend, &wire));
    // If the 65000 bytes were still there, this packet would carry them in front of the "z".
    ASSERT_TRUE(QelStreamFramerSend(f.get(), "z", 1, true, Wire::OnSend, &wire));
    EXPECT_EQ(std::string("\0\1", 2) + "z", wire.sends.back());
    // Exactly 65535 is allowed; many buffers take the heap array.
    std::vector<struct iovec> many(20, {big.data(), 100});
    ASSERT_TRUE(
        QelStreamFramerSendMsg(f.get(), many.data(), many.size(), true, Wire::OnSend, &wire));
    // The prefix and the caller's 20 buffers; nothing is accumulated at this point, so there is no
    // entry for it.
    EXPECT_EQ(21u, wire.lastCount);
    std::string exact(65535, 'e');
    EXPECT_TRUE(
        QelStreamFramerSend(f.get(), exact.data(), exact.size(), true, Wire::OnSend, &wire));

    // Receiving: zero lengths deliver nothing; partial mode delivers pieces.
    RtpFramer partial(false);
    Collector c;
    // Seven bytes: an empty packet, then the prefix of a five-byte packet and its first three
    // bytes. The rest follows in the next feed.
    ASSERT_TRUE(Feed(partial.get(), std::string("\0\0\0\5abc", 7), &c));
    ASSERT_TRUE(Feed(partial.get(), "de", &c));
    EXPECT_EQ((std::vector<Piece>{{"abc", false}, {"de", true}}), c.pieces);
}

TEST_F(QelStreamFramerTest, DestroyingOrResettingInsideTheCallbackEndsTheCall)
{
    // Both packets arrive in one feed, so the framer still holds unread bytes when the first
    // callback runs.
    const std::string two = Header(false, 1) + "a" + Header(false, 1) + "b";
    for (bool destroy : {true, false})
        for (bool completeOnly : {true, false})
        {
            // On the heap so that the hook can free it while the receiving call is still running.
            // After such a callback the framer must not touch its own memory again.
            auto* f = new QelPacketStreamFramer;
            ASSERT_NE(nullptr,
                      QelPacketStreamFramerConstruct(f, completeOnly, QelMallocAllocatorGet()));
            Collector c;
            // Captures by reference, so the null assigned after the delete is seen by the check
            // further down.
            c.hook = [&]
            {
                if (destroy)
                {
                    QelPacketStreamFramerDestruct(f);
                    delete f;
                    f = nullptr;
                }
                else
                {
                    QelStreamFramerReset(&f->base);
                }
            };
            // Stopping early is not a stream error, so the result is still true.
            EXPECT_TRUE(Feed(&f->base, two, &c));
            EXPECT_EQ(1u, c.pieces.size()); // the second packet is not delivered
            if (f)
            {
                c.hook = nullptr;
                // A reset framer starts again at a header. Leftovers from the earlier feed would
                // be read in front of this packet.
                EXPECT_TRUE(Feed(&f->base, Header(false, 1) + "c", &c));
                EXPECT_EQ("c", c.pieces.back().bytes);
                QelPacketStreamFramerDestruct(f);
                delete f;
            }
        }
    auto* rtp = new QelRtpStreamFramer;
    ASSERT_NE(nullptr, QelRtpStreamFramerConstruct(rtp, true, QelMallocAllocatorGet()));
    Collector c;
    c.hook = [&]
    {
        QelRtpStreamFramerDestruct(rtp);
        delete rtp;
    };
    // Two packets of one byte each. The framer is gone after the first, so nothing after this line
    // uses it.
    EXPECT_TRUE(Feed(&rtp->base, std::string("\0\1a\0\1b", 6), &c));
    EXPECT_EQ(1u, c.pieces.size());
}

TEST_F(QelStreamFramerTest, CompleteOnlyFramingCapsThePacketSize)
{
    qeltest::LogCapture log("QelTransport", {QEL_LOG_LEVEL_ERROR});
    {
        // A hostile header announcing 4 GiB - 1 fails at once, before any
        // of its payload is buffered.
        PacketFramer f(true);
        Collector c;
        // Only the header is fed, so the announced length alone decides. The default limit in the
        // log text is 16 * 1024 * 1024 = 16777216 bytes.
        EXPECT_FALSE(Feed(f.get(), Header(false, 0xFFFFFFFFu), &c));
        EXPECT_TRUE(log.Contains("too large: 4294967295 bytes announced, at most 16777216"));
        // Exactly 16 MiB is accepted (its header only, so far).
        PacketFramer ok(true);
        EXPECT_TRUE(Feed(ok.get(), Header(false, 16u * 1024 * 1024), &c));
    }
    // The cap counts all fragments of a packet.
    PacketFramer f(true);
    QelPacketStreamFramerSetMaxPacketSize(&f.f, 100);
    Collector c;
    EXPECT_TRUE(Feed(f.get(), Header(true, 60) + std::string(60, 'a'), &c));
    // The first fragment's 60 bytes and the announced 41 make 101, one above the limit of 100. The
    // header is enough to fail; its payload is not sent.
    EXPECT_FALSE(Feed(f.get(), Header(false, 41), &c));
    // The accepted first fragment was only buffered, so the failure leaves nothing delivered.
    EXPECT_TRUE(c.pieces.empty());
    // Partial delivery buffers no whole packet: no cap there.
    PacketFramer partial(false);
    QelPacketStreamFramerSetMaxPacketSize(&partial.f, 100);
    // Ten times the limit, yet accepted, because the pieces go straight to the callback. The
    // collector was still empty, so what it holds below comes from this feed.
    EXPECT_TRUE(Feed(partial.get(), Header(false, 1000) + std::string(1000, 'p'), &c));
    EXPECT_EQ(1000u, c.pieces.back().bytes.size());
}

} // namespace
