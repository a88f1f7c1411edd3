// Queue statistics, the process-wide delay histograms and the bandwidth
// manager.
#include <gtest/gtest.h>

#include "QelBandwidthManager.h"
#include "QelRateShaperTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

using namespace qelrs;

// Checks the figures a shaper reports about its queues, the delay histograms shared by the
// process, and the manager that holds shapers and bit-rate trackers per source. Time is a manual
// clock: a test sets it, feeds packets and runs the timer by hand, so delays come out as exact
// numbers. The parameters must be changed before Build, which constructs the object from them. The
// histogram calls take no shaper, so their switch, log interval and counts are not bound to a
// single object.
constexpr uint32_t NORM = QEL_RATE_SHAPER_QUEUE_NORM;
constexpr uint32_t HIGH = QEL_RATE_SHAPER_QUEUE_HIGH;

class StatsTest : public ShaperTest
{
};

TEST_F(StatsTest, Fullness)
{
    params.queueSize = 2000;
    Build();
    for (uintptr_t id = 1; id <= 1000; ++id)
        ASSERT_TRUE(Feed(id, 10, NORM, 0));
    uint32_t perMille = 0, packets = 0;
    QelUint64 bytes = 0;
    // The return value is in percent and the first output in per mille: 1000 of 2000 packets give
    // 50 and 500.
    EXPECT_EQ(QelRateShaperGetFullness(&shaper, NORM, &perMille, &packets, &bytes), 50u);
    EXPECT_EQ(perMille, 500u);
    EXPECT_EQ(packets, 1000u);
    EXPECT_EQ(bytes, 10000u);
    // Outputs the caller does not need may be null.
    EXPECT_EQ(QelRateShaperGetFullness(&shaper, HIGH, &perMille, nullptr, nullptr), 0u);
    EXPECT_EQ(perMille, 0u);
}

TEST_F(StatsTest, DelaysOfTheQueues)
{
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    for (uintptr_t id = 1; id <= 10; ++id)
        ASSERT_TRUE(Feed(id, 1250, NORM, 0));
    for (uintptr_t id = 11; id <= 12; ++id)
        ASSERT_TRUE(Feed(id, 1250, HIGH, 0));
    // 12 500 bytes in NORM behind 2 500 in HIGH at 1 Mbit/s.
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 0, 0, kStart), 120u);
    // Two packets of 1250 bytes are 20,000 bits, 20 ms at 1 Mbit/s. NORM waits for these as well
    // as its own 100 ms.
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, HIGH, 0, 0, kStart), 20u);
    // Kind 1 is the age of the queue, here 30 ms since the feeds at kStart. The read itself also
    // adds a 30 ms sample, which the mean below includes.
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 1, 0, kStart + 30 * kMs), 30u);
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 2, 0, kStart), 0u); // no such kind

    // Over the last second the age tracker holds the ten feeds' 0, then 30
    // and 60 ms as read (each read counts its current value).
    QelRateShaperGetDelay(&shaper, NORM, 1, 0, kStart + 60 * kMs);
    // This read adds a second 60 before the mean is taken: 30 + 60 + 60 = 150 over ten feeds and
    // three reads, 11 in whole milliseconds.
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 1, 1, kStart + 60 * kMs), 150u / 13); // mean
    // The largest of the completed buckets: the 60 ms bucket is the newest.
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 1, 2, kStart + 60 * kMs), 30u);
    // Still 0 although ages of 30 and 60 ms were read, because reads do not raise this maximum and
    // the timer has not run yet.
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 1, 3, kStart + 60 * kMs), 0u); // since start

    // The odd starting values show that the call really writes a 0 rather than leaving the output
    // alone.
    uint32_t delay = 9, packets = 9, droppedCount = 9;
    int32_t dropLevel = 0;
    // QelRateShaperGetSts takes no time argument, so the clock itself has to be moved.
    QelTimeSetManualMonotonicTimeForTesting(kStart + 60 * kMs);
    QelRateShaperGetSts(&shaper, NORM, 0, 0, &delay, &packets, &droppedCount, &dropLevel);
    EXPECT_EQ(delay, 120u);
    EXPECT_EQ(packets, 10u);
    EXPECT_EQ(droppedCount, 0u);
    // 8 is the level while nothing has been dropped for lateness; it falls from there.
    EXPECT_EQ(dropLevel, 8);
    QelRateShaperSetAvailBandwidth(&shaper, 0);
    QelRateShaperGetSts(&shaper, NORM, 0, 0, &delay, &packets, &droppedCount, &dropLevel);
    EXPECT_EQ(delay, 0u); // no p-delay without bandwidth
    EXPECT_EQ(packets, 10u);

    // The timer's updates raise the maxima since start.
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    RunAt(kStart + 60 * kMs);
    EXPECT_GT(QelRateShaperGetDelay(&shaper, NORM, 1, 3, kStart + 60 * kMs), 0u);
}

