// Feeding the rate shaper: admission, feed-time drops, thinning, sequence
// tracking, the drop level's rise, thresholds, removal and control.
#include <gtest/gtest.h>

#include <vector>

#include "QelRateShaperTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

using namespace qelrs;

constexpr uint32_t LOW = QEL_RATE_SHAPER_QUEUE_LOW;
constexpr uint32_t NORM = QEL_RATE_SHAPER_QUEUE_NORM;
constexpr uint32_t HIGH = QEL_RATE_SHAPER_QUEUE_HIGH;

class FeedTest : public ShaperTest
{
  protected:
    // Counts erased entries until they are popped, whereas Bytes drops at once. After 4 of 10
    // packets of 100 bytes are erased, this says 10 and Bytes 600, so tests use Bytes to see an
    // erasure.
    QelUint64 Queued(uint32_t queue) { return QelRateShaperGetPacketCnt(&shaper, queue); }
    QelUint64 Bytes(uint32_t queue) { return shaper.queues[queue].len; }
};

// With a queue size of 0 construction still succeeds, but the shaper takes no packets, and the
// queries below must answer 0 without needing a queue.
TEST_F(FeedTest, UnshapedSourceRefusesEverything)
{
    params.queueSize = 0;
    ASSERT_EQ(QelRateShaperConstruct(&shaper, &params, &tm, this, &OnSend, &OnDrop,
                                     QelMallocAllocatorGet()),
              &shaper);
    EXPECT_FALSE(Feed(1, 100, NORM));
    // The 7 is a marker: finding it unchanged shows that the output parameter was not written.
    uint32_t perMille = 7;
    EXPECT_EQ(QelRateShaperGetFullness(&shaper, NORM, &perMille, nullptr, nullptr), 0u);
    EXPECT_EQ(perMille, 7u);
    EXPECT_EQ(QelRateShaperGetPacketCnt(&shaper, NORM), 0u);
    EXPECT_EQ(QelRateShaperGetAvailBandwidth(&shaper), 0u);
    EXPECT_EQ(QelRateShaperGetDelay(&shaper, NORM, 0, 0, kStart), 0u);
    EXPECT_EQ(QelRateShaperRemoveSourcePackets(&shaper, 3, 7, 0, 0, 0), 0u);
    QelRateShaperDestruct(&shaper); // nothing to release
}

// Category 7's threshold is the base against which QelRateShaperSetDelayThreshold scales the
// others, so construction must fail on 0, and a later feed must be refused as well.
TEST_F(FeedTest, ReferenceThresholdOfZeroIsRefused)
{
    LogCapture log({"QelRateShaper"});
    params.delayThreshold[7] = 0;
    EXPECT_EQ(QelRateShaperConstruct(&shaper, &params, &tm, this, &OnSend, &OnDrop,
                                     QelMallocAllocatorGet()),
              nullptr);
    EXPECT_EQ(log.Count("Rate Shaper construction failed"), 1u);
    EXPECT_FALSE(Feed(1, 100, NORM));
}

// Categories run from 0 to 7, so 8 is the first invalid one. The check has to come before any
// state changes.
TEST_F(FeedTest, InvalidCategoryChangesNothing)
{
    Build();
    LogCapture log({"QelRateShaper"});
    // Set to a value below 8, so that a feed that touched the level would show up in the
    // comparison further down.
    shaper.dropLevel.store(6);
    EXPECT_FALSE(Feed(1, 100, NORM, 8));
    EXPECT_EQ(log.Count("Invalid drop category 8"), 1u);
    EXPECT_EQ(Queued(NORM), 0u);
    EXPECT_EQ(shaper.dropLevel.load(), 6);
    for (const auto& c : shaper.categories)
        EXPECT_EQ(c.active.load(), 0);
    EXPECT_EQ(shaper.timerRunning, 0);
    EXPECT_FALSE(Feed(2, 100, 3, 2)); // there is no fourth queue
}

