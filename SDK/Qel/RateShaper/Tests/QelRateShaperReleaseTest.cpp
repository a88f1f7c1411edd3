// The release timer on the manual clock: pacing, polling without bandwidth,
// watch mode, late drops and the drop level's fall, the run cap, the idle
// timer and destruction while a run is in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "QelRateShaperTestSupport.h"
#include "QelRateShaperTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

using namespace qelrs;

constexpr uint32_t LOW = QEL_RATE_SHAPER_QUEUE_LOW;
constexpr uint32_t NORM = QEL_RATE_SHAPER_QUEUE_NORM;
constexpr uint32_t HIGH = QEL_RATE_SHAPER_QUEUE_HIGH;
constexpr QelTime kUs = 1000;

class ReleaseTest : public ShaperTest
{
  public:
    using ShaperTest::Feed;

  protected:
    std::vector<uintptr_t> SentIds() { return Ids(sent); }
    std::vector<uintptr_t> DroppedIds() { return Ids(dropped); }
};

TEST_F(ReleaseTest, PacketsLeaveAtTheAvailableBandwidth)
{
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    for (uintptr_t id = 1; id <= 20; ++id)
        ASSERT_TRUE(Feed(id, 1250, NORM, 0)); // 10 ms each at 1 Mbit/s
    RunUntil(kStart + 300 * kMs);
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(sent.front().at, kStart);
    // One packet per cycle; each wake-up is armed 50 us ahead of the finish.
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].at - sent[i - 1].at, 10 * kMs - 50 * kUs) << i;
    EXPECT_GT(sent.back().at - kStart, 185 * kMs);
    EXPECT_EQ(shaper.timerRunning, 0);
}

TEST_F(ReleaseTest, HighIsServedBeforeNormBeforeLow)
{
    Build();
    ASSERT_TRUE(Feed(1, 100, LOW, 0));
    ASSERT_TRUE(Feed(2, 100, NORM, 0));
    ASSERT_TRUE(Feed(3, 100, HIGH, 0));
    ASSERT_TRUE(Feed(4, 100, NORM, 0));
    RunUntil(kStart + 50 * kMs);
    EXPECT_EQ(SentIds(), (std::vector<uintptr_t>{3, 2, 4, 1}));
    EXPECT_EQ(sent[0].queue, HIGH);
    EXPECT_EQ(sent[3].queue, LOW);
}

TEST_F(ReleaseTest, ShortPacketsLeaveInBurstsAtTheTimerResolution)
{
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    for (uintptr_t id = 1; id <= 11; ++id)
        ASSERT_TRUE(Feed(id, 125, NORM, 0)); // 1 ms each
    const std::vector<QelTime> runs = RunUntil(kStart + 100 * kMs);
    ASSERT_EQ(sent.size(), 11u);
    // The first run sends one; the timer never comes back sooner than 5 ms.
    EXPECT_EQ(sent[1].at, kStart + 5 * kMs);
    EXPECT_EQ(sent[5].at, kStart + 5 * kMs);
    EXPECT_EQ(sent[6].at, kStart + 10 * kMs);
}

