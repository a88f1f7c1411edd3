// The rate, frame rate, frame history and clock rate trackers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QelClockRateTracker.h"
#include "QelMediaTools.h"
#include "QelRateShaperTestSupport.h"
#include "QelRateTracker.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

using namespace qelrs;

// ---------------------------------------------------------------- rate tracker

class RateTrackerTest : public ManualClockTest
{
  protected:
    // The base class goes first because it initialises the module and sets the manual clock to
    // kStart, on which the sample times are built. The window is one second, so the rate per
    // second equals the plain sum of the window.
    void SetUp() override
    {
        ManualClockTest::SetUp();
        QelRateTrackerConstruct(&tracker, kSecond, allocator.Get());
    }
    // The tracker gives its ring back here, before the fixture's members go: the allocator's
    // destructor expects no block to be live.
    void TearDown() override
    {
        QelRateTrackerDestruct(&tracker);
        ManualClockTest::TearDown();
    }
    TestAllocator allocator;
    QelRateTracker tracker;
};

TEST_F(RateTrackerTest, WindowCountsWholeBucketsBegunWithinIt)
{
    // One sample every 10 ms: buckets (20 ms span) begin every 30 ms; at
    // 1990 ms those begun at 990 ms or later are counted whole.
    for (QelTime t = 0; t <= 1990 * kMs; t += 10 * kMs)
        QelRateTrackerUpdateWithTime(&tracker, 1000, kStart + t);
    // The cutoff is 1990 - 1000 = 990 ms, itself the start of a bucket. Those begun at 990, 1020,
    // ... 1980 ms are 34 buckets: 33 with three samples and the last with two (1980 and 1990 ms),
    // so 101 samples of 1000.
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&tracker, kStart + 1990 * kMs), 101000u);
    // The average is per sample, not per bucket: 101000 / 101.
    EXPECT_EQ(QelRateTrackerGetAverage(&tracker, kStart + 1990 * kMs), 1000u);
    // The cutoff is now 2010 ms, after the last bucket began. The query removes the stale buckets
    // from the ring, as the count of 0 shows.
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&tracker, kStart + 3010 * kMs), 0u);
    EXPECT_EQ(tracker.bucketCount.load(), 0u);
}

// The maximum is the largest single amount, not a bucket's sum. 5 and 9 share the bucket begun at
// kStart, which does not count while it is the newest; once the sample at 40 ms opens another, the
// answer is 9, not 14.
TEST_F(RateTrackerTest, MaxLeavesOutTheNewestBucket)
{
    QelRateTrackerUpdateWithTime(&tracker, 5, kStart);
    QelRateTrackerUpdateWithTime(&tracker, 9, kStart + 10 * kMs);
    EXPECT_EQ(QelRateTrackerGetMax(&tracker, kStart + 10 * kMs), 0u); // one bucket in use
    QelRateTrackerUpdateWithTime(&tracker, 3, kStart + 40 * kMs);
    EXPECT_EQ(QelRateTrackerGetMax(&tracker, kStart + 40 * kMs), 9u);
}

TEST_F(RateTrackerTest, InstantaneousRateOverTheSampledSpan)
{
    QelRateTrackerUpdateWithTime(&tracker, 1000, kStart);
    QelRateTrackerUpdateWithTime(&tracker, 1000, kStart);
    EXPECT_EQ(QelRateTrackerGetInstRate(&tracker), 0u); // no span yet
    QelRateTrackerUpdateWithTime(&tracker, 1000, kStart + 100 * kMs);
    // The two getters below take no time argument, so the manual clock is first moved to the last
    // sample.
    QelTimeSetManualMonotonicTimeForTesting(kStart + 100 * kMs);
    EXPECT_EQ(QelRateTrackerGetInstRate(&tracker), 30000u); // 3000 over 0.1 s
    EXPECT_EQ(QelRateTrackerGetRate(&tracker), 3000u);      // over the whole 1 s window
}

TEST_F(RateTrackerTest, TimeGoingBackwardsIsReportedAndStillCounted)
{
    LogCapture log({"QelRateTracker"});
    QelRateTrackerUpdateWithTime(&tracker, 10, kStart + 100 * kMs);
    // This sample is 100 - 70 = 30 ms older than the previous one, the figure in the message.
    QelRateTrackerUpdateWithTime(&tracker, 10, kStart + 70 * kMs);
    EXPECT_EQ(log.Count("Time has gone backwards by 30.000 ms"), 1u);
    EXPECT_EQ(QelRateTrackerGetSum(&tracker), 20u);
}