// Both queues refuse the fifth packet, but by different paths: LOW is turned away as full, while
// NORM first tries thinning and then overflows. The two log texts tell the paths apart.
TEST_F(FeedTest, FullQueuesRefuse)
{
    params.queueSize = 4;
    Build();
    LogCapture log({"QelRateShaperDrop"});
    for (uintptr_t id = 1; id <= 4; ++id)
    {
        EXPECT_TRUE(Feed(id, 100, LOW, 3));
        EXPECT_TRUE(Feed(10 + id, 100, NORM, 1));
    }
    EXPECT_FALSE(Feed(5, 100, LOW, 3));
    EXPECT_EQ(log.Count("Drop due (BufferIsFull): len  100, seq# 5"), 1u);
    // NORM: thinning finds nothing of category 2 or more, the push overflows.
    EXPECT_FALSE(Feed(15, 100, NORM, 1));
    EXPECT_EQ(log.Count("Drop (overflow): len  100, seq# 15"), 1u);
    EXPECT_EQ(Queued(LOW), 4u);
    EXPECT_EQ(Queued(NORM), 4u);
}

TEST_F(FeedTest, NearlyFullQueueIsThinned)
{
    params.queueSize = 10;
    Build();
    LogCapture log({"QelRateShaperClean"});
    for (uintptr_t id = 1; id <= 9; ++id)
        ASSERT_TRUE(Feed(id, 100, NORM, id % 2 ? 1 : 3)); // 5 of category 1, 4 of category 3
    EXPECT_EQ(log.Count("thinned"), 0u);                  // 80 % is not above 80 %
    ASSERT_TRUE(Feed(10, 100, NORM, 4));                  // 90 %: categories 2 and above go first
    // Thinning runs before the new packet is queued, so packet 10 survives despite its category 4.
    // Nine packets less four plus one leave six live ones, or 600 bytes.
    EXPECT_EQ(log.Count("Queue 1 thinned, 4 packets removed"), 1u);
    EXPECT_EQ(Queued(NORM), 10u); // erased entries stay until popped
    EXPECT_EQ(Bytes(NORM), 600u);

    RunUntil(kStart + 100 * kMs);
    // The erased entries are skipped when sending and turn up among the dropped packets instead.
    EXPECT_EQ(Ids(sent), (std::vector<uintptr_t>{1, 3, 5, 7, 9, 10}));
    EXPECT_EQ(Ids(dropped), (std::vector<uintptr_t>{2, 4, 6, 8}));
}

TEST_F(FeedTest, LateQueueIsThinnedAtTheThinningDelay)
{
    params.thinningDelay = 50;
    Build();
    QelRateShaperSetAvailBandwidth(&shaper, 80000); // 10 kB/s: 1000 bytes take 100 ms
    ASSERT_TRUE(Feed(1, 1000, NORM, 2));
    ASSERT_TRUE(Feed(2, 1000, NORM, 1));
    // The clock is moved without RunUntil, so packet 1 is still waiting when the third feed looks
    // at the queue's age.
    QelTimeSetManualMonotonicTimeForTesting(kStart + 101 * kMs); // older than category 2's 100 ms
    ASSERT_TRUE(Feed(3, 100, NORM, 2));
    // Packet 2 is just as late but has category 1, which thinning spares: 1000 + 100 bytes remain.
    EXPECT_EQ(Bytes(NORM), 1100u); // packet 1 erased
}

TEST_F(FeedTest, SequenceNumbersAreTrackedPerSource)
{
    Build();
    LogCapture log({"QelRateShaperSeqNum"});
    // The step from 65535 to 0 is the normal wrap of a 16-bit number. The addition is done in int,
    // so 65535 gets id 65536 and does not collide with the id of sequence 0.
    for (uint16_t seq : {65535, 0, 3, 5})
        ASSERT_TRUE(QelRateShaperFeedPacket(&shaper, Packet(seq + 1), 100, 1, seq, NORM, 1, 7));
    EXPECT_EQ(log.Count("misordered for src 7: prev 65535, this 0"), 0u);
    EXPECT_EQ(log.Count("misordered for src 7: prev 3, this 5"), 1u);
    // Another source and HIGH packets are not compared with it.
    ASSERT_TRUE(QelRateShaperFeedPacket(&shaper, Packet(100), 100, 1, 9, NORM, 1, 8));
    // Sequence 9 does not follow 5, so a comparison of this HIGH packet with source 7's last
    // number would log "prev 5".
    ASSERT_TRUE(QelRateShaperFeedPacket(&shaper, Packet(101), 100, 1, 9, HIGH, 1, 7));
    EXPECT_EQ(log.Count("misordered for src 7: prev 5"), 0u);
}

// One row of the table: lastFeedAfter counts from kStart, and expectedLevel is the level after the
// third feed, starting from 6.
struct DropLevelCase
{
    const char* name;
    uint8_t category;
    uint32_t queue;
    QelTime lastFeedAfter;
    int32_t expectedLevel;
};