TEST_F(StatsTest, WithoutStatisticsOnlyTheCurrentValue)
{
    params.statsEnabled = 0;
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    ASSERT_TRUE(Feed(1, 1250, NORM, 0));
    // With statistics off, all four types fall back to the current value: 1250 bytes at 1 Mbit/s
    // take 10 ms.
    for (uint32_t statType = 0; statType < 4; ++statType)
        EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 0, statType, kStart), 10u) << statType;
    uint32_t delay = 9, packets = 9, droppedCount = 9;
    int32_t dropLevel = -1;
    // One packet is queued, yet the three counts are written as 0. The drop level is not written
    // at all, so a caller has to initialise it.
    QelRateShaperGetSts(&shaper, NORM, 0, 0, &delay, &packets, &droppedCount, &dropLevel);
    EXPECT_EQ(delay, 0u);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(droppedCount, 0u);
    EXPECT_EQ(dropLevel, -1); // left as it was
}

// Sends one small packet through an idle timer that fires late by delay.
class DelayStatsTest : public StatsTest
{
  protected:
    // The feed arms the idle timer for the present moment, so running it later by delay makes the
    // timer skew and the packet's time in the queue both equal delay.
    void SendLate(uintptr_t id, QelTime delay)
    {
        ASSERT_TRUE(Feed(id, 10, NORM, 0));
        RunAt(Now() + delay);
        // The timer must be idle again, or the next feed would not arm it afresh and the next skew
        // would be measured from an older wake-up. A failure here leaves only this helper, not the
        // calling test.
        ASSERT_EQ(shaper.timerRunning, 0);
    }
};

TEST_F(DelayStatsTest, TimerSkewAndQueueingHistograms)
{
    Build();
    // Turns the periodic report off. It would otherwise come with the first packet sent and empty
    // the histograms before they are read.
    QelRateShaperDelayStatsSetLogInterval(0);
    SendLate(1, 3 * kMs); // counted nowhere while disabled
    QelRateShaperDelayStatsEnable(true);
    for (QelTime delay : {3 * kMs, 4 * kMs, 7 * kMs, 5000 * kMs})
        SendLate(2, delay);

    QelRateShaperDelayStats stats;
    ASSERT_TRUE(QelRateShaperGetDelayStats(&stats));
    // Bucket 0 holds delays below 4 ms and each later one starts at twice the previous bound: 4, 8
    // and so on up to 4096 for bucket 11. So 3 ms falls in bucket 0, 4 and 7 ms in bucket 1 and
    // 5000 ms in bucket 11.
    const QelUint64 expected[12] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int b = 0; b < 12; ++b)
    {
        EXPECT_EQ(stats.timerSkew.buckets[b], expected[b]) << b;
        EXPECT_EQ(stats.txQueue.buckets[b], expected[b]) << b;
    }
    EXPECT_EQ(stats.timerSkew.total, 4u);
    EXPECT_EQ(stats.sendCb.total, 4u);
    // The callback does not move the manual clock, so all four sends take 0 ms.
    EXPECT_EQ(stats.sendCb.buckets[0], 4u);
    uint32_t percent[12];
    QelRateShaperGetTimerDelayStats(percent);
    // Shares are in hundredths of a percent: one of four is 2500, two of four 5000.
    EXPECT_EQ(percent[0], 2500u);
    EXPECT_EQ(percent[1], 5000u);
    EXPECT_EQ(percent[11], 2500u);
    EXPECT_EQ(QelRateShaperGetMaxTimerDelay(), 5000u);
    EXPECT_EQ(QelRateShaperGetMaxTxDelay(), 5000u);

    QelRateShaperClearDelayStats();
    QelRateShaperGetTxDelayStats(percent);
    EXPECT_EQ(percent[1], 0u);
    QelRateShaperDelayStatsEnable(false);
    // False means the statistics are disabled; merely empty histograms still return true, as the
    // next test shows.
    EXPECT_FALSE(QelRateShaperGetDelayStats(&stats));
    EXPECT_EQ(QelRateShaperGetMaxTxDelay(), 0u);
}

