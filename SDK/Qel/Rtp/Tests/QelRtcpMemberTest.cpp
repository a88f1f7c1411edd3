// RTCP member data: the remote member against a transcription of RFC 3550
// appendix A.1, A.3 and A.8 kept in this file, the round-trip time and its
// smoothing, the local member's reports, SDES items and BYE state, and the
// arithmetic of long-lived members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelRtpTestSupport.h"
#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Rtp/QelRtcpMember.h"

namespace
{

constexpr QelTime kStart = QelTimeSecs(1000);

// RFC 3550 appendix A.1 (sequence numbers, without probation: a source is
// valid from its first packet), A.3 (the report block) and A.8 (jitter, the
// integer form), transcribed. Two choices of this system are followed: every
// packet is counted as received (a stray jump too), and the first packet
// sets the relative transit time instead of being compared with 0.
struct RfcSource
{
    static constexpr uint32_t kSeqMod = 1 << 16;
    static constexpr uint16_t kMaxDropout = 3000;
    static constexpr uint16_t kMaxMisorder = 100;

    uint16_t max_seq = 0;
    uint32_t cycles = 0, base_seq = 0, bad_seq = 0, received = 0;
    uint32_t expected_prior = 0, received_prior = 0;
    int32_t transit = 0;
    uint32_t jitter = 0;
    bool started = false;

    void InitSeq(uint16_t seq)
    {
        base_seq = seq;
        max_seq = seq;
        bad_seq = kSeqMod + 1;
        cycles = 0;
        received = 0;
        received_prior = 0;
        expected_prior = 0;
    }

    void UpdateSeq(uint16_t seq)
    {
        uint16_t udelta = seq - max_seq;
        if (udelta < kMaxDropout)
        {
            if (seq < max_seq)
                cycles += kSeqMod;
            max_seq = seq;
        }
        else if (udelta <= kSeqMod - kMaxMisorder)
        {
            if (seq == bad_seq)
                InitSeq(seq);
            else
                bad_seq = (seq + 1) & (kSeqMod - 1);
        }
        received++;
    }

    void Packet(uint16_t seq, uint32_t ts, uint32_t arrival)
    {
        const bool first = !started;
        if (first)
            InitSeq(seq);
        started = true;
        UpdateSeq(seq);
        // The differences wrap as the RTP clock does.
        int32_t t = int32_t(arrival - ts);
        int32_t d = int32_t(uint32_t(t) - uint32_t(transit));
        transit = t;
        if (first)
            return;
        if (d < 0)
            d = -d;
        jitter += d - ((jitter + 8) >> 4);
    }

    struct Block
    {
        uint8_t fraction;
        int32_t lost;
        uint32_t extended;
        uint32_t jitter;
    };