TEST_F(ReleaseTest, WithoutBandwidthNothingLeavesAndTheTimerPolls)
{
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 0);
    ASSERT_TRUE(Feed(1, 100, NORM, 0));
    const std::vector<QelTime> runs = RunUntil(kStart + 100 * kMs);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(runs.size(), 10u); // after the first run at the feed
    EXPECT_EQ(runs[0], kStart + 10 * kMs - 50 * kUs);
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_EQ(runs[i] - runs[i - 1], 10 * kMs - 50 * kUs);
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    RunUntil(kStart + 120 * kMs);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ReleaseTest, LongSleepsBecomeAWatchThatSeesARaisedBandwidth)
{
    Build();
    LogCapture log({"QelRateShaperWatch"});
    QelRateShaperSetAvailBandwidth(&shaper, 50000); // 1250 bytes take 200 ms
    ASSERT_TRUE(Feed(1, 1250, NORM, 0));
    ASSERT_TRUE(Feed(2, 1250, NORM, 0));
    const std::vector<QelTime> runs = RunUntil(kStart + 50 * kMs);
    EXPECT_EQ(SentIds(), (std::vector<uintptr_t>{1}));
    EXPECT_EQ(log.Count("WATCH ON  : sleep 200.00, avBw 50"), 1u);
    EXPECT_EQ(log.Count("WATCH CONT"), runs.size());
    EXPECT_EQ(runs.size(), 5u);
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_EQ(runs[i] - runs[i - 1], 10 * kMs);

    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    const QelTime raisedAt = Now();
    RunUntil(kStart + 100 * kMs);
    EXPECT_EQ(log.Count("WATCH OFF"), 1u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_LE(sent[1].at - raisedAt, 10 * kMs);
}

TEST_F(ReleaseTest, LateTopCategoryDropsLowerTheDropLevel)
{
    Build();
    LogCapture log({"QelRateShaperDrop"});
    QelRateShaperSetAvailBandwidth(&shaper, 10000); // 1500 bytes take 1.2 s
    // Two cat-0 packets hold the queue 1.2 s each; the cat-5 packets behind
    // them are late when they reach the head, the second group more than
    // 250 ms after the first. The cat-7 packets wait behind both.
    struct
    {
        uintptr_t id;
        QelUint64 bytes;
        uint8_t category;
    } first[] = {{1, 1500, 0}, {11, 25, 5}, {12, 25, 5}, {2, 1500, 0},
                 {21, 25, 5},  {22, 25, 5}, {71, 25, 7}, {72, 25, 7}};
    for (const auto& f : first)
        ASSERT_TRUE(Feed(f.id, f.bytes, NORM, f.category));
    RunUntil(kStart + 1050 * kMs);
    ASSERT_TRUE(Feed(51, 25, NORM, 5)); // category 5 stays in use
    RunUntil(kStart + 1100 * kMs);
    ASSERT_TRUE(Feed(3, 25, NORM, 0)); // category 7 unfed for 1.1 s: no longer in use
    EXPECT_EQ(shaper.categories[7].active.load(), 0);
    EXPECT_EQ(shaper.categories[5].active.load(), 1);

    RunUntil(kStart + 2000 * kMs);
    EXPECT_EQ(DroppedIds(), (std::vector<uintptr_t>{11, 12}));
    EXPECT_EQ(shaper.dropLevel.load(), 8);
    RunUntil(kStart + 3000 * kMs);
    EXPECT_EQ(shaper.dropLevel.load(), 7);
    EXPECT_EQ(log.Count("Drop level set to 7, 2 packets erased from queue 1"), 1u);
    EXPECT_EQ(SentIds(), (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(DroppedIds(), (std::vector<uintptr_t>{11, 12, 21, 22, 71, 72, 51}));
    uint32_t droppedCount = 0;
    QelRateShaperGetSts(&shaper, NORM, 0, 0, nullptr, nullptr, &droppedCount, nullptr);
    EXPECT_EQ(droppedCount, 7u);
}

TEST_F(ReleaseTest, LateNormPacketBelowTheTopCategoryIsSent)
{
    Build();
    ASSERT_TRUE(Feed(1, 100, NORM, 3));
    ASSERT_TRUE(Feed(2, 100, NORM, 5));
    ASSERT_TRUE(Feed(3, 100, NORM, 0));
    ASSERT_TRUE(Feed(4, 100, HIGH, 3));
    ASSERT_TRUE(Feed(5, 100, HIGH, 0));
    QelTimeSetManualMonotonicTimeForTesting(kStart + 500 * kMs); // everything is 500 ms old
    RunUntil(kStart + 600 * kMs);
    // HIGH knows no exception; in NORM category 3 is below the top category 5.
    EXPECT_EQ(SentIds(), (std::vector<uintptr_t>{5, 1, 3}));
    EXPECT_EQ(DroppedIds(), (std::vector<uintptr_t>{4, 2}));
}

TEST_F(ReleaseTest, RefusedSendsDoNotUseTheCycle)
{
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    sendAnswer = false;
    for (uintptr_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(Feed(id, 1250, NORM, 0));
    RunAt(kStart);
    ASSERT_EQ(sent.size(), 3u); // all weighed in the first cycle
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&shaper.txTracker, kStart), 0u);
    EXPECT_TRUE(dropped.empty());
}

TEST_F(ReleaseTest, IdleTimerIsStartedByTheNextFeed)
{
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    ASSERT_TRUE(Feed(1, 1250, NORM, 0));
    // The first run comes late: the cycle's finish is already past.
    EXPECT_EQ(RunAt(kStart + 50 * kMs), QEL_TIME_NEVER);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(shaper.timerRunning, 0);
    ASSERT_TRUE(Feed(2, 1250, NORM, 0));
    EXPECT_EQ(shaper.timerRunning, 1);
    EXPECT_EQ(RunAt(kStart + 50 * kMs), kStart + 60 * kMs - 50 * kUs);
    EXPECT_EQ(sent.size(), 2u);
    // One more run finds nothing and leaves the timer idle.
    EXPECT_EQ(RunAt(kStart + 60 * kMs), QEL_TIME_NEVER);
    EXPECT_EQ(shaper.timerRunning, 0);
}

TEST_F(ReleaseTest, FeedRacingTheEndOfARunIsServed)
{
    Build();
    static ReleaseTest* self;
    self = this;
    ASSERT_TRUE(Feed(1, 100, NORM, 0));
    RunAt(kStart);
    ASSERT_EQ(sent.size(), 1u);
    // The next run finds the queues empty; a feed on another thread lands
    // before it decides to go idle and, seeing the timer running, arms nothing.
    QelRateShaperSetTimerStopHookForTesting(
        [](QelRateShaper*)
        {
            QelRateShaperSetTimerStopHookForTesting(nullptr);
            std::thread([] { EXPECT_TRUE(self->Feed(2, 100, NORM, 0)); }).join();
        });
    RunUntil(kStart + 100 * kMs);
    QelRateShaperSetTimerStopHookForTesting(nullptr);
    EXPECT_EQ(SentIds(), (std::vector<uintptr_t>{1, 2}));
}

TEST_F(ReleaseTest, ShutDownThenStartReleasesAgain)
{
    Build();
    ASSERT_TRUE(Feed(1, 100, NORM, 0));
    ASSERT_TRUE(Feed(2, 100, NORM, 0));
    QelRateShaperShutDown(&shaper);
    EXPECT_EQ(DroppedIds(), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(RunAt(kStart), QEL_TIME_NEVER);
    QelRateShaperStart(&shaper);
    ASSERT_TRUE(Feed(3, 100, NORM, 0));
    RunUntil(kStart + 10 * kMs);
    EXPECT_EQ(SentIds(), (std::vector<uintptr_t>{3}));
}

TEST_F(ReleaseTest, FlushRequestEmptiesTheQueueAtTheNextRun)
{
    Build();
    ASSERT_TRUE(Feed(1, 100, LOW, 0));
    ASSERT_TRUE(Feed(2, 100, NORM, 0));
    QelRateShaperFlushQueue(&shaper, NORM);
    RunUntil(kStart + 10 * kMs);
    EXPECT_EQ(DroppedIds(), (std::vector<uintptr_t>{2}));
    EXPECT_EQ(SentIds(), (std::vector<uintptr_t>{1}));
}

TEST_F(ReleaseTest, SlowSendsBreakTheRunAfter250Ms)
{
    Build();
    LogCapture log({"QelRateShaperTimer"});
    for (uintptr_t id = 1; id <= 5; ++id)
        ASSERT_TRUE(Feed(id, 10, NORM, 0));
    static int calls;
    calls = 0;
    shaper.sendCallback = [](void*, void*, uint32_t, uint32_t)
    {
        ++calls;
        QelTimeAdvanceManualMonotonicTimeForTesting(100 * kMs);
        return true;
    };
    const QelTime next = RunAt(kStart);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(log.Count("Sending a packet took 100 msec"), 3u);
    EXPECT_EQ(log.Count("Callback has been executing for 300 msec, breaking out"), 1u);
    EXPECT_EQ(next, kStart + 310 * kMs - 50 * kUs);
}

TEST_F(ReleaseTest, DebugDelayPostponesTheWakeUp)
{
    Build();
    EXPECT_FALSE(QelRateShaperSetDelayRange(5, 2));
    ASSERT_TRUE(QelRateShaperSetDelayRange(3, 3));
    QelRateShaperSetAvailBandwidth(&shaper, 1000000);
    ASSERT_TRUE(Feed(1, 1250, NORM, 0));
    ASSERT_TRUE(Feed(2, 1250, NORM, 0));
    RunUntil(kStart + 100 * kMs);
    ASSERT_TRUE(QelRateShaperSetDelayRange(0, 0));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at, kStart + 3 * kMs);
    EXPECT_EQ(sent[1].at, kStart + 10 * kMs - 50 * kUs + 3 * kMs);
}

TEST_F(ReleaseTest, CongestionIsReportedAtTheStatusLine)
{
    Build();
    LogCapture log({"QelRateShaper"});
    QelRateShaperSetAvailBandwidth(&shaper, 8000); // 100 bytes take 100 ms
    for (uintptr_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(Feed(id, 100, NORM, 0));
    RunAt(kStart + 600 * kMs); // the NORM queue is 600 ms old
    EXPECT_EQ(log.Count("Congestion: delay 600 ms"), 1u);
    RunUntil(kStart + 1200 * kMs);
    ASSERT_TRUE(Feed(4, 100, NORM, 0));
    RunUntil(kStart + 1300 * kMs);
    EXPECT_EQ(log.Count("Congestion cleared: delay 0 ms"), 1u);
}

// ---------------------------------------------------------------- destruction during a run

TEST_F(ReleaseTest, DestructionOnAnotherThreadEndsTheRun)
{
    Build();
    struct Rendezvous
    {
        std::promise<void> inSend;
        QelRateShaper* shaper;
        std::atomic<int> sends{0};
        std::atomic<int> drops{0};
    } r;
    r.shaper = &shaper;
    shaper.userData = &r;
    shaper.sendCallback = [](void* data, void*, uint32_t, uint32_t)
    {
        auto* rv = static_cast<Rendezvous*>(data);
        if (rv->sends++ == 0)
        {
            rv->inSend.set_value();
            // Stay in the callback until the destruction has marked the run
            // (bounded: a destruction that waits for the callback instead
            // fails the test rather than hanging it).
            if (!qeltest::WaitUntil([rv] { return rv->shaper->stopped.load(); }))
                ADD_FAILURE() << "the destruction never marked the run";
        }
        return true;
    };
    shaper.dropCallback = [](void* data, void*) { ++static_cast<Rendezvous*>(data)->drops; };
    for (uintptr_t id = 1; id <= 5; ++id)
        ASSERT_TRUE(Feed(id, 10, NORM, 0));
    std::future<void> inSend = r.inSend.get_future();
    std::thread timerThread([this] { QelTimerManagerExecute(&tm, 0); });
    if (inSend.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    {
        timerThread.join();
        FAIL() << "the run never reached the send callback";
    }
    QelRateShaperDestruct(&shaper);
    built = false;
    timerThread.join();
    EXPECT_EQ(r.sends.load(), 1);
    EXPECT_EQ(r.drops.load(), 4); // flushed by the destruction
    EXPECT_EQ(QelTimerManagerExecute(&tm, 0), QEL_TIME_NEVER);
}

TEST_F(ReleaseTest, DestructionInsideTheSendCallback)
{
    // The shaper lives in a block of its own so that any touch after its
    // destruction is a use after free.
    auto* owned = new QelRateShaper;
    struct Context
    {
        QelRateShaper* shaper;
        int sends = 0;
        int drops = 0;
    } c{owned};
    ASSERT_NE(QelRateShaperConstruct(
                  owned, &params, &tm, &c,
                  [](void* data, void*, uint32_t, uint32_t)
                  {
                      auto* ctx = static_cast<Context*>(data);
                      ++ctx->sends;
                      QelRateShaperDestruct(ctx->shaper);
                      delete ctx->shaper;
                      return true;
                  },
                  [](void* data, void*) { ++static_cast<Context*>(data)->drops; },
                  QelMallocAllocatorGet()),
              nullptr);
    for (uintptr_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(QelRateShaperFeedPacket(owned, Packet(id), 10, 1, 1, NORM, 0, 1));
    EXPECT_EQ(RunAt(kStart), QEL_TIME_NEVER);
    EXPECT_EQ(c.sends, 1);
    EXPECT_EQ(c.drops, 2);
}

} // namespace

// ---------------------------------------------------------------- steady state

TEST_F(ManualClockTest, SteadyStateFeedAndReleaseAllocateNothing)
{
    TestAllocator shaperAllocator;
    TestAllocator timerAllocator;
    QelTimerManager manager;
    ASSERT_NE(QelTimerManagerConstruct(&manager, 16, 1, timerAllocator.Get()), nullptr);
    QelRateShaperParams params = DefaultParams();
    params.dropOnFeed = 1;
    QelRateShaper shaper;
    static int released;
    released = 0;
    ASSERT_NE(QelRateShaperConstruct(
                  &shaper, &params, &manager, nullptr,
                  [](void*, void*, uint32_t, uint32_t) { return ++released > 0; },
                  [](void*, void*) {}, shaperAllocator.Get()),
              nullptr);
    QelRateShaperSetAvailBandwidth(&shaper, 2000000); // 1200 bytes take 4.8 ms
    QelRateTracker sentBits;
    QelRateTrackerConstruct(&sentBits, kSecond, shaperAllocator.Get());

    // Each packet is fed as the previous one's byte time has passed; the
    // timer releases them in cycles of its own.
    auto cycle = [&](int packets)
    {
        for (int i = 0; i < packets; ++i)
        {
            const QelTime now = Now();
            ASSERT_TRUE(QelRateShaperFeedPacket(&shaper, Packet(i + 1), 1200, i, i,
                                                i % 3 == 0 ? HIGH : NORM, 2, 1));
            QelRateTrackerUpdateWithTime(&sentBits, 1200 * 8, now);
            QelTimeSetManualMonotonicTimeForTesting(now + 4800 * kUs);
            QelTimerManagerExecute(&manager, 0);
        }
    };
    cycle(100); // the trackers' rings and the timer's first block
    const size_t shaperCalls = shaperAllocator.Calls();
    const size_t timerCalls = timerAllocator.Calls();
    const int before = released;
    cycle(1000);
    EXPECT_EQ(shaperAllocator.Calls(), shaperCalls);
    EXPECT_EQ(timerAllocator.Calls(), timerCalls);
    EXPECT_GE(released - before, 990);

    QelRateTrackerDestruct(&sentBits);
    QelRateShaperDestruct(&shaper);
    QelTimerManagerDestruct(&manager);
}
