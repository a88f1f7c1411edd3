// The sent-packet cache: its window over the ring, first-in-stream resets,
// flags and times, resizing, allocation behaviour and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "QelPacketCache.h"
#include "QelRtpPacketCache.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace
{

// The manual clock stands at this value until a test advances it, so cache times can be compared
// exactly, for example kStart + 1000 after an advance of 1000.
constexpr QelTime kStart = 1000000000LL;

// Replaces the one %p of a log text with the cache's address.
std::string WithCache(const char* text, const void* cache)
{
    // Formatted with %p as well, because the C library decides how a pointer is spelled and the
    // expected text has to match that spelling.
    char pointer[32];
    snprintf(pointer, sizeof pointer, "%p", cache);
    std::string s = text;
    // A text without %p comes back unchanged.
    const size_t at = s.find("%p");
    if (at != std::string::npos)
        s.replace(at, 2, pointer);
    return s;
}

// Gives each test one header and one payload holding four bytes under the key "#PKT". All memory
// comes from an allocator that counts its calls and can be made to fail.
class QelRtpPacketCacheTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The module is initialised before anything else, and TearDown ends with its counterpart
        // after the payload, the header and the clock.
        ASSERT_TRUE(QelPacketCacheInitialize());
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelRtpHeaderConstruct(&header, a);
        ASSERT_TRUE(QelMediaPayloadConstructDefault(&payload, a));
        QelMediaDescription packet;
        ASSERT_TRUE(QelMediaDescriptionConstructFromBuffer(
            &packet, QelMediaFormatKeyFromCStr("#PKT"), "\x01\x02\x03\x04", 4, a));
        ASSERT_TRUE(QelMediaPayloadInsertMediaDescriptionByFormat(
            &payload, QelMediaFormatKeyFromCStr("#PKT"), &packet));
        // The payload keeps its own hold on the data: lookups of "#PKT" in it still succeed after
        // this local description is gone.
        QelMediaDescriptionDestruct(&packet);
    }
    void TearDown() override
    {
        QelMediaPayloadDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        QelTimeClearManualMonotonicTimeForTesting();
        QelPacketCacheUninitialize();
    }
    bool Add(QelRtpPacketCache* cache, uint16_t seq, bool store = true, bool first = false)
    {
        // The same header object is changed and passed again for each packet. Entries therefore
        // have to hold their own copy, or those added earlier would change their number with it.
        header.sequenceNumber = seq;
        return QelRtpPacketCacheAddEntry(cache, &header, &payload, store, first);
    }
    // The numbers of [from, to] that a lookup returns.
    std::vector<int> Reachable(QelRtpPacketCache* cache, int from, int to)
    {
        std::vector<int> found;
        // The counter is an int on purpose: with to = 65535, a uint16_t would wrap to 0 and the
        // loop would not end.
        for (int s = from; s <= to; ++s)
        {
            QelRtpPacketCacheEntry* e = QelRtpPacketCacheGetEntry(cache, static_cast<uint16_t>(s));
            if (e != nullptr)
            {
                // Numbers that differ by a multiple of the ring size share a slot, so the number
                // in the entry is checked, not just that an entry came back.
                EXPECT_EQ(static_cast<uint16_t>(s), QelRtpPacketCacheEntryGetSequenceNumber(e));
                found.push_back(s);
            }
        }
        return found;
    }

    // Members are initialised in declaration order, so the allocator has to stand before the
    // pointer taken from it.
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelRtpHeader header;
    QelMediaPayload payload;
};

// One row of a sequence run on a single cache: each row starts from the window the row before it
// left, so rows cannot be reordered or removed alone.
struct WindowStep
{
    const char* name;
    std::vector<int> adds;      // negative: the number flagged as first in stream
    bool added;                 // the result of the last add
    const char* log;            // the last add's DEBUG text
    int first, last;            // the window afterwards
    std::vector<int> reachable; // of 0..40
};

