// The receive-side trackers of the bandwidth adjustment: the delay
// difference with its head-of-line-blocking guard, and the TFRC loss event
// rate, checked against an implementation of RFC 5348 written from the RFC
// (tfrc_loss_event_rate.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "QelDelayDiffTracker.h"
#include "QelLossEventTracker.h"
#include "QelMediaPayload.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

constexpr int64_t kMs = 1000000;

// Feed plays a sender and a network with fixed spacings and gives the packets to t_; the scenarios
// then read the tracker's fields directly. The members are public because the scenario lambdas
// reach them through a pointer to this class, which protected access would refuse in the derived
// test.
class DelayDiffTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        ASSERT_TRUE(QelMediaPayloadInitialize());
        ASSERT_TRUE(QelDelayDiffTrackerConstruct(&t_, test_.Get()));
    }
    void TearDown() override
    {
        QelDelayDiffTrackerDestruct(&t_);
        QelMediaPayloadUninitialize();
    }
    // Sends every `sendMs` and delivers with `extraMs` more each packet.
    bool Feed(int count, int64_t sendMs, int64_t arriveMs)
    {
        // Only the last packet's result comes back; a count of 0 gives false.
        bool result = false;
        for (int i = 0; i < count; ++i)
        {
            // arriveMs is the whole arrival spacing: 20 and 170 mean 150 ms of added delay, 20 and
            // 10 mean 10 ms caught up. Timestamps are microseconds and arrivals nanoseconds, hence
            // the two factors.
            ts_ += static_cast<uint32_t>(sendMs * 1000);
            arrival_ += arriveMs * kMs;
            result = QelDelayDiffTrackerCalculateDelayDiff(&t_, ts_, "test", arrival_, nullptr);
        }
        return result;
    }
    QelSizeT Queued() const { return QelDeque_QelDelayDiffTrackerPacketSize(&t_.packets); }

    QelTestAllocator test_;
    QelDelayDiffTracker t_;
    // The sender's clock starts at 5 s and the arrivals at 1 s. Only differences between packets
    // count, so the offset plays no part.
    uint32_t ts_ = 5000000;
    QelTime arrival_ = 1000 * kMs;
};

