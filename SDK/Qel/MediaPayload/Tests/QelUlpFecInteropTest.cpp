// Outside truth for the FEC and retransmission payloads: GStreamer 1.22's
// rtpulpfecenc, rtpulpfecdec (inside rtpbin, with its storage), rtprtxsend
// and rtprtxreceive, run by the peer program (GstPeer/) over our packets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "QelPacketFile.h"
#include "QelFecTestSupport.h"
#include "QelRtxPacket.h"
#include "QelUlpFecReceiver.h"
#include "QelUlpFecRtp.h"

using namespace fectest;

namespace
{

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kRtxSsrc = 0x55667788;
constexpr uint8_t kMediaPt = 96, kFecPt = 100, kRtxPt = 97;

// A short video-like stream: frames of four packets (the last with the
// marker), lengths from a few bytes to 1,200, one packet with CSRCs and one
// with a header extension.
std::vector<std::unique_ptr<Media>> Stream(uint16_t firstSeq, size_t count)
{
    std::vector<std::unique_ptr<Media>> stream;
    for (size_t i = 0; i < count; ++i)
    {
        MediaShape shape;
        shape.payloadType = kMediaPt;
        shape.ssrc = kSsrc;
        shape.marker = i % 4 == 3;
        shape.timestamp = 90000 + 3000 * uint32_t(i / 4);
        if (i % 7 == 2)
            shape.csrcs = {0xC5C5C5C5, 0x01020304};
        if (i % 7 == 5)
            shape.extension = {0x61, 0x11, 0x72, 0x22, 0x33, 0x00, 0x00, 0x00};
        const size_t length = (i * 389 + 7) % 1200 + 1;
        stream.push_back(
            std::make_unique<Media>(uint16_t(firstSeq + i), Filler(length, uint8_t(i)), shape));
    }
    return stream;
}

unsigned SeqOf(const Bytes& p)
{
    return unsigned(p[2]) << 8 | p[3];
}

// Equal but for the sequence number (rtpulpfecdec renumbers what it passes).
Bytes WithoutSeq(Bytes p)
{
    p[2] = p[3] = 0;
    return p;
}

class QelUlpFecInteropTest : public FecModuleTest
{
  protected:
    void SetUp() override
    {
        FecModuleTest::SetUp();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/qel_fec_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (!HasFailure())
            std::system(("rm -rf '" + dir_ + "'").c_str());
        FecModuleTest::TearDown();
    }

    // Runs the GStreamer peer over the packets ("peer MODE... IN OUT
    // AFTER..."); its own sanitizers stay quiet about GStreamer's
    // process-lifetime allocations and threads.
    std::vector<Bytes> Peer(const std::string& mode, const std::vector<Bytes>& in,
                            const std::string& after = "")
    {
        const std::string input = dir_ + "/in.pkts", output = dir_ + "/out.pkts";
        EXPECT_TRUE(packetfile::Write(input, in));
        const std::string command = "ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0 " +
                                    std::string(QEL_GST_RTP_PEER) + " " + mode + " " + input + " " +
                                    output + " " + after;
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        return packetfile::Read(output);
    }