// With four slots a number lives in slot seq % 4 and the window covers at most the four newest
// numbers.
TEST_F(QelRtpPacketCacheTest, WindowOverFourSlots)
{
    // After 14 the window starts at 14 - 4 + 1 = 11, and 10 has lost slot 2 to 14. The jump to 20
    // moves the start to 17, although 17 to 19 were never added and are not returned. 9 lies
    // behind 17 and is refused, until it is flagged as the start of a stream and the window
    // becomes 9 to 9.
    const WindowStep steps[] = {
        {"10 to 14",
         {10, 11, 12, 13, 14},
         true,
         "Adding entry, c=%p, seq=14",
         11,
         14,
         {11, 12, 13, 14}},
        {"a jump to 20", {20}, true, "Adding entry, c=%p, seq=20", 17, 20, {20}},
        {"an old number",
         {9},
         false,
         "Not adding entry, c=%p, seq=9: not in range from seq=17 to seq=20",
         17,
         20,
         {20}},
        {"18 inside the window", {18}, true, "Adding entry, c=%p, seq=18", 17, 20, {18, 20}},
        {"18 again", {18}, true, "Updating repeated entry, c=%p, seq=18", 17, 20, {18, 20}},
        {"an old number that starts a stream",
         {-9},
         true,
         "Resetting cache: start entry c=%p, seq=9 not in range from seq=17 to seq=20",
         9,
         9,
         {9}},
        {"a first-in-stream packet ahead moves the start to itself",
         {10, 11, -12},
         true,
         "Adding entry, c=%p, seq=12",
         12,
         12,
         {12}},
    };
    QelRtpPacketCache cache;
    ASSERT_TRUE(QelRtpPacketCacheConstruct(&cache, 4, a));
    for (const WindowStep& step : steps)
    {
        SCOPED_TRACE(step.name);
        qeltest::LogCapture log("QelPacketCache", {QEL_LOG_LEVEL_DEBUG});
        bool added = false;
        // Only the result of the last add is kept. Since the sign carries the flag, number 0 could
        // not be marked as first in stream in this table.
        for (int n : step.adds)
            added = Add(&cache, static_cast<uint16_t>(n < 0 ? -n : n), true, n < 0);
        EXPECT_EQ(step.added, added);
        const std::vector<std::string> messages = log.Messages();
        // The text is searched for among all messages, because a step with several adds logs more
        // than one.
        EXPECT_NE(messages.end(),
                  std::find(messages.begin(), messages.end(), WithCache(step.log, &cache)));
        EXPECT_EQ(step.first, QelRtpPacketCacheGetFirstSeqNo(&cache));
        EXPECT_EQ(step.last, QelRtpPacketCacheGetLastSeqNo(&cache));
        EXPECT_EQ(step.reachable, Reachable(&cache, 0, 40));
        // 14 % 4 is 2, and neither 20 (slot 0) nor anything else has been written there yet. The
        // lookup has to reject 14 by the window, not by the slot being empty.
        if (step.adds == std::vector<int>{20})
        {
            // 14 is still in its slot, out of the window.
            EXPECT_EQ(14,
                      QelVector_QelRtpPacketCacheEntryAt(&cache.entries, 2)->header.sequenceNumber);
        }
    }
    QelRtpPacketCacheDestruct(&cache);
}

// The last number 1 gives a window start of 1 - 4 + 1 = -2, which is 65534 in 16 bits. As 65536 is
// a multiple of 4, the slots run on evenly over the wrap, and 1 takes slot 1 from 65533.
TEST_F(QelRtpPacketCacheTest, WindowAcrossTheWrap)
{
    QelRtpPacketCache cache;
    ASSERT_TRUE(QelRtpPacketCacheConstruct(&cache, 4, a));
    for (int s : {65533, 65534, 65535, 0, 1})
        ASSERT_TRUE(Add(&cache, static_cast<uint16_t>(s)));
    EXPECT_EQ(65534, QelRtpPacketCacheGetFirstSeqNo(&cache));
    EXPECT_EQ(1, QelRtpPacketCacheGetLastSeqNo(&cache));
    // Two calls are needed because Reachable counts upwards in plain integers and cannot cross the
    // wrap itself.
    EXPECT_EQ((std::vector<int>{0, 1}), Reachable(&cache, 0, 10));
    EXPECT_EQ((std::vector<int>{65534, 65535}), Reachable(&cache, 65530, 65535));
    // 65533 is the larger number in plain comparison but lies one behind the window start, so it
    // counts as old.
    EXPECT_FALSE(Add(&cache, 65533));
    QelRtpPacketCacheDestruct(&cache);
}