TEST_F(DelayDiffTest, Scenarios)
{
    struct Case
    {
        const char* name;
        std::function<bool(DelayDiffTest*)> run; // false: the scenario's own check failed
    };
    const Case cases[] = {
        {"fewer than 5 packets give no sample",
         [](DelayDiffTest* f)
         {
             // Four packets span 300 ms, so it is their count and not the window that holds the
             // sample back. The arrival average keeps its start value of 10 ms.
             EXPECT_FALSE(f->Feed(4, 100, 100));
             return f->t_.sampleCount == 0 && f->t_.averageArrivalDifference == 10 * kMs;
         }},
        {"a window under 200 ms gives no sample",
         [](DelayDiffTest* f)
         {
             EXPECT_FALSE(f->Feed(10, 20, 20)); // spans 180 ms
             // The eleventh packet brings the span to exactly 200 ms, which is enough.
             EXPECT_TRUE(f->Feed(1, 20, 20));
             return f->t_.sampleCount == 1;
         }},
        {"packets 5 ms apart: every second one queued",
         [](DelayDiffTest* f)
         {
             // The 50 queued packets lie 10 ms apart and span 490 ms, so none has left the window
             // yet.
             f->Feed(100, 5, 5);
             return f->Queued() == 50;
         }},
        {"a 150 ms stall and burst is HOLB; three at pace end it and drop the burst",
         [](DelayDiffTest* f)
         {
             f->Feed(60, 20, 20);
             uint32_t samples = f->t_.sampleCount;
             // The call returns true although no sample is added: the count taken before it still
             // matches further down.
             EXPECT_TRUE(f->Feed(1, 20, 170)); // the stall
             EXPECT_EQ(1u, f->t_.discardedCount);
             QelTime stall = f->arrival_;
             // Fifteen packets, each 10 ms faster than sent, make up exactly the 150 ms of the
             // stall.
             f->Feed(15, 20, 10); // the burst catches up
             // Two packets at pace do not end the state yet; the single one fed below is the
             // third.
             f->Feed(2, 20, 20);
             EXPECT_NE(0u, f->t_.discardedCount);
             EXPECT_EQ(samples, f->t_.sampleCount) << "averages frozen during HOLB";
             f->Feed(1, 20, 20);
             EXPECT_EQ(0u, f->t_.discardedCount);
             // Only the stalled packet and the one that ended the HOLB remain
             // after the stall.
             int after = 0;
             // The stalled packet's own time equals stall and is not counted. The one packet found
             // is the last fed; the fifteen of the burst and the two at pace before it are gone.
             for (QelSizeT i = 0; i < f->Queued(); ++i)
                 after += QelDeque_QelDelayDiffTrackerPacketAt(&f->t_.packets, i)->time > stall;
             EXPECT_EQ(1, after);
             // The stall never reads as congestion.
             int64_t highest = 0;
             // Follows two more seconds at pace and keeps the peak, since a reading at the end
             // alone could miss a rise that had already decayed.
             for (int i = 0; i < 100; ++i)
             {
                 f->Feed(1, 20, 20);
                 highest = std::max(highest, QelDelayDiffTrackerGetAverageDelayDifference(&f->t_));
             }
             return highest < 1 * kMs;
         }},
        {"a stall followed by more delay is congestion: the packets stay",
         [](DelayDiffTest* f)
         {
             f->Feed(60, 20, 20);
             f->Feed(1, 20, 170);
             // Two late packets leave the question open. The third, again 10 ms late, settles it
             // as congestion and clears the mark without dropping anything.
             f->Feed(2, 20, 30);
             EXPECT_NE(0u, f->t_.discardedCount);
             f->Feed(1, 20, 30);
             EXPECT_EQ(0u, f->t_.discardedCount);
             // One more packet takes a sample over the kept ones, so the added delay shows in the
             // average.
             f->Feed(1, 20, 20);
             return QelDelayDiffTrackerGetAverageDelayDifference(&f->t_) > 0;
         }},
        {"threshold set 0 reports the unfiltered average",
         [](DelayDiffTest* f)
         {
             // Delay grows by 5 ms per packet. Without the check against filterMax the two
             // averages might still be equal, and the match would not tell which one is reported.
             f->Feed(200, 20, 25);
             return QelDelayDiffTrackerGetAverageDelayDifference(&f->t_) ==
                        f->t_.averageDelayDifference &&
                    f->t_.averageDelayDifference > f->t_.filterMax;
         }},
        {"threshold set 1 reports the filtered average until it stayed above 50 ms for 200 ms",
         [](DelayDiffTest* f)
         {
             QelDelayDiffTrackerSetDelayDifferenceThresh(&f->t_, 1);
             // Ends because the delay grows by 5 ms with each packet. Up to 50 ms the filtered
             // average is the one reported.
             while (f->t_.filteredDelayDifference <= 50 * kMs)
             {
                 f->Feed(1, 20, 25);
                 EXPECT_EQ(f->t_.filteredDelayDifference,
                           QelDelayDiffTrackerGetAverageDelayDifference(&f->t_));
             }
             QelTime above = f->arrival_;
             // The check runs before each packet, so the filtered value is expected at 0 to 175
             // ms; the eighth packet of 25 ms reaches 200 ms and brings the switch.
             while (f->arrival_ - above < 200 * kMs)
             {
                 EXPECT_EQ(f->t_.filteredDelayDifference,
                           QelDelayDiffTrackerGetAverageDelayDifference(&f->t_));
                 f->Feed(1, 20, 25);
             }
             return QelDelayDiffTrackerGetAverageDelayDifference(&f->t_) ==
                    f->t_.averageDelayDifference;
         }},
        {"a 2 s delay difference is clamped to 1 s, and to 100 ms when filtered",
         [](DelayDiffTest* f)
         {
             // Three seconds, so that packets from before the 2 s jump are still there to compare
             // with.
             f->t_.window = 3000000000u;
             // With the trigger out of reach the jump counts as plain delay and gets as far as the
             // clamps.
             f->t_.holbTriggerThreshold = INT64_MAX;
             f->Feed(20, 20, 20);
             uint32_t samples = f->t_.sampleCount;
             // Starting from zero, one sample shows its weight of 1/16: 1000 ms becomes 62.5 ms,
             // and the filtered 100 ms becomes 6.25 ms.
             f->t_.averageDelayDifference = f->t_.filteredDelayDifference = 0;
             EXPECT_TRUE(f->Feed(1, 20, 2020));
             return f->t_.sampleCount == samples + 1 &&
                    f->t_.averageDelayDifference == 1000 * kMs / 16 &&
                    f->t_.filteredDelayDifference == 100 * kMs / 16;
         }},
        {"out-of-order and system-delayed packets are not used",
         [](DelayDiffTest* f)
         {
             f->Feed(30, 20, 20);
             QelSizeT queued = f->Queued();
             f->arrival_ += 20 * kMs;
             // Sent 1 ms before the newest packet but arriving after it, so it is out of order by
             // timestamp.
             EXPECT_FALSE(QelDelayDiffTrackerCalculateDelayDiff(&f->t_, f->ts_ - 1000, "test",
                                                                f->arrival_, nullptr));
             // arrival_ moves on by 20 ms only below; adding that here puts this time 60 ms before
             // the arrival passed in.
             QelTransportPacketInfo info{0, f->arrival_ + 20 * kMs - 60 * kMs, 0, 0};
             // Two steps of 20 ms, because the rejected packet took up one step of arrival time.
             // The sender stays at pace, which leaves the 60 ms as the reason for the refusal.
             f->ts_ += 40000;
             f->arrival_ += 20 * kMs;
             EXPECT_FALSE(
                 QelDelayDiffTrackerCalculateDelayDiff(&f->t_, f->ts_, "test", f->arrival_, &info));
             return f->Queued() == queued;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // SetUp has already built t_, so each row destroys it and builds a fresh one, and TearDown
        // destroys the last. ts_ and arrival_ run on from row to row, which a new tracker does not
        // notice.
        QelDelayDiffTrackerDestruct(&t_);
        ASSERT_TRUE(QelDelayDiffTrackerConstruct(&t_, test_.Get()));
        EXPECT_TRUE(c.run(this));
    }
}

// ---------------------------------------------------------------- loss events

struct Arrival
{
    // Sequence numbers have 24 bits, times are nanoseconds and round-trip times microseconds.
    uint32_t seq;
    QelTime time;
    uint32_t rtt;
};

struct LossRun
{
    // One entry per arrival in the order fed, not per sequence number.
    std::vector<bool> flags;
    QelLossEventTracker tracker;
    // Filled by ReplayGap only; Replay leaves it 0.
    uint32_t rateAtGap = 0;
};

LossRun Replay(const std::vector<Arrival>& arrivals)
{
    LossRun run;
    QelLossEventTrackerConstruct(&run.tracker);
    for (const Arrival& a : arrivals)
    {
        // Starts true, so an update that left it unwritten would show up as an unexpected event.
        bool flag = true;
        QelLossEventTrackerUpdate(&run.tracker, a.seq, a.rtt, a.time, &flag);
        run.flags.push_back(flag);
    }
    return run;
}

// Packets 10 ms apart with a 50 ms round-trip time; the listed numbers only.
std::vector<Arrival> Numbers(const std::vector<uint32_t>& seqs, uint32_t rtt = 50000)
{
    std::vector<Arrival> out;
    QelTime t = 1000 * kMs;
    // The clock steps before each packet, so the first arrives at 1010 ms. The mask lets a caller
    // write 0x1000004 for the number 4 after the wrap.
    for (uint32_t s : seqs)
        out.push_back({s & 0xFFFFFF, t += 10 * kMs, rtt});
    return out;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last, std::vector<uint32_t> missing = {})
{
    std::vector<uint32_t> out;
    // Both ends are included, and the numbers are not yet cut to 24 bits. The loop ends on
    // equality, so first must not lie beyond last + 1.
    for (uint32_t s = first; s != last + 1; ++s)
        if (std::find(missing.begin(), missing.end(), s) == missing.end())
            out.push_back(s);
    return out;
}

// A lost number settles once a number at least three past it has arrived, and the packet that
// settles it is the one flagged. Rates are fractions of 2^32.
TEST(LossEventTrackerTest, Scenarios)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    struct Case
    {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<size_t> flagged; // indexes of the packets that open an event
        // 0 also means that neither the interval count nor the rate is checked, as in the two rows
        // with the jump to 5003.
        size_t intervals;
        uint32_t rate;
        // After the jump the old count of 3 numbers stands until 5004 confirms it; then both
        // counts restart at 1. Received includes duplicates, so the late row has 7 packets for 5
        // numbers.
        uint64_t received, expected;
    };
    std::vector<uint32_t> extended = Range(1, 7, {4});
    for (uint32_t s : {10, 11, 12, 13})
        extended.push_back(s); // 8 and 9 lost within one RTT of 4
    // Packet 12 settles the lost 2 to 9 and packet 13 settles 10. With a round-trip time of 0 each
    // lost number is its own event, so eight closed intervals of length 1 fill the history beside
    // the open one.
    std::vector<uint32_t> ones = {1, 12, 13};
    // With 4 lost, packet 7 at index 5 opens the event, and the interval from 4 through 7 has 4
    // numbers: a rate of 1/4, written as 10 over 40. Extended to 13 it has 10 numbers, and across
    // the wrap 6. A rate of 1 would be 2^32, which does not fit 32 bits, so it reads 0xFFFFFFFF.
    // In the late row 3 fills its hole before any number three past it arrives, so there is no
    // event.
    const Case cases[] = {
        {"one packet: no loss", Numbers({1}), {}, 1, 0, 1, 1},
        {"1 2 3 5 6 7: the loss of 4 opens an event at 7",
         Numbers(Range(1, 7, {4})),
         {5},
         2,
         static_cast<uint32_t>((10ull << 32) / 40),
         6,
         7},
        {"a further loss within an RTT extends the event",
         Numbers(extended),
         {5},
         2,
         static_cast<uint32_t>((10ull << 32) / 100),
         10,
         13},
        {"only the open interval: rate 0", Numbers(Range(1, 40)), {}, 1, 0, 40, 40},
        {"intervals of length 1: rate 1", Numbers(ones, 0), {1, 2}, 9, 0xFFFFFFFFu, 3, 13},
        {"the numbers wrap",
         Numbers(Range(0xFFFFFC, 0x1000004, {0xFFFFFF})),
         {5},
         2,
         static_cast<uint32_t>((10ull << 32) / 60),
         8,
         9},
        {"counting starts at 0", Numbers({0, 1}), {}, 1, 0, 2, 2},
        {"a jump of 5000 counts only once the next packet confirms it",
         Numbers({1, 2, 3, 5003}),
         {3},
         0,
         0,
         4,
         3},
        {"...and the next packet restarts the count",
         Numbers({1, 2, 3, 5003, 5004}),
         {3},
         0,
         0,
         1,
         1},
        {"late and duplicate packets change nothing",
         Numbers({1, 2, 4, 3, 3, 2, 5}),
         {},
         1,
         0,
         7,
         5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LossRun run = Replay(c.arrivals);
        std::vector<size_t> flagged;
        for (size_t i = 0; i < run.flags.size(); ++i)
            if (run.flags[i])
                flagged.push_back(i);
        EXPECT_EQ(c.flagged, flagged);
        if (c.intervals)
        {
            EXPECT_EQ(c.intervals, run.tracker.numIntervals);
            EXPECT_EQ(c.rate, QelLossEventTrackerGetRate(&run.tracker));
        }
        EXPECT_EQ(c.received, QelLossEventTrackerGetPacketsReceived(&run.tracker));
        EXPECT_EQ(c.expected, QelLossEventTrackerGetPacketsExpected(&run.tracker));
    }
    QelMediaPayloadUninitialize();
}

// A long run of missing numbers is taken in one step. The figures are those
// of the tracker that walked such a run one number at a time: the same
// events, intervals and rates, for gaps inside and beyond the ring and for
// runs that hold one event, a few, or one per lost number.
struct GapCase
{
    const char* name;
    bool holeInRing;    // a hole still waits in the ring when the gap opens
    uint32_t gap;       // from the newest number to the packet after the gap
    int64_t afterNs;    // arrival of that packet after the newest one
    uint32_t rtt;       // microseconds, carried by every packet
    uint32_t flags;     // bit i: packet i from the one after the gap opened an event
    uint32_t rateAtGap; // right after the packet after the gap
    uint32_t rate;      // after four more packets 10 ms apart
    uint64_t expected;
};

LossRun ReplayGap(const GapCase& c)
{
    // The lost 20 puts one event into the history before the gap opens.
    std::vector<Arrival> arrivals = Numbers(Range(1, 40, {20}), c.rtt);
    // 42 does not arrive, and 43 is only one past it, so that hole is still unsettled when the gap
    // follows.
    if (c.holeInRing)
        for (uint32_t s : {41, 43})
            arrivals.push_back({s, arrivals.back().time + 10 * kMs, c.rtt});
    // A copy, because the next push_back may move the vector's storage and leave a reference
    // dangling.
    const Arrival newest = arrivals.back();
    const uint32_t first = (newest.seq + c.gap) & 0xFFFFFF;
    arrivals.push_back({first, newest.time + c.afterNs, c.rtt});
    // The last numbers lost in the gap settle only as packets behind it arrive, so these followers
    // bring out the remaining events.
    for (uint32_t i = 1; i <= 4; ++i)
        arrivals.push_back({(first + i) & 0xFFFFFF, arrivals.back().time + 10 * kMs, c.rtt});
    LossRun run;
    QelLossEventTrackerConstruct(&run.tracker);
    for (size_t i = 0; i < arrivals.size(); ++i)
    {
        bool flag = false;
        QelLossEventTrackerUpdate(&run.tracker, arrivals[i].seq, arrivals[i].rtt, arrivals[i].time,
                                  &flag);
        run.flags.push_back(flag);
        // The last five arrivals are the packet after the gap and its four followers, so this
        // picks the first of them.
        if (i + 5 == arrivals.size())
            run.rateAtGap = QelLossEventTrackerGetRate(&run.tracker);
    }
    return run;
}

// The two rows with 2^23 - 1 behind a hole mark the edge of the range. Counted from the hole at 42
// the packet lies 2^23 ahead, half of the 24-bit circle, and no longer passes as newer: it opens
// no event and the rate stays as it was.
TEST(LossEventTrackerTest, LongGapsAsWhenWalked)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    // In "gap 1" the open interval runs from the lost 20 through 41, 22 numbers, and 2^32 / 22 is
    // 195225786; four more packets make it 26 and 165191049. In "gap 3" 41 and 42 are lost. Packet
    // 43 is not three past 41, so the rate still covers 20 through 40, 21 numbers, and 44 opens
    // the event: flags 2. After a jump of 2^20 the count restarts with the packet that confirms
    // it, hence 4 expected.
    const GapCase cases[] = {
        {"gap 1", false, 1, 10000000, 50000, 0, 195225786u, 165191049u, 45},
        {"gap 5", false, 5, 50000000, 50000, 1, 214748364u, 214748364u, 49},
        {"gap 3", false, 3, 30000000, 50000, 2, 204522252u, 214748364u, 47},
        {"gap 4", false, 4, 40000000, 50000, 1, 214748364u, 214748364u, 48},
        {"2^20 within one RTT", false, 1u << 20, 20000000, 100000, 1, 8191u, 8191u, 4},
        {"2^20, a few events", false, 1u << 20, 1000000000, 50000, 1, 81919u, 81919u, 4},
        {"2^20, RTT 0: one event per number", false, 1u << 20, 1000000000, 0, 7, 4294967295u,
         2342709434u, 4},
        {"2^20, RTT 1 us, under 1 ns per number", false, 1u << 20, 500000, 1, 1, 2045936u, 2045936u,
         4},
        {"2^20, RTT 1 us, 1.4 ns per number", false, 1u << 20, 1500000, 1, 1, 6135667u, 6135667u,
         4},
        {"2^23 - 1, RTT 0", false, (1u << 23) - 1, 2000000000, 0, 1, 4294967295u, 4294967295u, 4},
        {"2^23 - 1, RTT 1 us, 1.5 ms", false, (1u << 23) - 1, 1500000, 1, 1, 767232u, 767232u, 4},
        {"gap 1 behind a hole", true, 1, 10000000, 50000, 2, 195225786u, 209510599u, 48},
        {"gap 5 behind a hole", true, 5, 50000000, 50000, 1, 209510599u, 209510599u, 52},
        {"gap 3 behind a hole", true, 3, 30000000, 50000, 1, 209510599u, 209510599u, 50},
        {"gap 4 behind a hole", true, 4, 40000000, 50000, 1, 209510599u, 209510599u, 51},
        {"2^20 within one RTT behind a hole", true, 1u << 20, 20000000, 100000, 1, 8191u, 8191u, 4},
        {"2^20, a few events behind a hole", true, 1u << 20, 1000000000, 50000, 1, 81919u, 81919u,
         4},
        {"2^20, RTT 0: one event per number behind a hole", true, 1u << 20, 1000000000, 0, 7,
         4294967295u, 2342709434u, 4},
        {"2^20, RTT 1 us, under 1 ns per number behind a hole", true, 1u << 20, 500000, 1, 1,
         2045936u, 2045936u, 4},
        {"2^20, RTT 1 us, 1.4 ns per number behind a hole", true, 1u << 20, 1500000, 1, 1, 6135667u,
         6135667u, 4},
        {"2^23 - 1, RTT 0 behind a hole", true, (1u << 23) - 1, 2000000000, 0, 0, 195225786u,
         195225786u, 4},
        {"2^23 - 1, RTT 1 us, 1.5 ms behind a hole", true, (1u << 23) - 1, 1500000, 1, 0,
         195225786u, 195225786u, 4},
    };
    for (const GapCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LossRun run = ReplayGap(c);
        uint32_t flags = 0;
        // Bit 0 is the packet after the gap. With a round-trip time of 0 it settles the numbers up
        // to three before it, and the next two packets settle one each, which gives the 7 in the
        // table.
        for (size_t i = 0; i < 5; ++i)
            flags |= run.flags[run.flags.size() - 5 + i] ? 1u << i : 0u;
        EXPECT_EQ(c.flags, flags);
        EXPECT_EQ(c.rateAtGap, run.rateAtGap);
        EXPECT_EQ(c.rate, QelLossEventTrackerGetRate(&run.tracker));
        EXPECT_EQ(c.expected, QelLossEventTrackerGetPacketsExpected(&run.tracker));
    }
    QelMediaPayloadUninitialize();
}

// The peer picks the gap: the longest it can make, in front of an empty
// ring or behind a hole in it, costs about what a short one does (walked
// one number at a time, each of these took a good part of a second).
TEST(LossEventTrackerTest, TheLongestGapsTakeBoundedTime)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    // Real time over 120 replays, ten rounds of twelve combinations. The arrival times are only
    // numbers and cost no waiting.
    const auto start = std::chrono::steady_clock::now();
    for (int repeat = 0; repeat < 10; ++repeat)
        for (bool hole : {false, true})
            for (uint32_t rtt : {0u, 1u, 50000u})
                for (int64_t afterNs : {1500000ll, 2000000000ll})
                {
                    // Behind the hole the gap counts from 43 while the ring
                    // starts at 42: two less keep the packet ahead.
                    const uint32_t gap = (1u << 23) - (hole ? 3 : 1);
                    // ReplayGap reads only the hole, the gap, the arrival offset and the
                    // round-trip time, so the expected values are left 0.
                    LossRun run = ReplayGap({"", hole, gap, afterNs, rtt, 0, 0, 0, 0});
                    // The packet after the gap must open an event. Were it taken for an old one,
                    // the gap would be skipped and the time measured would mean nothing.
                    EXPECT_TRUE(run.flags[run.flags.size() - 5]) << hole << " " << rtt;
                    EXPECT_NE(0u, run.rateAtGap);
                }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    QelMediaPayloadUninitialize();
}