    Block Report()
    {
        const uint32_t extended_max = cycles + max_seq;
        const int32_t expected = extended_max - base_seq + 1;
        int32_t lost = expected - received;
        if (lost > 0x7fffff)
            lost = 0x7fffff;
        else if (lost < -0x800000)
            lost = -0x800000;
        const int32_t expected_interval = expected - expected_prior;
        expected_prior = expected;
        const int32_t received_interval = received - received_prior;
        received_prior = received;
        const int32_t lost_interval = expected_interval - received_interval;
        uint8_t fraction;
        if (expected_interval == 0 || lost_interval <= 0)
            fraction = 0;
        else
            fraction = (lost_interval << 8) / expected_interval;
        return {fraction, lost, extended_max, jitter >> 4};
    }
};

class QelRtcpMemberTest : public QelRtpModuleTest
{
  protected:
    void SetUp() override
    {
        QelRtpModuleTest::SetUp();
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelRtpHeaderConstruct(&header, a);
    }
    void TearDown() override
    {
        QelRtpHeaderDestruct(&header);
        QelTimeClearManualMonotonicTimeForTesting();
        QelRtpModuleTest::TearDown();
    }
    void Receive(QelRtcpRemoteMember* member, uint16_t seq, uint32_t ts)
    {
        header.sequenceNumber = seq;
        header.timestamp = ts;
        QelRtcpRemoteMemberUpdateFromRtp(member, &header, nullptr);
    }

    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelRtpHeader header;
};

// Received packets: (sequence number, timestamp step, arrival step in
// microseconds) per packet; a report block after every "|".
TEST_F(QelRtcpMemberTest, ReportBlocksFollowTheRfc)
{
    struct Packet
    {
        uint16_t seq;
        uint32_t ts;
        QelTime arrivalUs; // after the previous packet
        bool report;       // a report block after this packet
    };
    struct Case
    {
        const char* name;
        std::vector<Packet> packets;
    };
    const Case cases[] = {
        {"first packet 0", {{0, 1000, 0, true}}},
        {"in order with a gap",
         {{1, 0, 0, false}, {2, 160, 20000, false}, {3, 320, 21000, false}, {5, 640, 40000, true}}},
        {"wrap",
         {{65534, 0, 0, false},
          {65535, 160, 20000, true},
          {0, 320, 19000, false},
          {1, 480, 23000, true}}},
        {"restart after a jump",
         {{10, 0, 0, false},
          {11, 160, 20000, true},
          {5000, 320, 20000, false},
          {5001, 480, 20000, false},
          {5002, 640, 20000, true}}},
        {"a stray jump is counted and forgotten",
         {{10, 0, 0, false},
          {11, 160, 20000, false},
          {5000, 320, 20000, false},
          {12, 480, 20000, true}}},
        {"duplicates",
         {{1, 0, 0, false},
          {2, 160, 20000, false},
          {2, 160, 1000, false},
          {3, 320, 19000, false},
          {3, 320, 500, true}}},
        {"reordered within 100",
         {{1, 0, 0, false}, {3, 320, 40000, false}, {2, 160, 1000, false}, {4, 480, 19000, true}}},
        {"a late packet after a report",
         {{1, 0, 0, false}, {2, 160, 20000, true}, {1, 0, 5000, true}}},
        {"jitter over several intervals",
         {{100, 0, 0, false},
          {101, 160, 23000, false},
          {102, 320, 17000, false},
          {103, 480, 29000, true},
          {104, 640, 11000, false},
          {106, 960, 45000, true}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelRtcpRemoteMember member;
        QelRtcpRemoteMemberConstruct(&member, 0x55667788, 8000, a);
        RfcSource rfc;
        QelTime now = kStart;
        const uint32_t ts0 = 0x80000000u;
        for (const Packet& p : c.packets)
        {
            now += QelTimeUsecs(p.arrivalUs);
            QelTimeSetManualMonotonicTimeForTesting(now);
            const uint32_t arrival = uint32_t((now - kStart) * 8000 / 1000000000);
            Receive(&member, p.seq, ts0 + p.ts);
            rfc.Packet(p.seq, ts0 + p.ts, arrival);
            if (!p.report)
                continue;
            QelRtcpReportBlock block;
            QelRtcpReportBlockConstructDefault(&block);
            ASSERT_TRUE(QelRtcpRemoteMemberPopulateReportBlock(&member, &block));
            const RfcSource::Block expected = rfc.Report();
            EXPECT_EQ(0x55667788u, block.source);
            EXPECT_EQ(expected.fraction, block.lossFraction) << "seq " << p.seq;
            EXPECT_EQ(expected.lost, QelRtcpReportBlockGetPacketsLost(&block)) << "seq " << p.seq;
            EXPECT_EQ(expected.extended, block.extendedSequenceNumber) << "seq " << p.seq;
            EXPECT_EQ(expected.jitter, block.jitter) << "seq " << p.seq;
            EXPECT_EQ(0u, block.lastSrTime);
            // Nothing new since: no block.
            EXPECT_FALSE(QelRtcpRemoteMemberPopulateReportBlock(&member, &block));
        }
        QelRtcpRemoteMemberDestruct(&member);
    }
}

TEST_F(QelRtcpMemberTest, ReportBlockEdges)
{
    QelRtcpRemoteMember member;
    QelRtcpRemoteMemberConstruct(&member, 1, 8000, a);
    QelRtcpReportBlock block;
    QelRtcpReportBlockConstructDefault(&block);
    EXPECT_EQ(0, QelRtcpRemoteMemberStartFir(&member));
    EXPECT_EQ(1, QelRtcpRemoteMemberStartFir(&member));

    // Cumulative loss beyond 24 bits is clamped on the wire.
    Receive(&member, 0, 0);
    member.cycles = 200u << 16;
    ASSERT_TRUE(QelRtcpRemoteMemberPopulateReportBlock(&member, &block));
    EXPECT_EQ(0x7fffffu, block.packetsLost);
    EXPECT_EQ(255, block.lossFraction);
    Receive(&member, 1, 160);
    member.received = 30000000;
    ASSERT_TRUE(QelRtcpRemoteMemberPopulateReportBlock(&member, &block));
    EXPECT_EQ(0x800000u, block.packetsLost);
    EXPECT_EQ(0, block.lossFraction);
    EXPECT_EQ(0u, member.lossFraction);

    // Half of an interval lost: fraction 128, 0.32 loss 0x80000000.
    QelRtcpRemoteMemberDestruct(&member);
    QelRtcpRemoteMemberConstruct(&member, 1, 8000, a);
    Receive(&member, 10, 0);
    Receive(&member, 13, 480);
    ASSERT_TRUE(QelRtcpRemoteMemberPopulateReportBlock(&member, &block));
    EXPECT_EQ(128, block.lossFraction);
    EXPECT_EQ(0x80000000u, QelRtcpRemoteMemberGetLossFraction(&member));

    // LSR and DLSR from the last SR: its middle 32 bits, and the time since
    // in 1/65536 s.
    QelRtcpSr sr;
    QelRtcpSrConstructDefault(&sr, a);
    sr.ntpTimestamp = 0x1122334455667788ull;
    QelRtcpRemoteMemberUpdateFromSr(&member, &sr);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1500));
    Receive(&member, 14, 640);
    ASSERT_TRUE(QelRtcpRemoteMemberPopulateReportBlock(&member, &block));
    EXPECT_EQ(0x33445566u, block.lastSrTime);
    EXPECT_EQ(98304u, block.delaySinceLastSr);
    QelRtcpSrDestruct(&sr);
    QelRtcpRemoteMemberDestruct(&member);
}

// The arrival clock of a member that lives long: 30 hours at 90 kHz, where a
// signed 64-bit product of nanoseconds and rate would have overflowed.
TEST_F(QelRtcpMemberTest, LongLivedMembersKeepTheirArithmetic)
{
    QelRtcpRemoteMember member;
    QelRtcpRemoteMemberConstruct(&member, 1, 90000, a);
    Receive(&member, 1, 0);
    const QelTime later = QelTimeSecs(30 * 3600);
    QelTimeAdvanceManualMonotonicTimeForTesting(later);
    // The packet's timestamp matches its arrival: no jitter.
    Receive(&member, 2, uint32_t(uint64_t(30 * 3600) * 90000));
    EXPECT_EQ(0u, member.jitter);
    QelRtcpRemoteMemberDestruct(&member);

    // A sender report extrapolated 30 hours after its association.
    QelRtcpLocalMember local;
    QelRtcpLocalMemberConstruct(&local, 7, 90000, a);
    QelTimeSetManualMonotonicTimeForTesting(kStart);
    header.timestamp = 1000;
    QelRtcpLocalMemberUpdateFromRtp(&local, &header, nullptr, 100, QelTimeSecs(1700000000));
    QelTimeAdvanceManualMonotonicTimeForTesting(later);
    QelRtcpSr sr;
    QelRtcpSrConstructDefault(&sr, a);
    ASSERT_TRUE(QelRtcpLocalMemberPopulateSr(&local, &sr));
    EXPECT_EQ(uint32_t(1000 + uint64_t(30 * 3600) * 90000), sr.rtpTimestamp);
    EXPECT_EQ(QelTimeGetNtp(QelTimeSecs(1700000000) + later), sr.ntpTimestamp);

    // A round trip measured an hour after the association: the NTP interval
    // of an hour overflows a 64-bit product with 2^23. The peer's SR left
    // 130 ms ago and was held 100 ms.
    QelTimeSetManualMonotonicTimeForTesting(kStart);
    QelRtcpLocalMemberAssociateTimestamp(&local, 0, QelTimeGetNtp(QelTimeSecs(1700000000)));
    QelTimeSetManualMonotonicTimeForTesting(kStart + QelTimeSecs(3600) + QelTimeMsecs(130));
    const uint64_t srNtp = local.recentNtp + QelRtcpNtpIntervalFromTime(QelTimeSecs(3600));
    const uint32_t lsr = uint32_t(srNtp >> 16);
    const uint32_t dlsr = 65536 / 10; // 100 ms
    const QelTime rtt = QelRtcpLocalMemberCalculateRoundTripTime(&local, lsr, dlsr);
    EXPECT_NEAR(double(QelTimeMsecs(30)), double(rtt), 50000.0);
    QelRtcpSrDestruct(&sr);
    QelRtcpLocalMemberDestruct(&local);
}

TEST_F(QelRtcpMemberTest, RoundTripTime)
{
    QelRtcpLocalMember local;
    QelRtcpLocalMemberConstruct(&local, 7, 8000, a);
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtcpLocalMemberCalculateRoundTripTime(&local, 1, 1));
    // Associated at NTP seconds 0x00010002; the SR the peer reports about
    // was sent at 0x0000FFFF.8000, just across the 16-bit boundary: its
    // 2^48 neighbour below the association is the one meant.
    QelRtcpLocalMemberAssociateTimestamp(&local, 0, 0x0001000200000000ull);
    const uint64_t sent = 0x0000FFFF80000000ull;
    const uint32_t lsr = uint32_t(sent >> 16);
    // now - sent = 4.5 s; the peer held it 4.46 s: 40 ms.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(2000));
    const uint32_t dlsr = uint32_t(4.46 * 65536);
    const QelTime rtt = QelRtcpLocalMemberCalculateRoundTripTime(&local, lsr, dlsr);
    EXPECT_NEAR(double(QelTimeMsecs(40)), double(rtt), 20000.0);
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtcpLocalMemberCalculateRoundTripTime(&local, 0, dlsr));
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtcpLocalMemberCalculateRoundTripTime(&local, lsr, 0));
    // Twenty years after the association a round trip no longer fits the
    // estimate's range: unknown.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(20ll * 365 * 86400));
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtcpLocalMemberCalculateRoundTripTime(&local, lsr, dlsr));
    QelRtcpLocalMemberDestruct(&local);

    // Smoothing: 40 ms, then 80 ms, gives 45 ms; a negative estimate reads 0.
    QelRtcpRemoteMember member;
    QelRtcpRemoteMemberConstruct(&member, 1, 8000, a);
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtcpRemoteMemberGetRoundTripTime(&member));
    QelRtcpRemoteMemberUpdateRoundTripTime(&member, QEL_TIME_INFINITE);
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtcpRemoteMemberGetRoundTripTime(&member));
    QelRtcpRemoteMemberUpdateRoundTripTime(&member, QelTimeMsecs(40));
    EXPECT_EQ(QelTimeMsecs(320), member.rttEstimate);
    EXPECT_EQ(QelTimeMsecs(40), QelRtcpRemoteMemberGetRoundTripTime(&member));
    QelRtcpRemoteMemberUpdateRoundTripTime(&member, QelTimeMsecs(80));
    EXPECT_EQ(QelTimeMsecs(45), QelRtcpRemoteMemberGetRoundTripTime(&member));
    QelRtcpRemoteMemberUpdateRoundTripTime(&member, -QelTimeSecs(10));
    EXPECT_EQ(0, QelRtcpRemoteMemberGetRoundTripTime(&member));
    QelRtcpRemoteMemberDestruct(&member);
}