class DropLevelRiseTest : public FeedTest, public ::testing::WithParamInterface<DropLevelCase>
{
};

TEST_P(DropLevelRiseTest, YoungNormQueueRaisesTheLevelAfter250Ms)
{
    const DropLevelCase& c = GetParam();
    // The level starts at 6, so category 6's threshold decides whether NORM counts as young. At
    // 1000 ms it stays young through all the cases.
    params.delayThreshold[6] = 1000;
    Build();
    shaper.dropLevel.store(6);
    ASSERT_TRUE(Feed(1, 100, c.queue, c.category));
    QelTimeSetManualMonotonicTimeForTesting(kStart + 250 * kMs);
    ASSERT_TRUE(Feed(2, 100, c.queue, c.category));
    // Exactly 250 ms is not enough; the wait has to be exceeded.
    EXPECT_EQ(shaper.dropLevel.load(), 6);
    QelTimeSetManualMonotonicTimeForTesting(kStart + c.lastFeedAfter);
    ASSERT_TRUE(Feed(3, 100, c.queue, c.category));
    EXPECT_EQ(shaper.dropLevel.load(), c.expectedLevel);
}

// The first row is the one that raises the level. The second ends 1 ms earlier, and the rest wait
// long enough but use a category below 2 or the HIGH queue.
INSTANTIATE_TEST_SUITE_P(
    Cases, DropLevelRiseTest,
    ::testing::Values(DropLevelCase{"NormCategory2", 2, NORM, 251 * kMs, 7},
                      DropLevelCase{"NotBefore250Ms", 2, NORM, 250 * kMs, 6},
                      DropLevelCase{"NeverForCategory1", 1, NORM, 300 * kMs, 6},
                      DropLevelCase{"NeverForCategory0", 0, NORM, 300 * kMs, 6},
                      DropLevelCase{"NeverForHigh", 4, HIGH, 300 * kMs, 6}),
    [](const ::testing::TestParamInfo<DropLevelCase>& info) { return info.param.name; });

// Counterpart of the case above with a short threshold: the wait alone must not raise the level
// while NORM is late.
TEST_F(FeedTest, OldNormQueueHoldsTheLevel)
{
    params.delayThreshold[6] = 100;
    Build();
    shaper.dropLevel.store(6);
    ASSERT_TRUE(Feed(1, 100, NORM, 2));
    QelTimeSetManualMonotonicTimeForTesting(kStart + 150 * kMs); // the NORM age passes 100 ms
    ASSERT_TRUE(Feed(2, 100, NORM, 2));
    // Packet 1 has not been sent and is now 400 ms old, well over the 100 ms limit, so the level
    // stays although more than 250 ms have passed since the first feed.
    QelTimeSetManualMonotonicTimeForTesting(kStart + 400 * kMs);
    ASSERT_TRUE(Feed(3, 100, NORM, 2));
    EXPECT_EQ(shaper.dropLevel.load(), 6);
}

TEST_F(FeedTest, FeedTimeDrops)
{
    params.dropOnFeed = 1;
    params.delayThreshold[3] = 50;
    Build();
    LogCapture log({"QelRateShaperDrop"});
    // Categories at or above the level are refused: 5 and 6 go, 4 and 3 pass.
    shaper.dropLevel.store(5);
    EXPECT_FALSE(Feed(1, 100, NORM, 5)); // at the drop level
    EXPECT_TRUE(Feed(2, 100, NORM, 4));
    EXPECT_FALSE(Feed(3, 100, LOW, 6));
    EXPECT_TRUE(Feed(4, 100, LOW, 3));
    EXPECT_TRUE(Feed(5, 100, HIGH, 7));                         // HIGH is never dropped at feed
    QelTimeSetManualMonotonicTimeForTesting(kStart + 60 * kMs); // NORM age above category 3's 50 ms
    // LOW packets are judged by the age of NORM: packet 2 has waited there for 60 ms, which
    // exceeds 50 ms but not category 2's 100 ms.
    EXPECT_FALSE(Feed(6, 100, LOW, 3));
    EXPECT_TRUE(Feed(7, 100, LOW, 2)); // category 2 still has 100 ms
    // Packets 1, 3 and 6.
    EXPECT_EQ(log.Count("Drop (feed)"), 3u);
}

