// The SVC packet tracker as its owner sees it: scenarios with a recording
// owner, and a seeded property run over a lossy, reordering channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "PayloadTestFixture.h"
#include "QelH264SvcPacketTracker.h"
#include "TrackerTestSupport.h"

using namespace payloadtest;

namespace
{
constexpr int32_t kUnmentioned = QEL_H264_SVC_PACKET_TRACKER_UNMENTIONED;
constexpr int32_t kMissing = QEL_H264_SVC_PACKET_TRACKER_MISSING;
constexpr int32_t kTentative = QEL_H264_SVC_PACKET_TRACKER_TENTATIVE_MISSING;
constexpr int32_t kReceived = QEL_H264_SVC_PACKET_TRACKER_RECEIVED;
constexpr int32_t kNotNeeded = QEL_H264_SVC_PACKET_TRACKER_NOT_NEEDED;
constexpr int32_t kPurged = QEL_H264_SVC_PACKET_TRACKER_PURGED;

class QelH264SvcPacketTrackerTest : public PayloadModuleTest
{
  protected:
    // One spatial layer at three temporal levels: every level-0 access unit
    // starts and ends with DQ id 0.
    Ssei ssei{1, 3};
};

// An IDR access unit of one packet.
Pkt Idr(uint16_t seq, uint16_t idr = 1)
{
    return {.seq = seq, .i = true, .s = true, .e = true, .tl0 = 0, .idr = idr};
}
} // namespace

TEST_F(QelH264SvcPacketTrackerTest, ConstructRefusesEmptyAndOversizedWindows)
{
    for (uint32_t window : {0u, 32768u, 70000u})
    {
        Recorder r(window);
        EXPECT_FALSE(r.constructed) << window;
    }
    for (uint32_t window : {1u, 32767u})
    {
        Recorder r(window);
        EXPECT_TRUE(r.constructed) << window;
    }

    // A window of one entry: every newer packet starts again.
    Recorder one(1);
    bool ignore = false;
    EXPECT_TRUE(one.Receive(Idr(7), &ssei.sei));
    EXPECT_TRUE(one.Receive({.seq = 8, .tid = 1}));
    EXPECT_TRUE(one.Receive({.seq = 7}, nullptr, nullptr, &ignore));
    EXPECT_TRUE(ignore);
    EXPECT_EQ("", one.Take());
}

