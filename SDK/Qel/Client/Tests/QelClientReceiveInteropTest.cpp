// An outside sender: GStreamer's rtpbin sends a live PCMU stream with RTCP
// to the session's audio connection on 127.0.0.1. Its SSRC arrives through
// the new-source callback, its packets are decoded and delivered, and the
// wall-clock mapping built from its sender reports agrees with the NTP
// timestamps it wrote, read from a copy of its RTCP that the test parses
// itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "QelClientReceiveTestSupport.h"
#include "QelClientGstPeerTestSupport.h"

namespace
{

constexpr uint32_t kGstSsrc = 0xABCDEF;
constexpr int64_t kMs = 1000000;

uint16_t Port(QelMediaConnection* mc, bool rtcp)
{
    QelTransportAddress address;
    const bool ok = rtcp ? QelMediaConnectionGetActiveRtcpReceiveAddress(mc, &address)
                         : QelMediaConnectionGetActiveRtpReceiveAddress(mc, &address);
    if (!ok)
        return 0;
    const uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(&address));
    QelTransportAddressDestruct(&address);
    return port;
}

// A UDP socket on 127.0.0.1 at a port the kernel picks.
int BoundSocket(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

struct SenderReport
{
    uint64_t ntp;
    uint32_t rtp;
};

// The sender reports of the compound packets read from fd until the sender
// is done and nothing more is waiting (RFC 3550 section 6.4.1 layout,
// parsed here).
std::vector<SenderReport> ReadSenderReports(int fd, const std::atomic<bool>& done)
{
    std::vector<SenderReport> reports;
    pollfd p{fd, POLLIN, 0};
    for (;;)
    {
        if (poll(&p, 1, 100) <= 0)
        {
            if (done)
                break;
            continue;
        }
        uint8_t b[1500];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        for (ssize_t at = 0; at + 4 <= n;)
        {
            const size_t length = (size_t(b[at + 2]) << 8 | b[at + 3]) * 4 + 4;
            if (b[at + 1] == 200 && at + 20 <= n)
            {
                uint64_t ntp = 0;
                for (int i = 0; i < 8; ++i)
                    ntp = ntp << 8 | b[at + 8 + i];
                const uint32_t rtp = uint32_t(b[at + 16]) << 24 | uint32_t(b[at + 17]) << 16 |
                                     uint32_t(b[at + 18]) << 8 | b[at + 19];
                reports.push_back({ntp, rtp});
            }
            at += length;
        }
    }
    return reports;
}

class ClientReceiveInteropTest : public rxtest::ReceiveTest
{
};

ClientReceiveInteropTest* g_self = nullptr;
std::atomic<uint32_t> g_newSsrc{0};

TEST_F(ClientReceiveInteropTest, GStreamerPcmuSenderWithRtcp)
{
    if (!inside)
        return;
    g_self = this;
    session.newSource =
        [](QelClientMediaSession*, QelRtpSourceId id, uint32_t type, uint32_t pt, void*)
    {
        if (pt != 0 || g_newSsrc != 0)
            return false;
        g_newSsrc = id;
        return g_self->Register(static_cast<QelSourceType>(type), id) != nullptr;
    };
    Publish();
    uint16_t copyPort = 0;
    const int copy = BoundSocket(&copyPort);
    const uint16_t rtpPort = Port(audio, false), rtcpPort = Port(audio, true);
    ASSERT_NE(0, rtpPort);
    // 2.4 s of a live 8 kHz tone in 20 ms packets; rtpbin sends its first
    // sender report about two seconds in and a goodbye at the end.
    const std::string command =
        "timeout 6 gst-launch-1.0 -q rtpbin name=rb audiotestsrc num-buffers=120 "
        "samplesperbuffer=160 is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
        "rtppcmupay ssrc=" +
        std::to_string(kGstSsrc) +
        " ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" +
        std::to_string(rtpPort) +
        " rb.send_rtcp_src_0 ! udpsink clients=127.0.0.1:" + std::to_string(rtcpPort) +
        ",127.0.0.1:" + std::to_string(copyPort) + " sync=false async=false >/dev/null 2>&1";
    std::atomic<bool> done{false};
    std::thread gst(
        [&]
        {
            // gst-launch at times hangs after its end of stream; the
            // timeout ends it then, after everything was sent.
            std::system(command.c_str());
            done = true;
        });
    const std::vector<SenderReport> reports = ReadSenderReports(copy, done);
    gst.join();
    close(copy);

    EXPECT_EQ(kGstSsrc, g_newSsrc);
    QelClientReceiver* r = QelClientMediaSessionGetRecvStream(&session, kGstSsrc);
    ASSERT_NE(nullptr, r);
    const QelClientReceiveStats stats = Stats(r);
    EXPECT_GE(stats.packetsReceived, 110u);
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        EXPECT_EQ(stats.packetsReceived, world.decoded.size());
        EXPECT_EQ(stats.packetsReceived, world.energies.size()); // one frame delivered each
        for (const rxtest::Decoded& d : world.decoded)
            EXPECT_EQ(160u, d.bytes.size());
    }
    ASSERT_FALSE(reports.empty());
    const SenderReport& last = reports.back();
    const int64_t wall = int64_t(last.ntp >> 32) * 1000000000 +
                         int64_t(((last.ntp & 0xFFFFFFFFu) * 1000000000) >> 32) -
                         2208988800LL * 1000000000;
    // The report's own timestamp, and one second of 8 kHz ticks later.
    EXPECT_NEAR(double(wall), double(QelClientReceiverGetNtpTimestamp(r, last.rtp)), double(kMs));
    EXPECT_NEAR(double(wall + 1000 * kMs),
                double(QelClientReceiverGetNtpTimestamp(r, last.rtp + 8000)), double(kMs));
    QelClientReceiverRemoveReference(r);
}