TEST_F(FeedTest, TypeTwoThresholdIsEdgeTriggered)
{
    params.queueSize = 10;
    Build();
    std::vector<std::pair<uint32_t, bool>> calls;
    // The callback captures nothing and reaches the vector through the data pointer, so calls must
    // outlive the registration.
    QelRateShaperThresholdRegister(
        &shaper, QEL_RATE_SHAPER_THRESHOLD_FULLNESS, 50,
        [](void* data, uint32_t type, bool crossed) {
            static_cast<std::vector<std::pair<uint32_t, bool>>*>(data)->push_back({type, crossed});
        },
        &calls);
    for (uintptr_t id = 1; id <= 4; ++id)
        ASSERT_TRUE(Feed(id, 100, NORM, 0));
    EXPECT_TRUE(calls.empty()); // 40 %
    EXPECT_FALSE(QelRateShaperThresholdCrossed(&shaper, QEL_RATE_SHAPER_THRESHOLD_FULLNESS, 50));
    // Five of ten packets is exactly 50 %, and reaching the value already counts as crossing.
    ASSERT_TRUE(Feed(5, 100, NORM, 0));
    ASSERT_TRUE(Feed(6, 100, NORM, 0)); // 60 %: still crossed, no second call
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{2, true}}));
    // Six packets of 100 bytes are exactly 600, which again counts as crossed, while 7 frames are
    // more than the 6 queued.
    EXPECT_TRUE(QelRateShaperThresholdCrossed(&shaper, QEL_RATE_SHAPER_THRESHOLD_BYTES, 600));
    EXPECT_FALSE(QelRateShaperThresholdCrossed(&shaper, QEL_RATE_SHAPER_THRESHOLD_FRAMES, 7));
    EXPECT_TRUE(QelRateShaperThresholdCrossed(&shaper, 9, 0));

    RunUntil(kStart + 100 * kMs);
    ASSERT_EQ(sent.size(), 6u);
    // Falling below 50 % is one change; the empty queue notifies once more.
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{2, true}, {2, false}, {2, false}}));

    // Removed before calls goes out of scope. The six feeds that follow would pass 50 % again, so
    // a size still at 3 shows the callback is gone.
    QelRateShaperThresholdUnregister(&shaper, QEL_RATE_SHAPER_THRESHOLD_ALL);
    for (uintptr_t id = 1; id <= 6; ++id)
        ASSERT_TRUE(Feed(10 + id, 100, NORM, 0));
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(FeedTest, StopRefusesAndStartResets)
{
    Build();
    LogCapture log({"QelRateShaperFeed"});
    ASSERT_TRUE(Feed(1, 100, NORM, 2));
    // Lowered so that the reset to 8 by QelRateShaperStart can be seen.
    shaper.dropLevel.store(5);
    QelRateShaperStop(&shaper);
    EXPECT_FALSE(Feed(2, 100, NORM, 2));
    EXPECT_EQ(log.Count("Failed to feed packet: seq#    2, srcId   7 (Rate Shaper is stopped)"),
              1u);
    // Fullness reads 0 as soon as the shaper is stopped, although packet 1 stays queued until the
    // timer runs.
    EXPECT_EQ(QelRateShaperGetFullness(&shaper, NORM, nullptr, nullptr, nullptr), 0u);
    // The timer's next run flushes what was queued.
    RunAt(kStart);
    EXPECT_TRUE(sent.empty());
    // Just packet 1: packet 2 was refused at feed and is not reported as dropped.
    ASSERT_EQ(dropped.size(), 1u);
    QelRateShaperStart(&shaper);
    // Level 8 lies above the highest category, so even category 7 is admitted and sent.
    EXPECT_EQ(shaper.dropLevel.load(), 8);
    EXPECT_TRUE(Feed(3, 100, NORM, 7));
    RunAt(kStart);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 3u);
}