TEST_F(DelayStatsTest, PeriodicReportStartsTheHistogramsAfresh)
{
    Build();
    LogCapture log({"QelRateShaperDelayStats"});
    QelRateShaperDelayStatsEnable(true);
    SendLate(1, 5 * kMs); // the first packet sent reports at once
    ASSERT_EQ(log.Count("txQueue"), 1u);
    const std::string report = log.Find("txQueue")[0].message;
    EXPECT_NE(report.find("\n    range  \t  txQueue\t  tmrSkew\t  sendCb\n"), std::string::npos);
    // 5 ms falls in the bucket from 4 ms for the queue and the skew, while the send callback took
    // no time and so has no share here.
    EXPECT_NE(report.find("    4+ ms:\t 100.00%\t 100.00%\t   0.00%\n"), std::string::npos);
    EXPECT_NE(report.find(" 4096+ ms:\t   0.00%"), std::string::npos);
    QelRateShaperDelayStats stats;
    // The report has reset the counts but left the statistics enabled.
    ASSERT_TRUE(QelRateShaperGetDelayStats(&stats));
    EXPECT_EQ(stats.txQueue.total, 0u);

    // The first report came at kStart + 5 ms. This packet leaves at 9.001 s, less than 10 s later,
    // so no report is due; the next one leaves 10.001 s after the first report.
    QelTimeSetManualMonotonicTimeForTesting(kStart + 9 * kSecond);
    SendLate(2, kMs);
    EXPECT_EQ(log.Count("txQueue"), 1u);
    QelTimeSetManualMonotonicTimeForTesting(kStart + 10 * kSecond +
                                            5 * kMs); // the first report + 10 s
    SendLate(3, kMs);
    EXPECT_EQ(log.Count("txQueue"), 2u);
}

// ---------------------------------------------------------------- bandwidth manager

class BandwidthManagerTest : public ManualClockTest
{
  protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        for (QelRateShaperParams& p : params)
            p = DefaultParams();
        // A queue size of 0 turns shaping off for source 1, which lets the tests compare shaped
        // and unshaped sources.
        params[1].queueSize = 0; // audio is not shaped
    }
    void TearDown() override
    {
        // Only a manager that Build completed is destructed. The failure test never sets built, as
        // a failed construction leaves nothing to destruct.
        if (built)
            QelBandwidthManagerDestruct(&manager);
        ManualClockTest::TearDown();
    }
    void Build()
    {
        // The fixture itself is the user data, so the static callbacks can count sends and drops
        // in it.
        ASSERT_NE(QelBandwidthManagerConstruct(&manager, allocator.Get(), &tm, this, &OnSend,
                                               &OnDrop, params),
                  nullptr);
        built = true;
    }
    static bool OnSend(void* data, void*, uint32_t, uint32_t)
    {
        ++static_cast<BandwidthManagerTest*>(data)->sends;
        return true;
    }
    static void OnDrop(void* data, void*) { ++static_cast<BandwidthManagerTest*>(data)->drops; }

    TestAllocator allocator;
    QelRateShaperParams params[3];
    QelBandwidthManager manager;
    bool built = false;
    int sends = 0;
    int drops = 0;
};