// The ring is allocated by the first update, so queries and a reset must cope without one and must
// not create it.
TEST_F(RateTrackerTest, UnusedTrackerAnswersZeroAndAllocatesNothing)
{
    const QelTime now = kStart;
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&tracker, now), 0u);
    EXPECT_EQ(QelRateTrackerGetAverage(&tracker, now), 0u);
    EXPECT_EQ(QelRateTrackerGetMax(&tracker, now), 0u);
    EXPECT_EQ(QelRateTrackerGetInstRate(&tracker), 0u);
    QelRateTrackerReset(&tracker);
    EXPECT_FALSE(QelRateTrackerAllocate(&tracker)); // not constructed yet
    EXPECT_EQ(allocator.Calls(), 0u);
}

TEST_F(RateTrackerTest, FullRingDropsItsOldestBucket)
{
    QelRateTracker wide;
    QelRateTrackerConstruct(&wide, 50 * kSecond, allocator.Get()); // 1 s spans
    // One nanosecond more than a span puts each sample in a bucket of its own; a sample exactly
    // one span after the start would still join, as the one at 20 ms does in the first test.
    const QelTime step = kSecond + 1;
    for (int i = 0; i < 50; ++i)
        QelRateTrackerUpdateWithTime(&wide, 1 + i, kStart + i * step);
    EXPECT_EQ(wide.bucketCount.load(), 50u);
    // The amounts 1 to 50 fill the ring, and this sample pushes out the bucket holding 1. What
    // remains is 2 + ... + 50 = 1274, plus 100.
    QelRateTrackerUpdateWithTime(&wide, 100, kStart + 50 * step);
    EXPECT_EQ(wide.bucketCount.load(), 50u);
    EXPECT_EQ(QelRateTrackerGetSum(&wide), (2 + 50) * 49 / 2 + 100u); // the amount 1 is gone
    QelRateTrackerDestruct(&wide);
}

TEST_F(RateTrackerTest, RingAllocationFailureAddsNothingAndIsRetried)
{
    // The first update needs the ring, and that allocation is the one made to fail. Its amount is
    // lost, not queued, so the second update brings the sum to 10 and not 20.
    allocator.FailOnCall(1);
    QelRateTrackerUpdateWithTime(&tracker, 10, kStart);
    EXPECT_EQ(QelRateTrackerGetSum(&tracker), 0u);
    QelRateTrackerUpdateWithTime(&tracker, 10, kStart);
    EXPECT_EQ(QelRateTrackerGetSum(&tracker), 10u);
}

TEST_F(RateTrackerTest, DeallocatedRingIsReportedUntilAllocatedAgain)
{
    LogCapture log({"QelRateTracker"});
    QelRateTrackerUpdateWithTime(&tracker, 10, kStart);
    // After an explicit Deallocate an update does not bring the ring back, unlike the first update
    // of a fresh tracker; it takes a call to Allocate.
    QelRateTrackerDeallocate(&tracker, false);
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
    QelRateTrackerUpdateWithTime(&tracker, 10, kStart);
    EXPECT_EQ(log.Count("Failed to update Rate Tracker: buffer is not allocated"), 1u);
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&tracker, kStart), 0u);
    EXPECT_TRUE(QelRateTrackerAllocate(&tracker));
    EXPECT_FALSE(QelRateTrackerAllocate(&tracker));
    EXPECT_EQ(log.Count("Double memory allocation attempt"), 1u);
    QelRateTrackerUpdateWithTime(&tracker, 10, kStart);
    // The 10 counted before the release went with the old ring, so the answer is 10 and not 20.
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&tracker, kStart), 10u);
}

TEST_F(RateTrackerTest, CopyCarriesTheWindow)
{
    QelRateTrackerUpdateWithTime(&tracker, 700, kStart);
    QelRateTrackerUpdateWithTime(&tracker, 300, kStart + 500 * kMs);
    QelRateTracker copy;
    ASSERT_NE(QelRateTrackerConstructCopy(&copy, &tracker), nullptr);
    // Added after the copy was made. The copy still answers 1000, so the two do not share a ring.
    QelRateTrackerUpdateWithTime(&tracker, 1, kStart + 500 * kMs);
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&copy, kStart + 500 * kMs), 1000u);
    // The cutoff is now 100 ms: the bucket with 700, begun at 0, has left and the one with 300
    // remains, so the copy carries bucket times as well as amounts.
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&copy, kStart + 1100 * kMs), 300u);
    QelRateTrackerDestruct(&copy);
}