TEST_F(FeedTest, RemovingASourcesPackets)
{
    Build();
    // Source 7, frames 100 (seq 1-3), 200 (seq 4-5), 300 (seq 6); one packet of source 8.
    struct
    {
        uint16_t seq;
        uint32_t ts;
        uint8_t category;
        int32_t src;
        uint32_t queue;
    } fed[] = {{1, 100, 2, 7, NORM}, {2, 100, 0, 7, NORM}, {3, 100, 3, 7, LOW},
               {4, 200, 2, 7, NORM}, {5, 200, 2, 7, HIGH}, {6, 300, 2, 7, NORM},
               {7, 100, 2, 8, NORM}};
    for (const auto& f : fed)
        ASSERT_TRUE(QelRateShaperFeedPacket(&shaper, Packet(f.seq), 100, f.ts, f.seq, f.queue,
                                            f.category, f.src));
    // Frame 200 is protected from seq 5 on: seq 1 and 3 go (seq 2 has category 0).
    EXPECT_EQ(QelRateShaperRemoveSourcePackets(&shaper, 3, 7, 200, 5, 0), 2u);
    // The last argument is the highest category that is kept. Source 7's packets left in NORM have
    // category 2 or 0, so nothing goes.
    EXPECT_EQ(QelRateShaperRemoveSourcePackets(&shaper, NORM, 7, 0, 0, 2), 0u);
    // Without protection every packet of category 1 or more in the queue goes.
    EXPECT_EQ(QelRateShaperRemoveSourcePackets(&shaper, NORM, 7, 0, 0, 0), 2u);
    QelRateShaperRemoveDuplicateSequenceNum(&shaper, HIGH, 5);
    EXPECT_EQ(Bytes(NORM), 200u);
    EXPECT_EQ(Bytes(HIGH), 0u);
    EXPECT_EQ(Bytes(LOW), 0u);

    RunUntil(kStart + 100 * kMs);
    EXPECT_EQ(Ids(sent), (std::vector<uintptr_t>{2, 7}));
    // Seq 1 and 3 from the first removal, 4 and 6 from the third, and 5 as the duplicate.
    EXPECT_EQ(dropped.size(), 5u);
}

TEST_F(FeedTest, DelayThresholdKeepsTheProportions)
{
    const QelUint64 thresholds[8] = {kNever, 500, 50, 100, 100, 150, 150, 200};
    for (int c = 0; c < 8; ++c)
        params.delayThreshold[c] = thresholds[c];
    Build();
    // Category 7 goes from 200 to 400, a factor of 2, so categories 2 to 6 double as well: 50
    // becomes 100 and 150 becomes 300. Categories 0 and 1 keep their values.
    QelRateShaperSetDelayThreshold(&shaper, 400);
    const QelUint64 expected[8] = {kNever, 500, 100, 200, 200, 300, 300, 400};
    for (uint32_t c = 0; c < 8; ++c)
        EXPECT_EQ(QelRateShaperGetDelayThreshold(&shaper, c), expected[c]) << c;
}

// The shaper is "Screen" of source type 2, and its packets come from source 7 on NORM. An empty
// label, "*" or "Scr" matches it, as do type 5, source -1 and priority 3; each row that must stay
// silent has one field that does not match.
TEST_F(FeedTest, LogFilterSelectsShapersAndPackets)
{
    Build();
    QelRateShaperSetDescription(&shaper, "Screen", 2);
    LogCapture log({"QelRateShaperFeed"});
    struct Case
    {
        const char* label;
        int32_t sourceType;
        int32_t srcId;
        uint32_t priority;
        bool logged;
    } cases[] = {
        {"", 5, -1, 3, true},        {"*", 2, 7, 1, true},  {"Scr", 5, -1, 3, true},
        {"Camera", 5, -1, 3, false}, {"", 0, -1, 3, false}, {"", 5, 8, 3, false},
        {"", 5, -1, 2, false},
    };
    uintptr_t id = 1;
    for (const Case& c : cases)
    {
        QelRateShaperSetLogFilter(c.label, c.sourceType, c.srcId, c.priority, 0);
        // Cleared per row, so the count below reflects this row's feed alone.
        log.Clear();
        ASSERT_TRUE(Feed(id++, 100, NORM, 0));
        EXPECT_EQ(log.Count("[Data ] Screen :  Feed: len  100"), c.logged ? 1u : 0u)
            << c.label << " " << c.sourceType << " " << c.srcId << " " << c.priority;
    }
    QelRateShaperSetLogFilter("", 5, -1, 3, 0);
    char label[64];
    int32_t sourceType, srcId;
    uint32_t priority, interval;
    QelRateShaperGetLogFilter(label, &sourceType, &srcId, &priority, &interval);
    // The rows above also passed 0, so 500 is the interval that was in force before them.
    EXPECT_EQ(interval, 500u); // an interval of 0 left it alone
}

} // namespace
