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
#include <string>
#include <thread>

#include "QelClientReceiveTestSupport.h"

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
    session.newSource = [](QelClientMediaSession*, QelRtpSourceId id, uint32_t type, uint32_t pt,
                           void*)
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
        "timeout 10 gst-launch-1.0 -q rtpbin name=rb audiotestsrc num-buffers=120 "
        "samplesperbuffer=160 is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
        "rtppcmupay ssrc=" +
        std::to_string(kGstSsrc) +
        " ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" +
        std::to_string(rtpPort) + " rb.send_rtcp_src_0 ! udpsink clients=127.0.0.1:" +
        std::to_string(rtcpPort) + ",127.0.0.1:" + std::to_string(copyPort) +
        " sync=false async=false >/dev/null 2>&1";
    std::atomic<bool> done{false};
    std::thread gst(
        [&]
        {
            EXPECT_EQ(0, std::system(command.c_str()));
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
    const int64_t wall =
        int64_t(last.ntp >> 32) * 1000000000 + int64_t(((last.ntp & 0xFFFFFFFFu) * 1000000000) >> 32) -
        2208988800LL * 1000000000;
    // The report's own timestamp, and one second of 8 kHz ticks later.
    EXPECT_NEAR(double(wall), double(QelClientReceiverGetNtpTimestamp(r, last.rtp)), double(kMs));
    EXPECT_NEAR(double(wall + 1000 * kMs),
                double(QelClientReceiverGetNtpTimestamp(r, last.rtp + 8000)), double(kMs));
    QelClientReceiverRemoveReference(r);
}

} // namespace