rxtest::Packet Parsed(const gstpeer::Packet& p)
{
    rxtest::Packet packet(uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 |
                              p[11],
                          p[1] & 0x7F, uint16_t(p[2] << 8 | p[3]),
                          uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7],
                          std::vector<uint8_t>(p.begin() + 12, p.end()));
    QelRtpHeaderSetMarker(&packet.header, (p[1] & 0x80) != 0);
    return packet;
}

// Two packets go missing; the receiver asks for them, rtprtxsend answers
// the requests on the retransmission stream, and the receiver unwraps its
// packets to the original numbers and bytes, withdrawing the requests.
TEST_F(ClientReceiveInteropTest, GStreamerRetransmissionsAnswerOurRequests)
{
    if (!inside)
        return;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc, kVideoRtxSsrc);
    ASSERT_NE(nullptr, r);
    std::vector<gstpeer::Packet> media;
    for (uint16_t i = 0; i < 8; ++i)
        media.push_back(gstpeer::RtpPacket(kVideoSsrc, 96, uint16_t(3000 + i),
                                           9000 + 3000 * (i / 4), i % 4 == 3,
                                           std::vector<uint8_t>(40 + i * 13, uint8_t(i))));
    for (const gstpeer::Packet& p : media)
    {
        const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        if (seq != 3001 && seq != 3006)
            Deliver(video, Parsed(p));
    }
    for (uint16_t seq : {3001, 3006})
    {
        ASSERT_TRUE(QelClientReceiverSendNack(r, seq));
        EXPECT_TRUE(QelClientReceiverIsSendingNack(r, seq));
    }
    const std::vector<gstpeer::Packet> rtx = gstpeer::Run(
        "rtxsend 96 97 " + std::to_string(kVideoSsrc) + " " + std::to_string(kVideoRtxSsrc), media,
        "3001 3006");
    ASSERT_EQ(2u, rtx.size());
    for (const gstpeer::Packet& p : rtx)
        Deliver(video, Parsed(p));
    std::map<uint16_t, rxtest::Decoded> decoded;
    for (const rxtest::Decoded& d : Decodes())
        decoded.emplace(d.seq, d);
    ASSERT_EQ(media.size(), decoded.size());
    for (const gstpeer::Packet& p : media)
    {
        const rxtest::Decoded& d = decoded.at(uint16_t(p[2] << 8 | p[3]));
        EXPECT_EQ(kVideoSsrc, d.ssrc);
        EXPECT_EQ(96, d.pt);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), d.bytes);
    }
    EXPECT_FALSE(QelClientReceiverIsSendingNack(r, 3001));
    EXPECT_FALSE(QelClientReceiverIsSendingNack(r, 3006));
}

