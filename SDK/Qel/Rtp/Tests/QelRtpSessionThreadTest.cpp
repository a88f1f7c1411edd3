// The RTP session under concurrent callers: two engine threads delivering
// at once, an owner thread sending, another clearing and reading the
// latency statistics, and a timer thread sending reports. Run under
// ThreadSanitizer too (scripts/test.sh --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "QelRtpSessionTestSupport.h"

using namespace qelrtptest;

namespace
{

// Atomic because both delivering threads add to them at once.
std::atomic<int> g_mismatches{0};
std::atomic<int> g_delivered{0};

// Each payload repeats its packet's SSRC and sequence number: a header
// shared between overlapping deliveries would show another packet's.
void CheckOwnHeader(QelRtpSession*, const QelRtpHeader* header, const QelDataBuffer* payload, bool,
                    const QelTransportPacketInfo*)
{
    // Copied before the yield and compared with the header again after it, so a header overwritten
    // before or during the pause counts as a mismatch.
    uint32_t ssrc = header->sourceId;
    uint16_t seq = header->sequenceNumber;
    std::this_thread::yield(); // widen the window for the other delivery
    uint8_t expected[6];
    // Host byte order is fine here, since the sending side fills the payload with the same memcpy
    // calls.
    std::memcpy(expected, &ssrc, 4);
    std::memcpy(expected + 4, &seq, 2);
    if (QelDataBufferGetLength(payload) != 6 ||
        std::memcmp(QelDataBufferGetDataConst(payload), expected, 6) != 0 ||
        header->sourceId != ssrc || header->sequenceNumber != seq)
        g_mismatches++;
    g_delivered++;
}

} // namespace

TEST(RtpSessionThreadTest, OverlappingDeliveriesSendsAndStatisticsStayConsistent)
{
    World world;
    Negotiated negotiated(false);
    AddressList local(world.udp.get(), {"192.0.2.1:5004"});
    AddressList remote(world.udp.get(), {"192.0.2.2:6000"});
    QelRtpSession session;
    ASSERT_NE(nullptr,
              QelRtpSessionConstructFull(
                  &session, QEL_RTCP_SESSION_AVPF, 1, CheckOwnHeader, nullptr, nullptr, nullptr,
                  nullptr, &world.timers, QelTimeMsecs(100), 8000, nullptr, 25000, &local.vector,
                  nullptr, nullptr, &negotiated.connection, nullptr, nullptr, world.allocator));
    ASSERT_TRUE(QelRtpSessionSetDestinations(&session, &remote.vector, nullptr,
                                             &negotiated.connection, nullptr));
    // The counters are globals and would carry over if the test is repeated in one process.
    g_mismatches = 0;
    g_delivered = 0;
    // Must fit in 16 bits: the loops count in uint16_t and would never reach a larger limit.
    constexpr int kPackets = 2000;
    std::atomic<bool> done{false};

    auto deliver = [&](uint32_t ssrc)
    {
        // Each delivering thread has its own source address and packet info, so the session is
        // what the two share.
        QelTransportAddress source;
        QelSocketAddress from = qelmem::ParseAddress("192.0.2.2:6000");
        QelTransportAddressConstructFromSocketAddress(&source, world.udp.get(), &from);
        QelTransportPacketInfo info{0, 0, kStart, 0};
        for (uint16_t seq = 0; seq < kPackets; ++seq)
        {
            std::vector<uint8_t> payload(6);
            std::memcpy(payload.data(), &ssrc, 4);
            std::memcpy(payload.data() + 4, &seq, 2);
            std::vector<uint8_t> packet = RtpBytes(seq, seq, ssrc, payload);
            // Calls the session's packet entry directly instead of going through the in-memory
            // network, so both threads can be inside it at the same time.
            QelRtpSessionProcessPacket(&session.receiver.base, session.rtpSocket, packet.data(),
                                       packet.size(), world.udp.get(), &source, &info);
        }
        QelTransportAddressDestruct(&source);
    };
    // Different SSRCs make the two streams' payloads differ even where their sequence numbers are
    // equal.
    std::thread engine1(deliver, 0x1111);
    std::thread engine2(deliver, 0x2222);
    std::thread owner(
        [&]
        {
            QelRtpHeader header;
            QelRtpHeaderConstruct(&header, world.allocator);
            for (uint16_t seq = 0; seq < kPackets; ++seq)
            {
                FillHeader(&header, seq, seq, 0x3333);
                // FillHeader left this infinite; a time before kStart is one the manual clock has
                // already passed.
                QelRtpHeaderSetCreationTime(&header, kStart - 1000);
                QelRtpSessionSendRtp(&session, &header, "abc", 3, QEL_TIME_INFINITE);
            }
            QelRtpHeaderDestruct(&header);
        });
    std::thread statistics(
        [&]
        {
            // Runs until the packet threads are finished, so clearing and reading overlap their
            // work throughout.
            while (!done.load())
            {
                QelRtpSessionClearLatencyStats(&session);
                QelRtpSessionGetAvgLatency(&session);
                QelRtpSessionGetMaxLatency(&session);
            }
        });
    std::thread timer(
        [&]
        {
            while (!done.load())
            {
                // No other thread moves the clock. At 1 ms a round, the 100 ms report interval
                // given above takes a hundred rounds.
                QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1));
                QelTimerManagerExecute(&world.timers, 0);
                world.network.Deliver();
            }
        });
    // The threads with a fixed amount of work are joined first; setting done earlier would cut the
    // overlap short. The session is destructed only after all five have ended.
    engine1.join();
    engine2.join();
    owner.join();
    done = true;
    statistics.join();
    timer.join();
    EXPECT_EQ(0, g_mismatches.load());
    // 2 * 2000 = 4000, so a lost or doubled delivery fails here even if no header was mixed up.
    EXPECT_EQ(2 * kPackets, g_delivered.load());
    // Only a lower bound can be checked, because a clear may have been the last thing to touch the
    // statistics.
    EXPECT_GE(QelRtpSessionGetMaxLatency(&session), 0);
    QelRtpSessionDestruct(&session);
}