TEST_F(BandwidthManagerTest, RoutesToTheSourcesShapers)
{
    Build();
    EXPECT_TRUE(QelBandwidthManagerSend(&manager, 0, Packet(1), 100, 1, 1, NORM, 2, 7));
    EXPECT_TRUE(QelBandwidthManagerSend(&manager, 2, Packet(2), 100, 1, 1, NORM, 2, 7));
    // Audio is unshaped and text has no source: the caller sends itself.
    EXPECT_FALSE(QelBandwidthManagerSend(&manager, 1, Packet(3), 100, 1, 1, NORM, 2, 7));
    EXPECT_FALSE(QelBandwidthManagerSend(&manager, 3, Packet(4), 100, 1, 1, NORM, 2, 7));
    EXPECT_EQ(QelBandwidthManagerGetRateShaper(&manager, 3), nullptr);
    // The unshaped source still has a shaper object, so a non-null pointer does not mean that its
    // packets are queued.
    EXPECT_NE(QelBandwidthManagerGetRateShaper(&manager, 1), nullptr);

    QelBandwidthManagerSetAvailBandwidth(&manager, 0, 2000000);
    EXPECT_EQ(QelBandwidthManagerGetAvailBandwidth(&manager, 0), 2000000u);
    EXPECT_EQ(QelBandwidthManagerGetAvailBandwidth(&manager, 1), 0u);
    // 100 bytes at 2 Mbit/s take 0.4 ms, which is 0 in whole milliseconds although a packet is
    // waiting.
    EXPECT_EQ(QelBandwidthManagerGetLeakyBucketDelay(&manager, 0, NORM, 0, 0, kStart), 0u);
    uint32_t packets = 0;
    EXPECT_EQ(
        QelBandwidthManagerGetLeakyBucketFullness(&manager, 0, NORM, nullptr, &packets, nullptr),
        1u);
    EXPECT_EQ(packets, 1u);
    // The 7 matches the last argument of the send to source 2. Its packet ends in the drop
    // callback, which leaves only the video packet to be sent below.
    EXPECT_EQ(QelBandwidthManagerRemoveSourceFromLeakyBucket(&manager, 2, 7, 0, 0), 1u);
    RunUntil(kStart + 20 * kMs);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(std::string(QelBandwidthManagerGetDescription(&manager, 0)), "[Video]");
    EXPECT_EQ(std::string(QelBandwidthManagerGetDescription(&manager, 2)), "[Data ]");
    // The default tag does not count as a description; only one that was set does.
    EXPECT_FALSE(QelBandwidthManagerHasDescription(&manager, 0));
}

TEST_F(BandwidthManagerTest, BitRatesPerSourceAndOverall)
{
    Build();
    QelBandwidthManagerUpdateBitRate(&manager, 1, 0, 8000, kStart); // unshaped, still counted
    QelBandwidthManagerUpdateBitRate(&manager, 5, 9, 3000, kStart);
    QelBandwidthManagerUpdateBitRate(&manager, 0, 9, 1000, kStart); // out of range: overall
    QelBandwidthManagerUpdateBitRate(&manager, 4, 0, 500, kStart);  // no such source
    EXPECT_EQ(QelBandwidthManagerGetBitRate(&manager, 1, 0, kStart), 8000u);
    // Source 5 is the overall rate. It holds 3000 + 1000 from the two updates that went to it
    // directly; the 8000 of source 1 are not added in.
    EXPECT_EQ(QelBandwidthManagerGetBitRate(&manager, 5, 0, kStart), 4000u);
    EXPECT_EQ(QelBandwidthManagerGetBitRate(&manager, 4, 0, kStart), 0u);
    EXPECT_EQ(QelBandwidthManagerGetBitRateTracker(&manager, 4, 0), nullptr);
    EXPECT_EQ(QelBandwidthManagerGetRateTracker(&manager, 4, 0), nullptr);
    EXPECT_EQ(QelBandwidthManagerGetRateTracker(&manager, 1, 0),
              QelBandwidthManagerGetBitRateTracker(&manager, 1, 0));
    // A later, much smaller update does not displace the maximum.
    QelBandwidthManagerUpdateBitRate(&manager, 1, 0, 1, kStart + 30 * kMs);
    EXPECT_EQ(QelBandwidthManagerGetMax(&manager, 1, 0, kStart + 30 * kMs), 8000u);

    // Stopping source 5 stops all the sources, while the start that follows brings back only
    // video.
    QelBandwidthManagerStopSource(&manager, 5);
    QelBandwidthManagerStartSource(&manager, 0);
    // Starting a source revives its shaper but not its bit-rate trackers, so this update is not
    // counted and each rate in the loops below reads 0. The loops also run over source 4 and
    // tracker numbers that are out of range.
    QelBandwidthManagerUpdateBitRate(&manager, 0, 0, 8000, kStart);
    for (uint32_t source = 0; source <= 5; ++source)
        for (uint32_t tracker = 0; tracker <= 9; ++tracker)
            EXPECT_EQ(QelBandwidthManagerGetBitRate(&manager, source, tracker, kStart), 0u);
    EXPECT_EQ(QelBandwidthManagerGetBitRateTracker(&manager, 1, 0), nullptr);
    // The shapers were stopped too; the video source was started again.
    EXPECT_TRUE(QelBandwidthManagerSend(&manager, 0, Packet(1), 100, 1, 1, NORM, 2, 7));
    EXPECT_FALSE(QelBandwidthManagerSend(&manager, 2, Packet(2), 100, 1, 1, NORM, 2, 7));
}