TEST_F(QelH264SvcPacketTrackerTest, WindowEdgesDuplicatesAndTheStateQuery)
{
    Recorder r(1024);
    for (uint16_t seq : {0, 5, 65535})
        EXPECT_EQ(kUnmentioned, r.State(seq));
    bool ignore = false;
    ASSERT_TRUE(r.Receive(Idr(100), &ssei.sei, nullptr, &ignore));
    EXPECT_FALSE(ignore);
    EXPECT_EQ(kReceived, r.State(100));
    EXPECT_EQ(kUnmentioned, r.State(101));
    EXPECT_EQ(kUnmentioned, r.State(99)); // nothing before an intra start is wanted
    EXPECT_EQ(kPurged, r.State(100 - 1024));

    const std::pair<uint16_t, bool> arrivals[] = {
        {100, true},                  // duplicate
        {uint16_t(100 - 1024), true}, // a whole window behind
        {uint16_t(100 - 5000), true},
        {uint16_t(100 - 1023), false}, // the oldest slot still counts
    };
    for (const auto& [seq, ignored] : arrivals)
    {
        EXPECT_TRUE(r.Receive({.seq = seq, .tid = 2}, nullptr, nullptr, &ignore)) << seq;
        EXPECT_EQ(ignored, ignore) << seq;
    }
    EXPECT_EQ(kReceived, r.State(100 - 1023));
    EXPECT_EQ("", r.Take());

    // Across the wrap of the sequence numbers.
    Recorder wrap(16);
    ASSERT_TRUE(wrap.Receive(Idr(65534), &ssei.sei));
    ASSERT_TRUE(wrap.Receive({.seq = 1, .tid = 0, .e = true, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("+65535 +0", wrap.Take());
    EXPECT_EQ(kMissing, wrap.State(0));
    EXPECT_EQ(kPurged, wrap.State(65535 - 15));
}

TEST_F(QelH264SvcPacketTrackerTest, StreamStartingMidwayWantsTheWindowBeforeIt)
{
    Recorder r(1024);
    r.record = false;
    ASSERT_TRUE(r.Receive({.seq = 5000, .tid = 0, .tl0 = 3, .idr = 1}));
    EXPECT_EQ(1023u, r.neededCount);
    EXPECT_EQ(kTentative, r.State(5000 - 1023));
    EXPECT_EQ(kTentative, r.State(4999));
    const std::vector<uint16_t> open = r.Outstanding();
    ASSERT_EQ(1023u, open.size());
    EXPECT_EQ(5000 - 1023, open.front());
    EXPECT_EQ(4999, open.back());

    // The newest moves on by two: the two oldest tentative ones leave the
    // window (reason 6), the one passed over is missing.
    r.record = true;
    ASSERT_TRUE(r.Receive({.seq = 5002, .tid = 0, .tl0 = 3, .idr = 1}));
    EXPECT_EQ("-3978/6 -3977/6 +5001", r.Take());

    // A jump of a whole window clears everything: the missing one with
    // reason 5, the tentative ones with 6; then the packet starts again.
    r.record = false;
    r.reasons.clear();
    ASSERT_TRUE(r.Receive({.seq = 5002 + 1024, .tid = 1, .tl0 = 9, .idr = 4}));
    EXPECT_EQ(1u, r.reasons[5]);
    EXPECT_EQ(1021u, r.reasons[6]);
    EXPECT_EQ(1023u * 2 + 1, r.neededCount);
    EXPECT_EQ(1023u, r.Outstanding().size());
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();

    // Destruction ends what is open with reason 7.
    r.reasons.clear();
    r.Destruct();
    EXPECT_EQ(1023u, r.reasons[7]);
    EXPECT_TRUE(r.Outstanding().empty());
}

// The earliest packets of a stream that began midway are the ones asked for
// at once; one arriving is no inconsistency.
TEST_F(QelH264SvcPacketTrackerTest, TentativePacketArrivingAfterTheFirstIsAccepted)
{
    Recorder r(64);
    r.record = false;
    ASSERT_TRUE(r.Receive({.seq = 300, .tid = 0, .tl0 = 3, .idr = 1}));
    r.record = true;
    EXPECT_TRUE(r.Receive({.seq = 299, .tid = 0, .tl0 = 3, .idr = 1}));
    EXPECT_EQ("-299/3", r.Take());
    EXPECT_TRUE(r.Receive({.seq = 298, .tid = 0, .tl0 = 3, .idr = 1}));
    EXPECT_EQ("-298/3", r.Take());
}

TEST_F(QelH264SvcPacketTrackerTest, HigherLayerGapsAreNotNeeded)
{
    struct Case
    {
        const char* name;
        Pkt before; // packet 10
        Pkt after;  // packet 14
        int32_t between;
    };
    const Case cases[] = {
        {"both above level 0", {.seq = 10, .tid = 1}, {.seq = 14, .tid = 2}, kNotNeeded},
        {"level-0 frame end, then above",
         {.seq = 10, .tid = 0, .e = true},
         {.seq = 14, .tid = 1},
         kNotNeeded},
        {"above, then the next level-0 frame start",
         {.seq = 10, .tid = 2},
         {.seq = 14, .tid = 0, .s = true, .tl0 = 1},
         kNotNeeded},
        {"level 0 not ended", {.seq = 10, .tid = 0}, {.seq = 14, .tid = 1}, kMissing},
        {"next period without its start",
         {.seq = 10, .tid = 1},
         {.seq = 14, .tid = 0, .tl0 = 1},
         kMissing},
        {"another IDR period", {.seq = 10, .tid = 1}, {.seq = 14, .tid = 1, .idr = 2}, kMissing},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder r(64);
        ASSERT_TRUE(r.Receive({.seq = 9, .i = true, .s = true, .tl0 = 0, .idr = 1}, &ssei.sei));
        Pkt before = c.before;
        Pkt after = c.after;
        before.idr = 1;
        after.idr = after.idr == 0 ? 1 : after.idr;
        r.Receive(before);
        r.Receive(after);
        for (uint16_t seq = 11; seq <= 13; ++seq)
            EXPECT_EQ(c.between, r.State(seq)) << seq;
        // Proven unnecessary before anyone asked for them.
        EXPECT_EQ(c.between == kNotNeeded ? "" : "+11 +12 +13", r.Take());
        if (c.between != kNotNeeded)
            continue;
        // A late one is recorded without further callbacks.
        EXPECT_TRUE(r.Receive({.seq = 12, .tid = 2, .idr = 1}));
        EXPECT_EQ(kReceived, r.State(12));
        EXPECT_EQ("", r.Take());
    }
}

TEST_F(QelH264SvcPacketTrackerTest, GapInsideALevelZeroFrameIsWantedOnce)
{
    Recorder r(64);
    ASSERT_TRUE(r.Receive(Idr(19), &ssei.sei));
    ASSERT_TRUE(r.Receive({.seq = 20, .s = true, .tl0 = 1, .idr = 1}));
    ASSERT_TRUE(r.Receive({.seq = 23, .e = true, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("+21 +22", r.Take());
    ASSERT_TRUE(r.Receive({.seq = 24, .tid = 2, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("", r.Take());
    ASSERT_TRUE(r.Receive({.seq = 22, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("-22/3", r.Take());
    ASSERT_TRUE(r.Receive({.seq = 21, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("-21/3", r.Take());
    EXPECT_TRUE(r.Outstanding().empty());
}

TEST_F(QelH264SvcPacketTrackerTest, IntraStartEndsTheWaitForEarlierPackets)
{
    Recorder r(64);
    ASSERT_TRUE(r.Receive(Idr(30), &ssei.sei));
    ASSERT_TRUE(r.Receive({.seq = 31, .s = true, .e = true, .tl0 = 1, .idr = 1}));
    // 32 and 33 are lost; 34 belongs to a later period and proves nothing.
    ASSERT_TRUE(r.Receive({.seq = 34, .s = true, .e = true, .tl0 = 3, .idr = 1}));
    EXPECT_EQ("+32 +33", r.Take());
    ASSERT_TRUE(r.Receive(Idr(35, 2), &ssei.sei));
    EXPECT_EQ("-33/4 -32/4", r.Take());
    EXPECT_EQ(kNotNeeded, r.State(32));
    EXPECT_EQ(kNotNeeded, r.State(33));

    // Starting midway, the first intra start gives up everything before it
    // and keeps what follows it.
    Recorder mid(16);
    mid.record = false;
    ASSERT_TRUE(mid.Receive({.seq = 100, .tid = 1, .tl0 = 4, .idr = 7}));
    ASSERT_TRUE(mid.Receive({.seq = 102, .tid = 0, .tl0 = 5, .idr = 7}));
    mid.record = true;
    mid.reasons.clear();
    ASSERT_TRUE(mid.Receive(Idr(98, 7), &ssei.sei));
    EXPECT_EQ(11u, mid.reasons[4]); // 87 .. 97 tentative, and gone
    EXPECT_EQ(kMissing, mid.State(99));
    EXPECT_EQ(kMissing, mid.State(101));
    EXPECT_EQ(kNotNeeded, mid.State(97));
    EXPECT_EQ(std::vector<uint16_t>({99, 101}), mid.Outstanding());
}

TEST_F(QelH264SvcPacketTrackerTest, InconsistentStreamsReportFalse)
{
    {
        Recorder r(64);
        LogCapture log("QelH264SvcPacketTracker");
        ASSERT_TRUE(r.Receive(Idr(40), &ssei.sei));
        EXPECT_FALSE(r.Receive({.seq = 41, .tid = 1, .idr = 1}, &ssei.sei));
        EXPECT_EQ("DEBUG Received packet 41 has SSEI but is not Intra", log.Joined());
    }
    // A late level-0 packet with DQ bounds, and after it an already
    // received packet of another IDR period without the I flag.
    for (bool gap : {false, true})
    {
        SCOPED_TRACE(gap ? "with a gap" : "without a gap");
        Recorder r(64);
        ASSERT_TRUE(r.Receive(Idr(10), &ssei.sei));
        const uint16_t other = gap ? 13 : 12;
        ASSERT_TRUE(r.Receive({.seq = other, .s = true, .e = true, .idr = 2}));
        LogCapture log("QelH264SvcPacketTracker");
        EXPECT_EQ(gap, r.Receive({.seq = 11, .s = true, .e = true, .tl0 = 1, .idr = 1}));
        EXPECT_EQ(gap ? ""
                      : "DEBUG Non-Intra packet 12 has idr pic id 2 when previous idr pic id "
                        "was 1 with no missing packets.",
                  log.Joined());
    }
}

// A first packet that fails leaves no tentative entries behind it. An intra
// start arriving late into that gap finds unmentioned slots after the
// completed position: the step reports the inconsistency instead of
// stopping the process, and the next intra picture recovers.
TEST_F(QelH264SvcPacketTrackerTest, IntraStartBeforeAFailedFirstPacketReportsFalse)
{
    Recorder r(16);
    EXPECT_FALSE(r.Receive({.seq = 10, .tid = 1, .idr = 1}, &ssei.sei)); // SSEI without I
    LogCapture log("QelH264SvcPacketTracker");
    EXPECT_FALSE(r.Receive({.seq = 8, .i = true, .s = true, .idr = 1}, &ssei.sei));
    EXPECT_EQ("DEBUG Packet 9 after the completed position is in state 0", log.Joined());
    EXPECT_EQ(kUnmentioned, r.State(9));
    EXPECT_TRUE(r.Receive(Idr(12, 2), &ssei.sei));
    EXPECT_EQ(kNotNeeded, r.State(11));
    EXPECT_EQ("", r.Take());
    EXPECT_TRUE(r.faults.empty());
}

TEST_F(QelH264SvcPacketTrackerTest, PropagatesBoundsToPacketsThatArrivedEarly)
{
    Recorder r(64);
    ASSERT_TRUE(r.Receive(Idr(50), &ssei.sei));
    // The next level-0 frame's middle and end come before its start.
    ASSERT_TRUE(r.Receive({.seq = 52, .tl0 = 1, .idr = 1}));
    ASSERT_TRUE(r.Receive({.seq = 53, .e = true, .tl0 = 1, .idr = 1}));
    ASSERT_TRUE(r.Receive({.seq = 55, .tid = 2, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("+51 +54", r.Take());
    // Its start gives the three their bounds: 54 lies between the frame's
    // end and a higher-layer packet of the same period.
    EXPECT_TRUE(r.Receive({.seq = 51, .s = true, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("-51/3 -54/4", r.Take());
    EXPECT_TRUE(r.Receive({.seq = 56, .tid = 1, .tl0 = 1, .idr = 1}));
    EXPECT_EQ("", r.Take());

    // A packet opening the next period must start it.
    Recorder bad(64);
    ASSERT_TRUE(bad.Receive(Idr(60), &ssei.sei));
    ASSERT_TRUE(bad.Receive({.seq = 62, .tl0 = 1, .idr = 1}));
    LogCapture log("QelH264SvcPacketTracker");
    EXPECT_FALSE(bad.Receive({.seq = 61, .tid = 0, .e = true, .idr = 1}));
    EXPECT_EQ("DEBUG Packet 62 is first with tl0 1 / idr 1, but is not start with no missing "
              "packets",
              log.Joined());
}

// A seeded stream of 3 dependency layers at 3 temporal levels, sent with
// PACSIs and a scalability SEI on every IDR access unit, through a channel
// that loses, reorders, repeats and now and then jumps. Whatever arrives,
// every needed callback gets exactly one not-needed callback by the end,
// none goes to a packet already proven unnecessary, and nothing proven
// unnecessary was a level-0 packet that a later intra picture does not
// replace.
TEST_F(QelH264SvcPacketTrackerTest, PropertyEveryNeedIsSettledAndNoProofIsWrong)
{
    Ssei svc(3, 3);
    const bool full = getenv("QEL_FULL_TESTS") != nullptr;
    const uint32_t seeds = full ? 200 : 12;
    for (uint32_t seed = 1; seed <= seeds; ++seed)
    {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        auto chance = [&](uint32_t percent) { return rng() % 100 < percent; };
        auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

        // The sender's packets in order, with unwrapped sequence numbers.
        struct Sent
        {
            Pkt pkt;
            int64_t seq;
            bool ssei;
        };
        std::vector<Sent> sent;
        int64_t seq = 65000 + below(400); // wraps early
        uint8_t tl0 = 0;
        uint16_t idr = 0;
        for (uint32_t au = 0; au < 400; ++au)
        {
            if (chance(1))
                seq += 1024 + below(3000); // the sender's numbers jump
            const uint32_t n = au % 16;
            const bool isIdr = n == 0;
            const uint8_t tid = n % 4 == 0 ? 0 : n % 2 == 0 ? 1 : 2;
            if (isIdr)
            {
                ++idr;
                tl0 = 0;
            }
            else if (tid == 0)
                ++tl0;
            for (uint8_t d = 0; d < 3; ++d)
            {
                const uint32_t count = 1 + below(3);
                for (uint32_t i = 0; i < count; ++i)
                {
                    Pkt p{.seq = 0,
                          .tid = tid,
                          .did = d,
                          .i = isIdr,
                          .s = i == 0,
                          .e = i + 1 == count,
                          .tl0 = tl0,
                          .idr = idr};
                    sent.push_back({p, seq++, isIdr && d == 0 && i == 0});
                }
            }
        }
        // The channel.
        std::vector<Sent> arrived;
        for (const Sent& s : sent)
        {
            if (chance(8))
                continue;
            arrived.push_back(s);
            if (chance(2))
                arrived.push_back(s);
        }
        for (size_t i = 0; i + 1 < arrived.size(); ++i)
            if (chance(10))
                std::swap(arrived[i], arrived[std::min(arrived.size() - 1, i + 1 + below(6))]);

        const uint32_t window = seed % 3 == 0 ? 64 : 1024;
        Recorder r(window);
        r.record = false;
        ASSERT_TRUE(r.constructed);
        std::map<int64_t, const Sent*> bySeq;
        for (const Sent& s : sent)
            bySeq[s.seq] = &s;
        std::set<int64_t> provenUnneeded;
        int64_t newestIdrStart = -1;
        int64_t newest = arrived.front().seq;
        size_t step = 0;
        for (const Sent& s : arrived)
        {
            ++step;
            newest = std::max(newest, s.seq);
            const size_t eventsBefore = r.events.size();
            r.record = true;
            Pkt p = s.pkt;
            p.seq = static_cast<uint16_t>(s.seq);
            r.Receive(p, s.ssei ? &svc.sei : nullptr);
            r.record = false;
            if (s.ssei)
                newestIdrStart = std::max(newestIdrStart, s.seq);
            // Needed callbacks of this step, by unwrapped number.
            for (size_t e = eventsBefore; e < r.events.size(); ++e)
            {
                if (r.events[e][0] != '+')
                    continue;
                const uint16_t low = static_cast<uint16_t>(std::stoul(r.events[e].substr(1)));
                const int64_t u = s.seq + static_cast<int16_t>(static_cast<uint16_t>(low - p.seq));
                EXPECT_EQ(0u, provenUnneeded.count(u)) << "needed after proven unneeded: " << u;
            }
            r.events.clear();
            // What the tracker holds unnecessary now: near the newest packet
            // at every step, the whole window now and then.
            const int64_t from = newest - (step % 16 == 0 ? window : std::min(window, 64u)) + 1;
            for (int64_t u = from; u <= newest; ++u)
            {
                if (r.State(static_cast<uint16_t>(u)) != kNotNeeded || provenUnneeded.count(u))
                    continue;
                provenUnneeded.insert(u);
                const auto it = bySeq.find(u);
                if (it == bySeq.end())
                    continue; // never sent: the sender's numbers jumped there
                const Sent& lost = *it->second;
                EXPECT_TRUE(lost.pkt.tid != 0 || u < newestIdrStart)
                    << "level-0 packet " << u << " proven unnecessary";
            }
        }
        r.Destruct();
        EXPECT_TRUE(r.Outstanding().empty());
        EXPECT_TRUE(r.faults.empty()) << r.faults.front();
        if (HasFailure())
            break;
    }
}