// rtpulpfecenc protects a media stream; the media packets go to the
// source's primary id with some removed, the FEC packets to its secondary
// id (where this system carries them). Every removed packet is rebuilt and
// decoded byte for byte as it was before the loss.
TEST_F(ClientReceiveInteropTest, GStreamerFecRebuildsRemovedPackets)
{
    if (!inside)
        return;
    constexpr uint8_t kFecPt = 120;
    QelClientReceiver* r = Register(QEL_SOURCETYPE_VIDEO, kVideoSsrc, kVideoRtxSsrc);
    ASSERT_NE(nullptr, r);
    std::vector<gstpeer::Packet> media;
    for (uint16_t i = 0; i < 24; ++i)
    {
        std::vector<uint8_t> payload;
        for (size_t k = 0; k < (i * 389u + 7) % 900 + 1; ++k)
            payload.push_back(uint8_t(k * 7 + i));
        const gstpeer::Packet p = gstpeer::RtpPacket(kVideoSsrc, 96, uint16_t(5000 + i),
                                                     90000 + 3000 * (i / 4), i % 4 == 3, payload);
        media.push_back(p);
    }
    const std::vector<gstpeer::Packet> stream =
        gstpeer::Run("ulpfecenc " + std::to_string(kFecPt) + " 100", media);
    ASSERT_GT(stream.size(), media.size());

    // The encoder renumbers the stream it interleaves its packets with: its
    // media packets are the loss-free reference.
    std::vector<gstpeer::Packet> reference;
    for (const gstpeer::Packet& p : stream)
        if ((p[1] & 0x7F) != kFecPt)
            reference.push_back(p);
    ASSERT_EQ(media.size(), reference.size());
    std::set<uint16_t> removed;
    for (size_t i : {2, 9, 13, 22})
        removed.insert(uint16_t(reference[i][2] << 8 | reference[i][3]));
    for (const gstpeer::Packet& p : stream)
    {
        const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        const bool fec = (p[1] & 0x7F) == kFecPt;
        if (!fec && removed.count(seq) != 0)
            continue;
        rxtest::Packet packet(fec ? kVideoRtxSsrc : kVideoSsrc, p[1] & 0x7F, seq,
                              uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 |
                                  p[7],
                              std::vector<uint8_t>(p.begin() + 12, p.end()));
        QelRtpHeaderSetMarker(&packet.header, (p[1] & 0x80) != 0);
        rxtest::Payload payload(packet);
        QelClientReceiverReceivePacket(r, &packet.header, &payload.payload);
    }
    std::map<uint16_t, rxtest::Decoded> decoded;
    for (const rxtest::Decoded& d : Decodes())
        decoded.emplace(d.seq, d);
    std::string seen;
    for (const auto& [seq, d] : decoded)
        seen += std::to_string(seq) + " ";
    ASSERT_EQ(media.size(), decoded.size()) << seen;
    for (const gstpeer::Packet& p : reference)
    {
        const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        SCOPED_TRACE(seq);
        ASSERT_EQ(1u, decoded.count(seq)) << seen;
        const rxtest::Decoded& d = decoded.at(seq);
        EXPECT_EQ(kVideoSsrc, d.ssrc);
        EXPECT_EQ(96, d.pt);
        EXPECT_EQ((p[1] & 0x80) != 0, d.marker);
        EXPECT_EQ(uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7], d.ts);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), d.bytes);
    }
    EXPECT_EQ(removed.size(), Stats(r).packetsRecoveredWithFec);
}

} // namespace