TEST_F(QelRtpPacketCacheTest, FlagsAndTimes)
{
    QelRtpPacketCache cache;
    ASSERT_TRUE(QelRtpPacketCacheConstruct(&cache, 8, a));
    // Header only and first in stream, so that the second add of 5 below has both properties to
    // change.
    ASSERT_TRUE(Add(&cache, 5, false, true));
    QelRtpPacketCacheEntry* e = QelRtpPacketCacheGetEntry(&cache, 5);
    ASSERT_NE(nullptr, e);
    EXPECT_FALSE(QelRtpPacketCacheEntryIsStored(e));
    EXPECT_TRUE(QelRtpPacketCacheEntryGetFirstInStream(e));
    // The payload was passed to the add, but without storePayload nothing of it may reach the
    // entry.
    EXPECT_EQ(0u, QelUnordered_QelMediaFormatKey__QelMediaDescriptionSize(
                      &QelRtpPacketCacheEntryGetMediaPayload(e)->descriptions));
    // The time of caching is kept in the entry alone; the copied header's creation time stays
    // infinite.
    EXPECT_EQ(QEL_TIME_INFINITE,
              QelRtpHeaderGetCreationTime(QelRtpPacketCacheEntryGetRtpHeader(e)));
    EXPECT_EQ(kStart, QelRtpPacketCacheGetCacheTime(&cache, 5));
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtpPacketCacheGetRetransmitTime(&cache, 5));

    EXPECT_TRUE(QelRtpPacketCacheSetNacked(&cache, 5, true));
    EXPECT_TRUE(QelRtpPacketCacheSetQueued(&cache, 5, true));
    EXPECT_TRUE(QelRtpPacketCacheSetRetransmitTime(&cache, 5, kStart + 7));
    EXPECT_TRUE(QelRtpPacketCacheGetNacked(&cache, 5));
    EXPECT_TRUE(QelRtpPacketCacheGetQueued(&cache, 5));
    EXPECT_EQ(kStart + 7, QelRtpPacketCacheGetRetransmitTime(&cache, 5));

    // The same number again: stored now, times and flags start over.
    QelTimeAdvanceManualMonotonicTimeForTesting(1000);
    ASSERT_TRUE(Add(&cache, 5));
    // The pointer from before the second add is still good: 5 maps to the same slot, and the entry
    // there is assigned in place.
    EXPECT_TRUE(QelRtpPacketCacheEntryIsStored(e));
    EXPECT_FALSE(QelRtpPacketCacheEntryGetFirstInStream(e));
    EXPECT_FALSE(QelRtpPacketCacheGetNacked(&cache, 5));
    EXPECT_FALSE(QelRtpPacketCacheGetQueued(&cache, 5));
    EXPECT_EQ(kStart + 1000, QelRtpPacketCacheGetCacheTime(&cache, 5));
    EXPECT_EQ(QEL_TIME_INFINITE, QelRtpPacketCacheGetRetransmitTime(&cache, 5));

    // Without an entry: infinite times, false flags and setters.
    for (uint16_t missing : {4, 6})
    {
        // The window holds just 5, so 4 is the number right before it and 6 the one right after
        // it.
        EXPECT_EQ(QEL_TIME_INFINITE, QelRtpPacketCacheGetCacheTime(&cache, missing));
        EXPECT_EQ(QEL_TIME_INFINITE, QelRtpPacketCacheGetRetransmitTime(&cache, missing));
        EXPECT_FALSE(QelRtpPacketCacheSetRetransmitTime(&cache, missing, 1));
        EXPECT_FALSE(QelRtpPacketCacheSetNacked(&cache, missing, true));
        EXPECT_FALSE(QelRtpPacketCacheSetQueued(&cache, missing, true));
        EXPECT_FALSE(QelRtpPacketCacheGetNacked(&cache, missing));
        EXPECT_FALSE(QelRtpPacketCacheGetQueued(&cache, missing));
    }

    // Cleared, then reset: nothing is returned.
    ASSERT_TRUE(Add(&cache, 6));
    // Clearing succeeds a second time as well: the number is still in the window, even though its
    // entry is already empty.
    EXPECT_TRUE(QelRtpPacketCacheClearEntry(&cache, 5));
    EXPECT_TRUE(QelRtpPacketCacheClearEntry(&cache, 5));
    EXPECT_EQ((std::vector<int>{6}), Reachable(&cache, 0, 10));
    QelRtpPacketCacheReset(&cache);
    EXPECT_EQ((std::vector<int>{}), Reachable(&cache, 0, 10));
    QelRtpPacketCacheDestruct(&cache);
}