TEST_F(RateTrackerTest, LargeSumsDoNotWrapTheRate)
{
    // 2 * 10^10 in the window: the product with 10^9 exceeds 64 bits.
    QelRateTrackerUpdateWithTime(&tracker, 20000000000ull, kStart);
    // Unsigned 64-bit values end near 1.8 * 10^19, below the product of 2 * 10^19, so a plain
    // 64-bit multiplication would give a wrong rate here.
    EXPECT_EQ(QelRateTrackerGetRateWithTime(&tracker, kStart), 20000000000ull);
}

// ---------------------------------------------------------------- media tools

TEST(RateEqualTest, TenPercentTolerance)
{
    // The difference may be up to a tenth of the larger value, whichever argument that is: 100 and
    // 90 differ by 10 and pass, 100 and 89 by 11 and fail. For 10 and 8 the allowance is 1 and the
    // difference 2.
    struct Case
    {
        uint32_t a, b;
        bool equal;
    } cases[] = {
        {100, 90, true},
        {100, 89, false},
        {90, 100, true},
        {89, 100, false},
        {0, 0, true},
        {10, 8, false},
        {UINT32_MAX, UINT32_MAX - UINT32_MAX / 10, true}, // no overflow in the products
    };
    for (const Case& c : cases)
        EXPECT_EQ(QelRateEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
}

class FrameRateTrackerTest : public ManualClockTest
{
  protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        ASSERT_NE(QelFrameRateTrackerConstruct(&tracker, allocator.Get()), nullptr);
    }
    void TearDown() override
    {
        QelFrameRateTrackerDestruct(&tracker);
        ManualClockTest::TearDown();
    }
    TestAllocator allocator;
    QelFrameRateTracker tracker;
};

TEST_F(FrameRateTrackerTest, DistinctFramesOfTheLastSecond)
{
    for (uint32_t id = 0; id < 30; ++id) // frame id 0 counts like any other
        EXPECT_TRUE(QelFrameRateTrackerUpdateWithTime(&tracker, id, kStart + id * 33 * kMs));
    // Frame 29 arrives a second time: the update succeeds, but the frame is counted once.
    EXPECT_TRUE(QelFrameRateTrackerUpdateWithTime(&tracker, 29, kStart + 990 * kMs));
    // The oldest frame is 990 ms old here and still inside the second. At 1500 ms the cutoff is
    // 500 ms: frame 15 at 495 ms is out, frame 16 at 528 ms is in, and 16 to 29 are 14 frames.
    EXPECT_EQ(QelFrameRateTrackerGetRateWithTime(&tracker, kStart + 990 * kMs), 30u);
    // 600 ms later the first half has left the second.
    EXPECT_EQ(QelFrameRateTrackerGetRateWithTime(&tracker, kStart + 1500 * kMs), 14u);
    EXPECT_EQ(QelFrameRateTrackerGetRateWithTime(&tracker, kStart + 3500 * kMs), 0u);
    EXPECT_EQ(tracker.count, 0u);
}

TEST_F(FrameRateTrackerTest, FullRingKeepsTheNewest120)
{
    // The 150 frames fall within 150 ms, so none leaves by age. The capacity of 120 pushes out 1
    // to 30, and head is at the oldest one left.
    for (uint32_t id = 1; id <= 150; ++id)
        EXPECT_TRUE(QelFrameRateTrackerUpdateWithTime(&tracker, id, kStart + id * kMs));
    EXPECT_EQ(QelFrameRateTrackerGetRateWithTime(&tracker, kStart + 150 * kMs), 120u);
    EXPECT_EQ(tracker.buffer[tracker.head].frameId, 31u);
    // The oldest is gone, so frame 1 counts as new again.
    EXPECT_TRUE(QelFrameRateTrackerUpdateWithTime(&tracker, 1, kStart + 151 * kMs));
    // Head moved on from 31 because frame 1 took a slot of its own; had it passed for a known
    // frame, head would not have moved.
    EXPECT_EQ(tracker.buffer[tracker.head].frameId, 32u);
}