// The rates the RFC's own description gives for the same arrivals.
std::vector<double> ReferenceRates(const std::vector<std::vector<Arrival>>& patterns)
{
    // The patterns go to the script through a text file: one line per packet with number,
    // nanoseconds and microseconds, and an empty line after each pattern. One rate per pattern
    // comes back, in the same order.
    std::string input = std::string(QEL_TEST_BINARY_DIR) + "/tfrc_arrivals.txt";
    FILE* f = fopen(input.c_str(), "w");
    for (const std::vector<Arrival>& arrivals : patterns)
    {
        for (const Arrival& a : arrivals)
            fprintf(f, "%u %lld %u\n", a.seq, static_cast<long long>(a.time), a.rtt);
        fprintf(f, "\n");
    }
    // Closing writes out the buffered lines; the script started below would otherwise miss the end
    // of the input.
    fclose(f);
    std::string command =
        "python3 " + std::string(QEL_TEST_SOURCE_DIR) + "/tfrc_loss_event_rate.py < " + input;
    FILE* p = popen(command.c_str(), "r");
    std::vector<double> rates;
    double rate;
    // Stops at the end of the output or at the first text that is not a number. A short list is
    // then caught by the caller's size check.
    while (fscanf(p, "%lf", &rate) == 1)
        rates.push_back(rate);
    // pclose waits for the script and returns its exit status, so a failed run is reported even if
    // it had printed some rates.
    EXPECT_EQ(0, pclose(p));
    return rates;
}