struct SizeCase
{
    const char* name;
    QelSizeT requested;
    QelSizeT size;
    const char* warning; // "" for none
};

TEST_F(QelRtpPacketCacheTest, Sizes)
{
    // 32767 is 2^15 - 1. A window of that size spans less than half of the 65536 numbers, which
    // keeps ahead and behind distinguishable in serial arithmetic.
    const SizeCase cases[] = {
        {"too big", 40000, 32767,
         "Requested packet cache size 40000 too big, setting to 32767 for packet cache %p"},
        {"the largest", 32767, 32767, ""},
        {"none", 0, 0, ""},
    };
    for (const SizeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelRtpPacketCache cache;
        std::vector<std::string> warnings;
        {
            // The capture ends with this block, so it sees the messages of the construction and
            // none from the adds that follow.
            qeltest::LogCapture log("QelPacketCache", {QEL_LOG_LEVEL_WARNING});
            ASSERT_TRUE(QelRtpPacketCacheConstruct(&cache, c.requested, a));
            warnings = log.Messages();
        }
        EXPECT_EQ(c.size, QelRtpPacketCacheGetSize(&cache));
        if (c.warning[0] != '\0')
        {
            EXPECT_EQ(std::vector<std::string>{WithCache(c.warning, &cache)}, warnings);
        }
        else
        {
            EXPECT_TRUE(warnings.empty());
        }
        // Without slots there is no index to compute, so each add is refused, even one that starts
        // a stream, and a lookup finds nothing.
        if (c.size == 0)
        {
            qeltest::LogCapture log("QelPacketCache", {QEL_LOG_LEVEL_DEBUG});
            EXPECT_FALSE(Add(&cache, 5));
            EXPECT_FALSE(Add(&cache, 6, true, true));
            EXPECT_EQ(WithCache("Not adding entry, c=%p, seq=6: cacheSize == 0", &cache),
                      log.Messages().back());
            EXPECT_EQ(nullptr, QelRtpPacketCacheGetEntry(&cache, 5));
        }
        else
        {
            // The whole ring is usable: 32767 numbers up to the newest.
            ASSERT_TRUE(Add(&cache, 0));
            // The window start becomes 32766 - 32767 + 1 = 0, so 0 is just barely kept.
            ASSERT_TRUE(Add(&cache, 32766));
            EXPECT_EQ((std::vector<int>{0, 32766}), Reachable(&cache, 0, 32766));
        }
        QelRtpPacketCacheDestruct(&cache);
    }
}