TEST_F(FrameRateTrackerTest, ReleasedBufferIgnoresUpdates)
{
    QelFrameRateTrackerUpdateWithTime(&tracker, 1, kStart);
    QelFrameRateTrackerDeallocate(&tracker);
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
    EXPECT_FALSE(QelFrameRateTrackerUpdateWithTime(&tracker, 2, kStart));
    EXPECT_EQ(QelFrameRateTrackerGetRateWithTime(&tracker, kStart), 0u);
    // Allocate restores an empty buffer, so frame 1 is gone and the rate below counts frame 2
    // alone.
    EXPECT_TRUE(QelFrameRateTrackerAllocate(&tracker));
    EXPECT_FALSE(QelFrameRateTrackerAllocate(&tracker));
    EXPECT_TRUE(QelFrameRateTrackerUpdateWithTime(&tracker, 2, kStart));
    EXPECT_EQ(QelFrameRateTrackerGetRateWithTime(&tracker, kStart), 1u);

    QelFrameRateTracker copy;
    ASSERT_NE(QelFrameRateTrackerConstructCopy(&copy, &tracker), nullptr);
    EXPECT_EQ(QelFrameRateTrackerGetRateWithTime(&copy, kStart), 1u);
    QelFrameRateTrackerDestruct(&copy);
}

class FrameHistoryTrackerTest : public ManualClockTest
{
  protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
        ASSERT_NE(QelFrameHistoryTrackerConstruct(&tracker, allocator.Get()), nullptr);
    }
    void TearDown() override
    {
        QelFrameHistoryTrackerDestruct(&tracker);
        ManualClockTest::TearDown();
    }
    TestAllocator allocator;
    QelFrameHistoryTracker tracker;
};

TEST_F(FrameHistoryTrackerTest, EntriesAreForgottenAfterTwoAndAHalfSeconds)
{
    const QelUint64 old[3] = {1, 2, 3};
    const QelUint64 recent[3] = {4, 5, 6};
    const QelUint64 other[3] = {7, 8, 9};
    ASSERT_TRUE(QelFrameHistoryTrackerAddFrame(&tracker, 11, 100, old, kStart));
    ASSERT_TRUE(QelFrameHistoryTrackerAddFrame(&tracker, 11, 101, recent, kStart + kSecond));
    // Known already: success, the stored values stay.
    ASSERT_TRUE(QelFrameHistoryTrackerAddFrame(&tracker, 11, 101, other, kStart + kSecond));

    QelFrameHistoryTracker copy;
    ASSERT_NE(QelFrameHistoryTrackerConstructCopy(&copy, &tracker), nullptr);

    QelUint64 info[3] = {};
    // Frame 100 is 3 s old by now, past the limit, while frame 101 is 2 s old and still known. Its
    // values are 4 and 6, not 7 and 9, because the repeated add changed nothing.
    const QelTime later = kStart + 3 * kSecond;
    EXPECT_FALSE(QelFrameHistoryTrackerHasFrame(&tracker, 11, 100, info, later));
    ASSERT_TRUE(QelFrameHistoryTrackerHasFrame(&tracker, 11, 101, info, later));
    EXPECT_EQ(info[0], 4u);
    EXPECT_EQ(info[2], 6u);
    EXPECT_FALSE(QelFrameHistoryTrackerHasFrame(&tracker, 12, 101, info, later));

    // The copy holds both entries until its own clean-up.
    QelMediaFrameInfo* entry = nullptr;
    ASSERT_TRUE(QelFrameHistoryTrackerFindFrame(&copy, 11, 100, &entry, kStart + kSecond));
    EXPECT_EQ(entry->info[1], 2u);
    EXPECT_EQ(entry->time, kStart);
    ASSERT_NE(QelFrameHistoryTrackerAssign(&copy, &tracker), nullptr);
    EXPECT_FALSE(QelFrameHistoryTrackerFindFrame(&copy, 11, 100, &entry, later));
    QelFrameHistoryTrackerDestruct(&copy);
}

TEST_F(FrameHistoryTrackerTest, NodeAllocationFailureIsReported)
{
    LogCapture log({"QelFrameTracker"});
    const QelUint64 info[3] = {};
    // Failure is switched on after SetUp has constructed the tracker, so it hits the first node
    // and not the construction.
    allocator.FailAlways(); // the pool cannot get its first page
    EXPECT_FALSE(QelFrameHistoryTrackerAddFrame(&tracker, 1, 1, info, kStart));
    EXPECT_EQ(log.Count("Failed to add frame to Frame Track buffer"), 1u);
    allocator.Heal();
    // The failed add left nothing behind that keeps the same frame from being added later.
    EXPECT_TRUE(QelFrameHistoryTrackerAddFrame(&tracker, 1, 1, info, kStart));
}