TEST(LossEventTrackerTest, AgreesWithTheRfcForScriptedPatterns)
{
    ASSERT_TRUE(QelMediaPayloadInitialize());
    struct Pattern
    {
        const char* name;
        // Numbers count up from here and are cut to 24 bits; 0xFFFFFF - 1500 puts the wrap about
        // half way through 3000 packets.
        uint32_t first;
        int packets;
        double lossProbability;
        int lossEvery;     // 0: none
        int burst;         // packets lost together
        bool swapAdjacent; // reorder neighbours now and then
        uint32_t rtt;
    };
    const Pattern patterns[] = {
        {"every 25th lost", 100, 2000, 0, 25, 1, false, 50000},
        {"random 3 %", 7, 4000, 0.03, 0, 1, false, 50000},
        {"bursts of 3 within an RTT", 1, 3000, 0.01, 0, 3, false, 100000},
        {"random 5 % with reordering", 1000, 3000, 0.05, 0, 1, true, 30000},
        {"random 2 % across the wrap", 0xFFFFFF - 1500, 3000, 0.02, 0, 1, false, 50000},
    };
    std::vector<std::vector<Arrival>> scripted;
    for (const Pattern& p : patterns)
    {
        // Seeded anew for each pattern, so adding or moving a pattern does not change the losses
        // of another.
        std::mt19937 random(1234);
        std::uniform_real_distribution<double> uniform(0, 1);
        std::vector<Arrival> arrivals;
        QelTime t = 5000 * kMs;
        for (int i = 0; i < p.packets; ++i)
        {
            t += 10 * kMs;
            // lossEvery 25 drops i = 24, 49 and so on. With a probability of 0 the generator is
            // not drawn from at all.
            bool lose = (p.lossEvery && i % p.lossEvery == p.lossEvery - 1) ||
                        (p.lossProbability > 0 && uniform(random) < p.lossProbability);
            // The pattern ends with a clean run, so that every packet settles.
            if (lose && i > 0 && i < p.packets - 20)
            {
                // The loop adds one itself, so a burst of 3 leaves out three numbers. The clock
                // moved only once for them, so the whole burst takes 10 ms, well inside the 100 ms
                // round trip of that pattern.
                i += p.burst - 1;
                continue;
            }
            arrivals.push_back({(p.first + static_cast<uint32_t>(i)) & 0xFFFFFF, t, p.rtt});
            size_t n = arrivals.size();
            // Only the numbers change places, so arrival times keep rising and the higher number
            // comes first. The limits leave the very first packet and the end of the run in order.
            if (p.swapAdjacent && n > 2 && n < static_cast<size_t>(p.packets) - 40 &&
                uniform(random) < 0.05)
                std::swap(arrivals[n - 1].seq, arrivals[n - 2].seq);
        }
        scripted.push_back(arrivals);
    }
    std::vector<double> reference = ReferenceRates(scripted);
    // Has to stop the test on a mismatch, since the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(scripted.size(), reference.size());
    for (size_t i = 0; i < scripted.size(); ++i)
    {
        SCOPED_TRACE(patterns[i].name);
        LossRun run = Replay(scripted[i]);
        // The tracker's rate is a 32-bit fraction; dividing by 2^32 gives the probability the
        // script prints.
        double ours = QelLossEventTrackerGetRate(&run.tracker) / 4294967296.0;
        // A reference of 0 would shrink the 1 % tolerance below to 0 as well, and would mean that
        // the pattern had no loss to compare.
        ASSERT_GT(reference[i], 0);
        EXPECT_NEAR(ours, reference[i], reference[i] * 0.01);
    }
    QelMediaPayloadUninitialize();
}

} // namespace
