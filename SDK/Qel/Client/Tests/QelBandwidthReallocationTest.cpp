// The uplink reallocation's arithmetic: the interpolation tables, audio
// first, the video and data split by the data queue's delay (and its decay
// run by run), the video and data corrections by their own delays, the RTCP
// shares per connection, and budgets and delays large enough to wrap 32-bit
// products.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QelBandwidthReallocation.h"

namespace
{

// Types index the input and result arrays: video 0, audio 1, data 2. The expected arrays in the
// table below follow the same order.
constexpr uint32_t V = 0;
constexpr uint32_t A = 1;
constexpr uint32_t D = 2;
// The largest 32-bit value serves both as an unlimited available send bandwidth and as the data
// delay when bits wait at rate 0.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

TEST(BandwidthReallocationTables, PercentAndDelayPercent)
{
    // Values between table points are interpolated: 25 lies between 5 (20 %) and 30 (30 %), giving
    // 20 + 20 × 10 / 25 = 28. Past 100 the answer drops to 0, so callers have to cap their
    // argument first.
    const std::vector<std::pair<uint32_t, uint32_t>> percent = {
        {1, 5}, {2, 10}, {5, 20}, {25, 28}, {30, 30}, {40, 40}, {89, 74}, {100, 100}, {101, 0}};
    for (auto [x, y] : percent)
        EXPECT_EQ(y, QelBandwidthReallocationPercent(x)) << "x " << x;
    // A delay counts in tenths of its milliseconds: 250 ms looks up 25 and gives 28. From 1010 ms
    // on, the index would pass 100, where the other table answers 0, so these rows pin the cap at
    // 100. The row 42949673 times 100 is 4294967300, just 4 above 2^32.
    const std::vector<std::pair<uint32_t, uint32_t>> delay = {
        {0, 5},
        {19, 5},
        {20, 10},
        {250, 28},
        {400, 40},
        {1009, 100},
        {1010, 100},
        {5000, 100},
        {42949673, 100}, // wraps to 4 in 32 bits
        {0xFFFFFFFEu, 100}};
    for (auto [d, y] : delay)
        EXPECT_EQ(y, QelBandwidthReallocationDelayPercent(d)) << "d " << d;
}

// Video on slot 0, audio on 1, data on 2; nothing enabled; no limit but the
// budget given.
QelBandwidthReallocationInputs Base(uint32_t budget)
{
    // Zeroed first, so every source, delay, age and rate a case does not set is 0.
    QelBandwidthReallocationInputs in{};
    in.maxSendBandwidth = budget;
    in.availableSendBandwidth = kUnknown;
    in.remoteReceiveBandwidth = 100000000;
    for (uint32_t t = 0; t < 3; ++t)
    {
        in.hasConnection[t] = true;
        // Each type starts on a connection of its own; a case makes two types share one by
        // overwriting a slot.
        in.connectionSlot[t] = t;
    }
    in.connectionSlot[3] = 3;
    in.connectionSlot[4] = 4;
    return in;
}

// The maximum and the encoder limit are separate here because one case sets them apart to show
// that the lower one wins.
void Audio(QelBandwidthReallocationInputs& in, uint32_t minimum, uint32_t maximum, uint32_t maxEnc)
{
    in.sources[A] = 1;
    in.minimumBitRate[A] = minimum;
    in.maximumBitRate[A] = maximum;
    in.maxEncode[A] = maxEnc;
}

// The maximum and the encoder limit are the same value, so maxEnc alone caps the video target.
void Video(QelBandwidthReallocationInputs& in, uint32_t vmin, uint32_t maxEnc)
{
    in.sources[V] = 1;
    in.minimumBitRate[V] = vmin;
    in.maximumBitRate[V] = maxEnc;
    in.maxEncode[V] = maxEnc;
}

// In the table, quality 3 scales the data share by the queue's delay, while quality 2 takes the
// full 40 % whatever the delay.
void Data(QelBandwidthReallocationInputs& in, uint32_t amin, uint32_t maxEnc, uint32_t quality,
          uint32_t delay)
{
    in.sources[D] = 1;
    in.minimumBitRate[D] = amin;
    in.maximumBitRate[D] = maxEnc;
    in.maxEncode[D] = maxEnc;
    in.applicationQuality = quality;
    in.applicationDelay = delay;
}

// One row of the table. setUp has to assign a whole Base first, because the inputs it receives are
// uninitialized.
struct Case
{
    std::string name;
    std::function<void(QelBandwidthReallocationInputs&)> setUp;
    // The data delay remembered from the previous run, in ms; a run replaces it with stateAfter.
    uint64_t stateBefore;
    // The expected return value. When it is false, alloc and target are not compared and the rows
    // leave them empty.
    bool changes;
    uint32_t budget; // after audio
    uint32_t alloc[3];
    // What each type is given of the budget. The target may differ from it: lower after a delay
    // correction or encoder cap, higher when a minimum is restored.
    uint32_t target[3];
    uint64_t stateAfter;
    // Extra checks on the result, or nullptr for none; it runs only for rows that change
    // something.
    std::function<void(const QelBandwidthReallocationResult&)> more;
};

TEST(BandwidthReallocation, DivisionTable)
{
    const std::vector<Case> cases = {
        {"remote receive bandwidth 0 changes nothing",
         [](auto& in)
         {
             in = Base(1000000);
             // The remote limit of 0 beats the local 1000000, so the budget is 0 and even audio's
             // minimum is not handed out.
             in.remoteReceiveBandwidth = 0;
             Audio(in, 32000, 64000, 64000);
         },
         7,
         false,
         0,
         {},
         {},
         7,
         nullptr},
        {"nothing enabled changes nothing",
         [](auto& in) { in = Base(1000000); },
         7,
         false,
         1000000,
         {},
         {},
         7,
         nullptr},
        {"audio below its maximum gets its minimum",
         [](auto& in)
         {
             in = Base(50000);
             // 50000 cannot hold the maximum of 64000, so audio takes 32000 and leaves 18000. The
             // target stays at 64000.
             Audio(in, 32000, 64000, 64000);
         },
         0,
         true,
         18000,
         {0, 32000, 0},
         {0, 64000, 0},
         0,
         nullptr},
        {"audio with room gets its maximum",
         [](auto& in)
         {
             in = Base(1000000);
             // 1000000 less audio's 64000 leaves 936000 for the other types.
             Audio(in, 32000, 64000, 64000);
         },
         0,
         true,
         936000,
         {0, 64000, 0},
         {0, 64000, 0},
         0,
         nullptr},
        {"audio never above what its encoders can use",
         [](auto& in)
         {
             in = Base(1000000);
             // The encoder limit of 48000 is below the maximum of 64000, so the 16000 audio cannot
             // use stays in the budget.
             Audio(in, 32000, 64000, 48000);
         },
         0,
         true,
         952000,
         {0, 48000, 0},
         {0, 48000, 0},
         0,
         nullptr},
        {"video and data below the video minimum: four fifths and one fifth",
         [](auto& in)
         {
             in = Base(300000);
             // The budget of 300000 is below video's minimum of 400000, so it is split 240000 to
             // 60000. Only the video target is then raised to the minimum.
             Video(in, 400000, 1000000);
             Data(in, 0, 1000000, 3, 0);
         },
         0,
         true,
         300000,
         {240000, 0, 60000},
         {400000, 0, 60000},
         0,
         nullptr},
        {"an emptied data queue halves the remembered delay: 800 to 400",
         [](auto& in)
         {
             in = Base(1000000);
             // The reported delay is 0 but 800 is remembered, so the run works with 400. That
             // gives 40 % of the 40 % data share, which is 16 % or 160000.
             Video(in, 100000, 2000000);
             Data(in, 0, 1000000, 3, 0);
         },
         800,
         true,
         1000000,
         {840000, 0, 160000},
         {840000, 0, 160000},
         400,
         nullptr},
        {"and 400 to 200",
         [](auto& in)
         {
             in = Base(1000000);
             // Half of 400 is 200 ms, which interpolates to 26 %. 40 % times 26 % is 10.4 %, or
             // 104000 for data.
             Video(in, 100000, 2000000);
             Data(in, 0, 1000000, 3, 0);
         },
         400,
         true,
         1000000,
         {896000, 0, 104000},
         {896000, 0, 104000},
         200,
         nullptr},
        {"bits waiting at rate 0: data gets 40 % of what audio left",
         [](auto& in)
         {
             in = Base(1064000);
             // Audio takes its 64000 first, so the 40 % applies to exactly 1000000. The unknown
             // delay is also what the state remembers.
             Audio(in, 32000, 64000, 64000);
             Video(in, 100000, 2000000);
             Data(in, 0, 1000000, 3, kUnknown);
         },
         0,
         true,
         1000000,
         {600000, 64000, 400000},
         {600000, 64000, 400000},
         kUnknown,
         nullptr},
        {"data delay 250 ms at quality 3: 40 % times Percent(25) = 28 %",
         [](auto& in)
         {
             in = Base(1000000);
             // 40 % times 28 % is 11.2 %, or 112000. A delay above the remembered one replaces it
             // at once: 0 becomes 250.
             Video(in, 100000, 2000000);
             Data(in, 0, 1000000, 3, 250);
         },
         0,
         true,
         1000000,
         {888000, 0, 112000},
         {888000, 0, 112000},
         250,
         nullptr},
        {"data delay at low quality: the full 40 %",
         [](auto& in)
         {
             in = Base(1000000);
             // Same delay as the row before; only the quality differs, and data rises from 112000
             // to 400000.
             Video(in, 100000, 2000000);
             Data(in, 0, 1000000, 2, 250);
         },
         0,
         true,
         1000000,
         {600000, 0, 400000},
         {600000, 0, 400000},
         250,
         nullptr},
        {"no data delay: data gets 1000 and video's surplus over 110 % of its target",
         [](auto& in)
         {
             in = Base(1000000);
             // Data starts with 1000 and video with 999000. Video keeps 110 % of 500000, which is
             // 550000, and the other 449000 brings data to 450000.
             Video(in, 100000, 500000);
             Data(in, 0, 1000000, 3, 0);
         },
         0,
         true,
         1000000,
         {550000, 0, 450000},
         {500000, 0, 450000},
         0,
         nullptr},
        {"30 fps and 297 ms of video queue halve the video target",
         [](auto& in)
         {
             in = Base(1000000);
             // 30 frames per second set a threshold of 99 ms, and the delay of 297 is three times
             // that. The allocation stays at 1000000, since the correction touches only the
             // target.
             Video(in, 100000, 2000000);
             in.videoFrameRate = 30;
             in.videoDelay = 297;
         },
         0,
         true,
         1000000,
         {1000000, 0, 0},
         {500000, 0, 0},
         0,
         [](const QelBandwidthReallocationResult& r)
         {
             EXPECT_TRUE(r.setsDelayThreshold);
             EXPECT_EQ(99u, r.videoDelayThreshold);
             EXPECT_EQ(297u, r.videoDelay);
         }},
        {"video delay far above the threshold: the minimum is not restored",
         [](auto& in)
         {
             in = Base(1000000);
             // The correction takes the target to 0, and the minimum of 100000 does not lift it
             // again.
             Video(in, 100000, 2000000);
             in.videoFrameRate = 30;
             in.videoDelay = 700;
         },
         0,
         true,
         1000000,
         {1000000, 0, 0},
         {0, 0, 0},
         0,
         nullptr},
        {"a frame rate out of range leaves the threshold alone",
         [](auto& in)
         {
             in = Base(1000000);
             // A rate of 1 sets no threshold, yet the delay correction still runs: 125 ms halves
             // the target.
             Video(in, 100000, 2000000);
             in.videoFrameRate = 1;
             in.videoDelay = 125;
         },
         0,
         true,
         1000000,
         {1000000, 0, 0},
         {500000, 0, 0},
         0,
         [](const QelBandwidthReallocationResult& r) { EXPECT_FALSE(r.setsDelayThreshold); }},
        {"a data packet older than 1000 ms: target 0, minimum not restored",
         [](auto& in)
         {
             in = Base(1000000);
             // An age of 1001 ms is just past the limit, so the target is 0 despite the minimum of
             // 50000. The allocation keeps the whole budget.
             Data(in, 50000, 1000000, 3, 0);
             in.applicationAge = 1001;
         },
         0,
         true,
         1000000,
         {0, 0, 1000000},
         {0, 0, 0},
         0,
         nullptr},
        {"a young data queue keeps the data minimum",
         [](auto& in)
         {
             in = Base(30000);
             // The allocation cannot exceed the budget of 30000, but the target is still raised to
             // the minimum of 50000.
             Data(in, 50000, 1000000, 3, 0);
             in.applicationAge = 499;
         },
         0,
         true,
         30000,
         {0, 0, 30000},
         {0, 0, 50000},
         0,
         nullptr},
        {"RTCP: 500000 with nothing received gets 25000, an idle connection 10000",
         [](auto& in)
         {
             in = Base(500000);
             // The RTCP share is 5 %: 500000 gives 25000. Audio sends and receives nothing, so its
             // share is 0 while its connection still gets 10000.
             Video(in, 100000, 2000000);
         },
         0,
         true,
         500000,
         {500000, 0, 0},
         {500000, 0, 0},
         0,
         [](const QelBandwidthReallocationResult& r)
         {
             EXPECT_EQ(25000u, r.rtcp[V]);
             EXPECT_EQ(25000u, r.sessionBandwidth[V]);
             EXPECT_EQ(0u, r.rtcp[A]);
             EXPECT_EQ(10000u, r.sessionBandwidth[A]);
         }},
        {"RTCP of types on one connection adds up; what is received counts",
         [](auto& in)
         {
             in = Base(1000000);
             Video(in, 100000, 2000000);
             Data(in, 0, 1000000, 3, 250);
             // Data joins video on slot 0. 5 % of 888000 is 44400 and 5 % of 112000 is 5600, and
             // the sum of 50000 shows up in data's entry, while video's holds only its own part.
             in.connectionSlot[D] = 0;
             // Audio sends nothing, so its 20000 comes entirely from 5 % of the 400000 received.
             in.receiveBitRate[A] = 400000;
         },
         0,
         true,
         1000000,
         {888000, 0, 112000},
         {888000, 0, 112000},
         250,
         [](const QelBandwidthReallocationResult& r)
         {
             EXPECT_EQ(44400u, r.rtcp[V]);
             EXPECT_EQ(20000u, r.rtcp[A]);
             EXPECT_EQ(5600u, r.rtcp[D]);
             EXPECT_EQ(44400u, r.sessionBandwidth[V]);
             EXPECT_EQ(20000u, r.sessionBandwidth[A]);
             EXPECT_EQ(50000u, r.sessionBandwidth[D]);
         }},
        // 99936000 × 60 and 0xFFFFFFFE × 100 wrap in 32 bits.
        {"100 Mbit/s with a data delay of 0xFFFFFFFE ms",
         [](auto& in)
         {
             in = Base(100000000);
             // Audio's 64000 leaves 99936000, which splits into 60 % or 59961600 for video and 40
             // % or 39974400 for data. The huge delay counts as 100 %, so data gets its full
             // share.
             Audio(in, 32000, 64000, 64000);
             Video(in, 100000, 100000000);
             Data(in, 0, 100000000, 3, 0xFFFFFFFEu);
         },
         0,
         true,
         99936000,
         {59961600, 64000, 39974400},
         {59961600, 64000, 39974400},
         0xFFFFFFFEu,
         nullptr},
        {"100 Mbit/s with the video queue far behind",
         [](auto& in)
         {
             in = Base(100000000);
             // 396 ms is four times the 99 ms threshold and leaves 34 % of the target, against
             // half at three times.
             Video(in, 100000, 100000000);
             in.videoFrameRate = 30;
             in.videoDelay = 396;
         },
         0,
         true,
         100000000,
         {100000000, 0, 0},
         {34000000, 0, 0},
         0,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelBandwidthReallocationInputs in;
        c.setUp(in);
        uint64_t state = c.stateBefore;
        QelBandwidthReallocationResult r;
        // The state goes in as the remembered delay and is updated in place, so it is compared
        // after the call.
        EXPECT_EQ(c.changes, QelBandwidthReallocationDivide(&in, &state, &r));
        // Checked even when nothing changes: the row with nothing enabled expects a false return
        // and still a budget of 1000000.
        EXPECT_EQ(c.budget, r.budget);
        EXPECT_EQ(c.stateAfter, state);
        if (!c.changes)
            continue;
        for (uint32_t t : {V, A, D})
        {
            EXPECT_EQ(c.alloc[t], r.alloc[t]) << "alloc of " << t;
            EXPECT_EQ(c.target[t], r.target[t]) << "target of " << t;
        }
        if (c.more)
            c.more(r);
    }
}

} // namespace