TEST_F(QelRtcpMemberTest, LocalMemberReports)
{
    QelRtcpLocalMember m;
    QelRtcpLocalMemberConstruct(&m, 0x11223344, 8000, a);
    QelRtcpSr sr;
    QelRtcpSrConstructDefault(&sr, a);
    QelRtcpRr rr;
    QelRtcpRrConstructDefault(&rr, a);
    // Nothing sent: no SR, an RR.
    EXPECT_FALSE(QelRtcpLocalMemberPopulateSr(&m, &sr));
    EXPECT_TRUE(QelRtcpLocalMemberPopulateRr(&m, &rr));
    EXPECT_EQ(0x11223344u, rr.source);

    // Sent without an association: NTP 0, the latest packet's timestamp.
    header.timestamp = 5000;
    QelRtcpLocalMemberUpdateFromRtp(&m, &header, nullptr, 160, QEL_TIME_INFINITE);
    header.timestamp = 5160;
    QelRtcpLocalMemberUpdateFromRtp(&m, &header, nullptr, 160, QEL_TIME_INFINITE);
    ASSERT_TRUE(QelRtcpLocalMemberPopulateSr(&m, &sr));
    EXPECT_EQ(0u, sr.ntpTimestamp);
    EXPECT_EQ(5160u, sr.rtpTimestamp);
    EXPECT_EQ(2u, sr.senderPacketCount);
    EXPECT_EQ(320u, sr.senderOctetCount);
    // A sender only for the report after RTP it sent.
    EXPECT_FALSE(QelRtcpLocalMemberPopulateSr(&m, &sr));

    // Associated: extrapolated at the clock rate; the extension goes once.
    header.timestamp = 8000;
    QelRtcpLocalMemberUpdateFromRtp(&m, &header, nullptr, 160, QelTimeSecs(1700000000));
    EXPECT_FALSE(QelRtcpLocalMemberSetProfileSpecificExtCStrLen(&m, "abc", 3, false));
    ASSERT_TRUE(QelRtcpLocalMemberSetProfileSpecificExtCStrLen(&m, "abcd", 4, false));
    ASSERT_TRUE(QelRtcpLocalMemberSetProfileSpecificExtCStrLen(&m, "efgh", 4, true));
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(250));
    ASSERT_TRUE(QelRtcpLocalMemberPopulateSr(&m, &sr));
    EXPECT_EQ(8000u + 2000u, sr.rtpTimestamp);
    EXPECT_EQ(QelTimeGetNtp(QelTimeSecs(1700000000) + QelTimeMsecs(250)), sr.ntpTimestamp);
    EXPECT_EQ("6162636465666768", ToHex(&sr.profileSpecificExt));
    EXPECT_FALSE(QelRtcpLocalMemberHasProfileSpecificExt(&m));
    EXPECT_TRUE(QelRtcpLocalMemberPopulateRr(&m, &rr));
    EXPECT_EQ(0u, rr.profileSpecificExt.length);

    // Sending at rate 0 is only logged.
    {
        LogCapture errors("QelRtp", {QEL_LOG_LEVEL_ERROR});
        EXPECT_FALSE(QelRtcpLocalMemberSetSampleRate(&m, 0));
        m.sampleRate = 0;
        QelRtcpLocalMemberUpdateFromRtp(&m, &header, nullptr, 160, QEL_TIME_INFINITE);
        EXPECT_EQ(std::vector<std::string>{"Sending RTP for a packet with sample rate 0"},
                  errors.Messages());
    }
    QelRtcpRrDestruct(&rr);
    QelRtcpSrDestruct(&sr);
    QelRtcpLocalMemberDestruct(&m);
}