    std::string dir_;
};

struct Rebuilt
{
    std::vector<Bytes> packets;
    static void On(QelUlpFecReceiver*, void* user, const QelRtpHeader* header,
                   const QelDataBuffer* payload)
    {
        static_cast<Rebuilt*>(user)->packets.push_back(PacketOf(header, payload));
    }
};

// rtpulpfecenc's FEC packets rebuild each media packet, removed in turn,
// through our receiver: one FEC packet per media packet (100 %) and one per
// frame of four (25 %).
TEST_F(QelUlpFecInteropTest, GStreamerFecRebuildsThroughOurReceiver)
{
    const auto stream = Stream(1000, 12);
    std::vector<Bytes> in;
    for (const auto& m : stream)
        in.push_back(m->Packet());
    for (const char* percentage : {"100", "25"})
    {
        SCOPED_TRACE(percentage);
        const std::vector<Bytes> out =
            Peer(std::string("ulpfecenc ") + std::to_string(kFecPt) + " " + percentage, in);
        size_t media = 0, fec = 0;
        for (const Bytes& p : out)
            ((p[1] & 0x7f) == kFecPt ? fec : media)++;
        ASSERT_EQ(stream.size(), media);
        ASSERT_EQ(std::string(percentage) == "100" ? stream.size() : stream.size() / 4, fec);
        for (size_t lost = 0; lost < out.size(); ++lost)
        {
            if ((out[lost][1] & 0x7f) != kMediaPt)
                continue;
            SCOPED_TRACE(SeqOf(out[lost]));
            Rebuilt rebuilt;
            QelUlpFecReceiver receiver;
            ASSERT_TRUE(QelUlpFecReceiverConstruct(&receiver, kSsrc, 256, Rebuilt::On, &rebuilt,
                                                   Allocator()));
            for (size_t i = 0; i < out.size(); ++i)
            {
                if (i == lost)
                    continue;
                Media packet(out[i]);
                ASSERT_TRUE(packet.parsed);
                if ((out[i][1] & 0x7f) == kFecPt)
                    EXPECT_TRUE(QelUlpFecReceiverFecPacketReceived(&receiver, packet.payload()));
                else
                    EXPECT_TRUE(QelUlpFecReceiverMediaPacketReceived(&receiver, &packet.header,
                                                                     packet.payload()));
            }
            ASSERT_EQ(1u, rebuilt.packets.size());
            EXPECT_EQ(out[lost], rebuilt.packets[0]);
            QelUlpFecReceiverDestruct(&receiver);
        }
    }
}

// Our sender's FEC packets, numbered in the media's sequence space after
// each frame, with one media packet removed: rtpulpfecdec in rtpbin gives
// back the whole stream.
TEST_F(QelUlpFecInteropTest, OurFecRebuildsInGStreamer)
{
    const auto stream = Stream(2000, 12);
    QelUlpFecInOrderSender sender;
    QelUlpFecInOrderSenderConstruct(&sender, Allocator());
    QelList_QelSharedPtr_QelUlpFecPacket completed;
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&completed, Allocator());
    // Our sequence numbers leave room for the FEC packet after each frame.
    std::vector<Bytes> sent, media;
    uint16_t seq = 5000;
    for (size_t i = 0; i < stream.size(); ++i)
    {
        Media& m = *stream[i];
        m.header.sequenceNumber = seq++;
        media.push_back(m.Packet());
        sent.push_back(media.back());
        ASSERT_TRUE(QelUlpFecInOrderSenderProcessPacket(&sender, &m.header, m.payload(),
                                                        m.header.marker, nullptr, &completed));
        while (!QelList_QelSharedPtr_QelUlpFecPacketEmpty(&completed))
        {
            QelDataBuffer wire;
            QelDataBufferConstruct(&wire, 0, nullptr);
            ASSERT_TRUE(QelUlpFecPacketEncodePayload(
                QelSharedPtr_QelUlpFecPacketGet(
                    QelList_QelSharedPtr_QelUlpFecPacketFront(&completed)),
                &wire, Allocator()));
            sent.push_back(Wrap(kFecPt, seq++, kSsrc, BytesOf(&wire)));
            QelDataBufferDestruct(&wire);
            QelList_QelSharedPtr_QelUlpFecPacketPopFront(&completed);
        }
    }
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&completed);
    QelUlpFecInOrderSenderDestruct(&sender);
    ASSERT_EQ(15u, sent.size());

    // The third frame's second packet (CSRCs), the second frame's second
    // (an extension), the first frame's last.
    for (size_t lost : {size_t(11), size_t(6), size_t(3)})
    {
        SCOPED_TRACE(lost);
        std::vector<Bytes> in = sent;
        in.erase(in.begin() + long(lost));
        const std::vector<Bytes> out =
            Peer("ulpfecdec " + std::to_string(kMediaPt) + " " + std::to_string(kFecPt), in);
        ASSERT_EQ(media.size(), out.size());
        for (size_t i = 0; i < media.size(); ++i)
            EXPECT_EQ(WithoutSeq(media[i]), WithoutSeq(out[i])) << "packet " << i;
    }
}