TEST_F(BandwidthManagerTest, DescriptionPrefixesTheShapersLines)
{
    Build();
    LogCapture log({"QelRateShaperFeed"});
    QelBandwidthManagerSetDescription(&manager, "Video", 0);
    EXPECT_TRUE(QelBandwidthManagerHasDescription(&manager, 0));
    // The set name follows the fixed tag of the source. The prefix ends in a space and the log
    // line starts with one, hence the two spaces in the line counted below.
    EXPECT_EQ(std::string(QelBandwidthManagerGetDescription(&manager, 0)), "[Video] Video : ");
    ASSERT_TRUE(QelBandwidthManagerSend(&manager, 0, Packet(1), 100, 1, 1, NORM, 2, 7));
    ASSERT_EQ(log.Count("[Video] Video :  Feed: len  100"), 1u);
    QelBandwidthManagerSetDescription(&manager, "Screen", 1); // unshaped: nothing to name
    EXPECT_FALSE(QelBandwidthManagerHasDescription(&manager, 1));
}

TEST_F(BandwidthManagerTest, ThresholdsAndShutDown)
{
    Build();
    // Static so that the lambda can reach it without a capture and still convert to a plain
    // function pointer. It is reset because a static keeps its value when the test is repeated in
    // one process.
    static int crossings;
    crossings = 0;
    // With a limit of 2, the second packet brings the one crossing. Calls that report the limit as
    // no longer crossed are not counted.
    QelBandwidthManagerRegisterLeakyBucketThreshold(
        &manager, 0, QEL_RATE_SHAPER_THRESHOLD_FRAMES, 2,
        [](void*, uint32_t, bool crossed) { crossings += crossed ? 1 : 0; }, nullptr);
    ASSERT_TRUE(QelBandwidthManagerSend(&manager, 0, Packet(1), 100, 1, 1, NORM, 2, 7));
    ASSERT_TRUE(QelBandwidthManagerSend(&manager, 0, Packet(2), 100, 2, 2, NORM, 2, 7));
    EXPECT_EQ(crossings, 1);
    QelBandwidthManagerUnregisterLeakyBucketThreshold(&manager, 0, QEL_RATE_SHAPER_THRESHOLD_ALL);
    uint32_t delay, packets, droppedCount;
    int32_t dropLevel = 0;
    QelBandwidthManagerGetLeakyBucketSts(&manager, 0, NORM, 1, 0, &delay, &packets, &droppedCount,
                                         &dropLevel);
    EXPECT_EQ(packets, 2u);
    EXPECT_EQ(dropLevel, 8);
    // Source 5 again stands for all sources: both queued video packets go to the drop callback.
    QelBandwidthManagerShutDownSource(&manager, 5);
    EXPECT_EQ(drops, 2);
    EXPECT_EQ(QelBandwidthManagerGetBitRate(&manager, 0, 0, kStart), 0u);
    // The manager just stores this time for its caller; it is 0 until set.
    EXPECT_EQ(QelBandwidthManagerGetLastReallocTime(&manager), 0);
    QelBandwidthManagerSetLastReallocTime(&manager, kStart);
    EXPECT_EQ(QelBandwidthManagerGetLastReallocTime(&manager), kStart);
}

TEST_F(BandwidthManagerTest, ConstructionFailureUnwinds)
{
    // A zero threshold makes the construction fail at the third source, so whatever was allocated
    // for the earlier ones has to be given back. The live block count checks that.
    params[2].delayThreshold[7] = 0; // the data source cannot be built
    EXPECT_EQ(QelBandwidthManagerConstruct(&manager, allocator.Get(), &tm, this, &OnSend, &OnDrop,
                                           params),
              nullptr);
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
    // Valid parameters again, so that the second attempt can fail only through the allocator. The
    // same storage is used anew without a destruct in between.
    params[2] = DefaultParams();
    allocator.FailOnCall(2); // the video shaper's second queue
    EXPECT_EQ(QelBandwidthManagerConstruct(&manager, allocator.Get(), &tm, this, &OnSend, &OnDrop,
                                           params),
              nullptr);
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
}

} // namespace