TEST_F(QelRtcpMemberTest, SdesItemsAndBye)
{
    QelRtcpLocalMember m;
    QelRtcpLocalMemberConstruct(&m, 9, 8000, a);
    bool changed = true;
    EXPECT_TRUE(QelRtcpLocalMemberSetSdesItem(&m, QEL_RTCP_SDES_CNAME, nullptr, &changed));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(QelRtcpLocalMemberHasSdes(&m));
    struct
    {
        int type;
        const char* text;
        bool ok, changed;
    } steps[] = {
        {QEL_RTCP_SDES_CNAME, "a@b", true, true},  {QEL_RTCP_SDES_NAME, "Ann", true, true},
        {QEL_RTCP_SDES_CNAME, "a@b", true, false}, {QEL_RTCP_SDES_CNAME, "c@d", true, true},
        {QEL_RTCP_SDES_NAME, "", true, true},      {QEL_RTCP_SDES_NAME, "", true, false},
        {QEL_RTCP_SDES_TOOL, "t", true, true},
    };
    for (const auto& step : steps)
    {
        EXPECT_EQ(step.ok, QelRtcpLocalMemberSetSdesItem(&m, step.type, step.text, &changed));
        EXPECT_EQ(step.changed, changed) << step.type << " " << step.text;
    }
    const std::string longText(256, 'x');
    EXPECT_FALSE(QelRtcpLocalMemberSetSdesItem(&m, QEL_RTCP_SDES_NOTE, longText.c_str(), &changed));
    EXPECT_FALSE(QelRtcpLocalMemberSetSdesItem(&m, QEL_RTCP_SDES_CNAME, longText.c_str(), nullptr));
    EXPECT_STREQ("c@d", QelRtcpLocalMemberGetSdesItem(&m, QEL_RTCP_SDES_CNAME));
    EXPECT_EQ(nullptr, QelRtcpLocalMemberGetSdesItem(&m, QEL_RTCP_SDES_NAME));

    QelRtcpSdesChunk chunk;
    QelRtcpSdesChunkConstructDefault(&chunk, a);
    ASSERT_TRUE(QelRtcpLocalMemberPopulateSdesChunk(&m, &chunk));
    EXPECT_EQ(2u, QelVector_QelRtcpSdesItemSize(&chunk.items)); // CNAME, then TOOL
    ASSERT_TRUE(QelRtcpLocalMemberPopulateMinimalSdesChunk(&m, &chunk));
    ASSERT_EQ(1u, QelVector_QelRtcpSdesItemSize(&chunk.items));
    EXPECT_EQ(QEL_RTCP_SDES_CNAME, chunk.items.begin->type);
    EXPECT_EQ(9u, chunk.source);
    QelRtcpSdesChunkDestruct(&chunk);

    const QelString* reason = nullptr;
    EXPECT_FALSE(QelRtcpLocalMemberGetByeState(&m, &reason));
    ASSERT_TRUE(QelRtcpLocalMemberSetByeState(&m, "bye now"));
    EXPECT_TRUE(QelRtcpLocalMemberGetByeState(&m, &reason));
    EXPECT_STREQ("bye now", QelStringGetCStr(reason));

    // Copies are deep; the tracker follows the remote member's state.
    QelRtcpLocalMember copy;
    ASSERT_TRUE(QelRtcpLocalMemberConstructCopy(&copy, &m));
    QelRtcpLocalMemberSetSdesItem(&m, QEL_RTCP_SDES_CNAME, "x@y", nullptr);
    EXPECT_STREQ("c@d", QelRtcpLocalMemberGetSdesItem(&copy, QEL_RTCP_SDES_CNAME));
    QelRtcpLocalMemberDestruct(&copy);
    QelRtcpLocalMemberDestruct(&m);

    QelRtcpRemoteMember remote, other;
    QelRtcpRemoteMemberConstruct(&remote, 1, 8000, a);
    QelRtcpRemoteMemberConstruct(&other, 2, 8000, a);
    ASSERT_TRUE(QelRtcpRemoteMemberNackPackets(&remote, 64));
    EXPECT_TRUE(QelRtcpRemoteMemberSendNack(&remote, 5));
    ASSERT_TRUE(QelRtcpRemoteMemberAssign(&other, &remote));
    EXPECT_TRUE(QelRtcpRemoteMemberIsSendingNack(&other, 5));
    ASSERT_TRUE(QelRtcpRemoteMemberNackPackets(&remote, 0));
    ASSERT_TRUE(QelRtcpRemoteMemberAssign(&other, &remote));
    EXPECT_FALSE(other.nackEnabled);
    EXPECT_FALSE(QelRtcpRemoteMemberSendNack(&other, 6));
    bool cnameChanged = true;
    QelString old;
    QelStringConstructDefault(&old, a);
    EXPECT_TRUE(QelRtcpRemoteMemberSetCname(&other, "p@q", &cnameChanged, &old));
    EXPECT_FALSE(cnameChanged);
    EXPECT_TRUE(QelRtcpRemoteMemberSetCname(&other, "r@s", &cnameChanged, &old));
    EXPECT_TRUE(cnameChanged);
    EXPECT_STREQ("p@q", QelStringGetCStr(&old));
    QelStringDestruct(&old);
    QelRtcpRemoteMemberDestruct(&other);
    QelRtcpRemoteMemberDestruct(&remote);
}

} // namespace