// rtprtxsend answers requests with packets that parse as ours: the OSN and
// the original payload.
TEST_F(QelUlpFecInteropTest, GStreamerRetransmissionsParse)
{
    const auto stream = Stream(3000, 8);
    std::vector<Bytes> in;
    for (const auto& m : stream)
        in.push_back(m->Packet());
    const std::string maps = std::to_string(kMediaPt) + " " + std::to_string(kRtxPt) + " " +
                             std::to_string(kSsrc) + " " + std::to_string(kRtxSsrc);
    const std::vector<Bytes> out = Peer("rtxsend " + maps, in, "3001 3006");
    ASSERT_EQ(2u, out.size());
    const size_t requested[] = {1, 6};
    for (size_t k = 0; k < 2; ++k)
    {
        Media packet(out[k]);
        ASSERT_TRUE(packet.parsed);
        EXPECT_EQ(kRtxPt, packet.header.payloadType);
        EXPECT_EQ(kRtxSsrc, packet.header.sourceId);
        QelRtxPacket rtx;
        ASSERT_NE(nullptr, QelRtxPacketConstructFromPayload(&rtx, packet.payload()));
        Media& original = *stream[requested[k]];
        EXPECT_EQ(original.header.sequenceNumber, QelRtxPacketGetOriginalSequenceNumber(&rtx));
        EXPECT_EQ(BytesOf(original.payload()), BytesOf(QelRtxPacketGetOriginalPayload(&rtx)));
        QelRtxPacketDestruct(&rtx);
    }
}

// Our retransmission packets, on the retransmission stream, come out of
// rtprtxreceive as the original packets.
TEST_F(QelUlpFecInteropTest, OurRetransmissionsRebuildInGStreamer)
{
    const auto stream = Stream(4000, 8);
    std::vector<Bytes> in;
    const size_t lost[] = {2, 5};
    for (size_t i = 0; i < stream.size(); ++i)
        if (i != lost[0] && i != lost[1])
            in.push_back(stream[i]->Packet());
    uint16_t rtxSeq = 700;
    for (size_t i : lost)
    {
        Media& original = *stream[i];
        QelRtxPacket rtx;
        QelRtxPacketConstruct(&rtx, original.header.sequenceNumber, original.payload());
        QelDataBuffer payload;
        QelDataBufferConstruct(&payload, 0, nullptr);
        ASSERT_TRUE(QelRtxPacketEncodePayload(&rtx, &payload, Allocator()));
        // The retransmission keeps the original header but for the payload
        // type, the SSRC and the sequence number of its own stream.
        QelRtpHeader header;
        QelRtpHeaderConstructCopy(&header, &original.header);
        header.payloadType = kRtxPt;
        header.sourceId = kRtxSsrc;
        header.sequenceNumber = rtxSeq++;
        in.push_back(PacketOf(&header, &payload));
        QelRtpHeaderDestruct(&header);
        QelDataBufferDestruct(&payload);
        QelRtxPacketDestruct(&rtx);
    }
    const std::string maps = std::to_string(kMediaPt) + " " + std::to_string(kRtxPt) + " " +
                             std::to_string(kSsrc) + " " + std::to_string(kRtxSsrc);
    const std::vector<Bytes> out = Peer("rtxreceive " + maps, in);
    ASSERT_EQ(stream.size(), out.size());
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(stream[lost[k]]->Packet(), out[out.size() - 2 + k]);
}

} // namespace