// Shrinking keeps the newest entries with their payloads, flags and times, and a resize that fails
// changes nothing.
TEST_F(QelRtpPacketCacheTest, ResizingKeepsTheNewest)
{
    QelRtpPacketCache cache;
    ASSERT_TRUE(QelRtpPacketCacheConstruct(&cache, 100, a));
    // Even numbers are stored with their payload and odd ones as header only, so that a resize can
    // be seen to keep the difference.
    for (int s = 1; s <= 200; ++s)
        ASSERT_TRUE(Add(&cache, static_cast<uint16_t>(s), s % 2 == 0));
    ASSERT_EQ(101, QelRtpPacketCacheGetFirstSeqNo(&cache));
    // 170 is even, hence stored, and lies in the half that survives the shrink to 50.
    QelRtpPacketCacheSetNacked(&cache, 170, true);
    QelRtpPacketCacheSetRetransmitTime(&cache, 170, kStart + 5);

    // No memory for the new ring: nothing changes.
    test.FailAlways();
    // The old ring has to stay untouched until the new one is complete, or the 100 entries counted
    // below would be damaged.
    EXPECT_FALSE(QelRtpPacketCacheSetSize(&cache, 50));
    test.Heal();
    EXPECT_EQ(100u, QelRtpPacketCacheGetSize(&cache));
    EXPECT_EQ(100u, Reachable(&cache, 0, 300).size());

    ASSERT_TRUE(QelRtpPacketCacheSetSize(&cache, 50));
    EXPECT_EQ(50u, QelRtpPacketCacheGetSize(&cache));
    std::vector<int> newest;
    // The 50 newest end at 200, so they start at 200 - 50 + 1 = 151.
    for (int s = 151; s <= 200; ++s)
        newest.push_back(s);
    EXPECT_EQ(newest, Reachable(&cache, 0, 300));
    // Looked up only now, since a pointer taken before the resize would belong to the old ring.
    QelRtpPacketCacheEntry* e = QelRtpPacketCacheGetEntry(&cache, 170);
    EXPECT_TRUE(QelRtpPacketCacheEntryIsStored(e));
    EXPECT_FALSE(QelRtpPacketCacheEntryIsStored(QelRtpPacketCacheGetEntry(&cache, 171)));
    EXPECT_TRUE(QelRtpPacketCacheEntryGetNacked(e));
    EXPECT_EQ(kStart + 5, QelRtpPacketCacheEntryGetRetransmitTime(e));

    // A late packet from before the kept part must not push out a newer one
    // sharing its slot.
    EXPECT_FALSE(Add(&cache, 120));
    // 120 and 170 are both 20 modulo 50, so accepting 120 would have overwritten 170.
    EXPECT_EQ(newest, Reachable(&cache, 0, 300));

    // Growing keeps them all; size 0 empties the cache.
    ASSERT_TRUE(QelRtpPacketCacheSetSize(&cache, 100));
    // The larger ring does not bring back 101 to 150, which were dropped when it shrank.
    EXPECT_EQ(newest, Reachable(&cache, 0, 300));
    ASSERT_TRUE(QelRtpPacketCacheSetSize(&cache, 0));
    EXPECT_EQ((std::vector<int>{}), Reachable(&cache, 0, 300));
    // The entries were given up at size 0, so growing again starts from an empty cache.
    ASSERT_TRUE(QelRtpPacketCacheSetSize(&cache, 10));
    EXPECT_EQ((std::vector<int>{}), Reachable(&cache, 0, 300));
    QelRtpPacketCacheDestruct(&cache);
}

TEST_F(QelRtpPacketCacheTest, AddingAllocatesNothingOnceTheRingExists)
{
    QelRtpPacketCache cache;
    ASSERT_TRUE(QelRtpPacketCacheConstruct(&cache, 8, a));
    // Building the ring may allocate as it likes; the calls counted from here on are those of the
    // adds.
    const size_t afterConstruction = test.Calls();
    // Header-only packets, once round the ring.
    for (int s = 0; s < 8; ++s)
        ASSERT_TRUE(Add(&cache, static_cast<uint16_t>(s), false));
    EXPECT_EQ(afterConstruction, test.Calls());
    // Stored packets: the first lap gives each entry its table of keys ...
    for (int s = 8; s < 16; ++s)
        ASSERT_TRUE(Add(&cache, static_cast<uint16_t>(s)));
    const size_t afterFirstLap = test.Calls();
    // ... after which stored packets only move references.
    for (int s = 16; s < 40; ++s)
        ASSERT_TRUE(Add(&cache, static_cast<uint16_t>(s)));
    // 16 to 39 are three more laps of eight, each reusing the tables made in the lap before them.
    EXPECT_EQ(afterFirstLap, test.Calls());

    // The payload's data is shared with the sender's, not copied.
    QelMediaDescription* sent =
        QelMediaPayloadFindMediaDescriptionByFormat(&payload, QelMediaFormatKeyFromCStr("#PKT"));
    // 38 belongs to the last lap, so its entry has been overwritten several times before this
    // check.
    QelMediaDescription* kept = QelMediaPayloadFindMediaDescriptionByFormat(
        QelRtpPacketCacheEntryGetMediaPayload(QelRtpPacketCacheGetEntry(&cache, 38)),
        QelMediaFormatKeyFromCStr("#PKT"));
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(QelMediaDescriptionGetDataPtr(sent), QelMediaDescriptionGetDataPtr(kept));
    QelRtpPacketCacheDestruct(&cache);
}