// ---------------------------------------------------------------- clock rate tracker

class ClockRateTrackerTest : public ManualClockTest
{
  protected:
    // There is no matching SetUp: a test constructs the tracker itself, with the window size it
    // needs, and must do so because this destructs it regardless.
    void TearDown() override
    {
        QelClockRateTrackerDestruct(&tracker);
        ManualClockTest::TearDown();
    }
    TestAllocator allocator;
    QelClockRateTracker tracker;
};

TEST_F(ClockRateTrackerTest, MeanOverTheStoredSamples)
{
    QelClockRateTrackerConstruct(&tracker, 8, allocator.Get());
    EXPECT_EQ(QelClockRateTrackerGetRate(&tracker, 0, 0), 0u);
    QelClockRateTrackerUpdate(&tracker, 0, 0);
    QelClockRateTrackerUpdate(&tracker, 3000, 33333333);
    // Each stored sample is compared with the current one and the slopes are averaged: 6000 ticks
    // over 66.7 ms and 3000 over 33.3 ms both give 90000 per second.
    EXPECT_EQ(QelClockRateTrackerGetRate(&tracker, 6000, 66666666), 90000u);

    // A timestamp that wrapped still counts forward.
    QelClockRateTrackerReset(&tracker);
    QelClockRateTrackerUpdate(&tracker, 0xFFFFFF00u, kSecond);
    // The unsigned difference 0x100 - 0xFFFFFF00 is 0x200, or 512 ticks, over 1 ms.
    EXPECT_EQ(QelClockRateTrackerGetRate(&tracker, 0x100, kSecond + kMs), 512000u);
}

TEST_F(ClockRateTrackerTest, SampleAtTheSameTimeIsLeftOut)
{
    LogCapture log({"QelRateTracker"});
    QelClockRateTrackerConstruct(&tracker, 8, allocator.Get());
    QelClockRateTrackerUpdate(&tracker, 3000, kSecond);
    // The one stored sample has no time distance to the current one and so no slope; with nothing
    // left to average the answer is 0.
    EXPECT_EQ(QelClockRateTrackerGetRate(&tracker, 6000, kSecond), 0u);
    EXPECT_EQ(log.Count("Clock rate tracker previous sample 3000 and current sample 6000 are both "
                        "at monotonic time 1.000000000 -- time resolution problem?"),
              1u);
    QelClockRateTrackerUpdate(&tracker, 0, 0);
    // The new sample gives 6000 ticks over 1 s. The mean is divided by the samples that took part;
    // counting the one left out would give 3000.
    EXPECT_EQ(QelClockRateTrackerGetRate(&tracker, 6000, kSecond), 6000u);
}

TEST_F(ClockRateTrackerTest, WindowKeepsTheLastSamples)
{
    QelClockRateTrackerConstruct(&tracker, 8, allocator.Get());
    // The first sample would pull the mean down if it were kept.
    QelClockRateTrackerUpdate(&tracker, 0, 0);
    for (int i = 1; i <= 8; ++i)
        QelClockRateTrackerUpdate(&tracker, 90000 + i * 9000, kSecond + i * 100 * kMs);
    // Nine updates went into a window of eight, so the sample at time 0 was pushed out and the
    // front is the one for i = 1, 90000 + 9000.
    EXPECT_EQ(QelDeque_QelClockRateTrackerSampleSize(&tracker.samples), 8u);
    EXPECT_EQ(QelDeque_QelClockRateTrackerSampleFront(&tracker.samples)->rtpTimestamp, 99000u);
    // The current sample lies 9 - i steps of 9000 ticks and 100 ms after sample i, so the eight
    // slopes agree.
    EXPECT_EQ(QelClockRateTrackerGetRate(&tracker, 90000 + 9 * 9000, kSecond + 900 * kMs), 90000u);
}

TEST_F(ClockRateTrackerTest, WindowOfZeroKeepsNothing)
{
    QelClockRateTrackerConstruct(&tracker, 0, allocator.Get());
    QelClockRateTrackerUpdate(&tracker, 1000, kSecond);
    EXPECT_EQ(QelDeque_QelClockRateTrackerSampleSize(&tracker.samples), 0u);
    EXPECT_EQ(QelClockRateTrackerGetRate(&tracker, 2000, 2 * kSecond), 0u);
}

} // namespace