// Each case lets the add fail at a different allocation and expects the slot to end up empty
// rather than half written or holding the earlier packet.
TEST_F(QelRtpPacketCacheTest, FailedAddsLeaveTheEntryEmpty)
{
    QelRtpPacketCache cache;
    ASSERT_TRUE(QelRtpPacketCacheConstruct(&cache, 8, a));
    ASSERT_TRUE(Add(&cache, 3, false));
    // The flag gives the entry something that the failed add has to wipe.
    ASSERT_TRUE(QelRtpPacketCacheSetNacked(&cache, 3, true));

    struct Case
    {
        const char* name;
        bool csrc;  // the header needs storage for contributing sources
        bool store; // the payload needs a table of its own
        const char* error;
    };
    // Each case needs memory in just one place. The first stores no payload; the second has no
    // contributing sources, so its header is copied without allocating and the failure comes from
    // the payload's table.
    const Case cases[] = {
        {"no memory for the header", true, false,
         "Error adding RTP Header to cache entry, c=%p, seq=3"},
        {"no memory for the payload", false, true, "Error adding entry, c=%p, seq=3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelRtpHeader h;
        QelRtpHeaderConstruct(&h, a);
        h.sequenceNumber = 3;
        if (c.csrc)
        {
            // Done while memory is still available, because the test's own header needs the
            // storage too.
            ASSERT_TRUE(QelRtpHeaderAddContributingSource(&h, 0x1234));
        }
        {
            qeltest::LogCapture log("QelPacketCache", {QEL_LOG_LEVEL_ERROR});
            test.FailAlways();
            EXPECT_FALSE(QelRtpPacketCacheAddEntry(&cache, &h, &payload, c.store, false));
            test.Heal();
            EXPECT_EQ(std::vector<std::string>{WithCache(c.error, &cache)}, log.Messages());
        }
        EXPECT_EQ(nullptr, QelRtpPacketCacheGetEntry(&cache, 3));
        // The lookup returns NULL for an empty entry, so the slot is read directly: 3 % 8 is 3.
        const QelRtpPacketCacheEntry* slot = QelVector_QelRtpPacketCacheEntryAt(&cache.entries, 3);
        EXPECT_EQ(QEL_RTP_PACKET_CACHE_ENTRY_EMPTY, slot->status);
        EXPECT_EQ(QEL_TIME_INFINITE, slot->cacheTime);
        EXPECT_FALSE(slot->nacked);
        EXPECT_EQ(0u, QelRtpHeaderGetNumContributingSources(&slot->header));
        // The slot works again once memory is back.
        ASSERT_TRUE(QelRtpPacketCacheAddEntry(&cache, &h, &payload, true, false));
        EXPECT_TRUE(QelRtpPacketCacheEntryIsStored(QelRtpPacketCacheGetEntry(&cache, 3)));
        // Clearing and adding 3 again without payload brings the slot back to a header-only entry,
        // so the next case has to allocate a table again.
        QelRtpPacketCacheClearEntry(&cache, 3);
        ASSERT_TRUE(Add(&cache, 3, false));
        QelRtpHeaderDestruct(&h);
    }
    QelRtpPacketCacheDestruct(&cache);
}

TEST_F(QelRtpPacketCacheTest, EntriesAreNeitherComparedNorUsedAfterDestruction)
{
    // In this style the child process runs the test binary again up to the statement that should
    // die, rather than continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QelRtpPacketCacheEntry entry, other;
    ASSERT_TRUE(QelRtpPacketCacheEntryConstructDefault(&entry, a));
    ASSERT_TRUE(QelRtpPacketCacheEntryConstructCopy(&other, &entry));
    EXPECT_DEATH(QelRtpPacketCacheEntryEqual(&entry, &other), "not comparable");
    EXPECT_DEATH(QelRtpPacketCacheEntryLess(&entry, &other), "not comparable");
    QelRtpPacketCacheEntryDestruct(&other);
    // The statement dies in a child process, so the entries of this process stay as they are and
    // can be used by the next check.
    EXPECT_DEATH(QelRtpPacketCacheEntryDestruct(&other), "after destruction");
    EXPECT_DEATH(QelRtpPacketCacheEntryConstructCopy(&other, &other), "after destruction");
    EXPECT_DEATH(QelRtpPacketCacheEntryAssign(&entry, &other), "after destruction");
    // Only this entry is left to destroy; a second destruction of the other would stop the test
    // itself.
    QelRtpPacketCacheEntryDestruct(&entry);
}

} // namespace
