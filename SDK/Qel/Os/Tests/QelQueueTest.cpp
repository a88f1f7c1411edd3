/*
 * Tests a bounded queue of pointers: order, status codes, blocking, stopping and the log records
 * it writes. The fixture builds a ring of three places on a counting allocator, and its teardown
 * destructs the queue before it checks that no memory is left. Tests of blocking calls start a
 * thread, wait until the queue's condition counts a waiter, and only then act, so that they really
 * meet a sleeping thread. Stopping refuses new items at once but lets the queued ones be popped,
 * and it wakes threads asleep in a push or a pop.
 */
#include "QelQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "QelInit.h"
#include "QelLog.h"
#include "QelLogCaptureTestSupport.h"
#include "QelQueueTestSupport.h"

namespace
{

using qeltest::CountingAllocator;
using qeltest::WaitUntil;

// Items are bare numbers dressed as pointers and are never dereferenced. Item(99) serves as a
// marker that shows whether a call wrote to its output.
QelVoidPtr Item(uintptr_t n)
{
    return reinterpret_cast<QelVoidPtr>(n);
}

class QueueTest : public ::testing::Test
{
  protected:
    // Three places are few enough to fill in a few pushes and to wrap often.
    void SetUp() override { ASSERT_NE(QelQueueConstruct(&q, 3, &alloc.base), nullptr); }
    void TearDown() override
    {
        // Destructs first: until then the ring itself still counts as a block in use.
        QelQueueDestruct(&q);
        EXPECT_EQ(alloc.blocks.load(), 0);
    }
    // Reads the count under the queue's own mutex. A thread counted here has already given the
    // mutex up inside its wait, so a later push, pop or stop cannot slip in before it sleeps.
    int Waiters(QelCondition* c)
    {
        QelMutexLocker lock(&q.mutex);
        return QelConditionGetNumWaiting(c);
    }

    // Declared before the queue, so it exists before the queue and is destroyed after it.
    CountingAllocator alloc;
    QelQueue q;
};

// A producer that must not block tries a bounded number of times, logs each
// failure to its own category, and gives up at once on a stopped queue.
TEST_F(QueueTest, RetryingPushGivesUpAfterItsTriesOrOnStop)
{
    ASSERT_TRUE(QelOsInitialize());
    const QelLogCategory category = QelLogRegisterCategory("QelQueueRetryTest", "retry test");
    ASSERT_NE(category, QEL_LOG_CATEGORY_INVALID);
    qeltest::LogCapture log("QelQueueRetryTest", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});

    // An empty place is found on the first try, so no record is logged.
    EXPECT_TRUE(QelQueueTryPushRetrying(&q, Item(1), 3, 0, category));
    EXPECT_TRUE(QelQueueTryPush(&q, Item(2)));
    EXPECT_TRUE(QelQueueTryPush(&q, Item(3)));
    // Nobody pops, so all three tries fail and each logs once. Item 4 is not stored.
    EXPECT_FALSE(QelQueueTryPushRetrying(&q, Item(4), 3, 1000, category));
    EXPECT_EQ(log.CountEqual("QelQueueTryPush() failed, queue probably full!"), 3u);
    EXPECT_EQ(QelQueueSize(&q), 3u);

    log.Clear();
    QelQueueStop(&q);
    // The queue is both full and stopped. The stop wins: one record instead of three, since more
    // tries could never succeed.
    EXPECT_FALSE(QelQueueTryPushRetrying(&q, Item(4), 3, 1000, category));
    EXPECT_EQ(log.CountEqual("QelQueueTryPush() failed, queue stopped!"), 1u);
    EXPECT_EQ(log.Messages().size(), 1u);
    QelOsUninitialize();
}

TEST_F(QueueTest, HoldsCapacityItemsAndKeepsOrderAcrossTheWrap)
{
    EXPECT_EQ(QelQueueCapacity(&q), 3u);
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(QelQueueTryPush(&q, Item(i)));
    EXPECT_FALSE(QelQueueTryPush(&q, Item(4)));
    EXPECT_TRUE(QelQueueIsFull(&q));
    EXPECT_EQ(QelQueueSize(&q), 3u);

    // Keep two or three items queued while the ring wraps several times.
    uintptr_t next = 4, expected = 1;
    // Each round takes the oldest item and adds a new one. After 20 rounds items 1 to 20 have left
    // and 4 to 23 have entered, so 21, 22 and 23 remain for the loop below.
    for (int round = 0; round < 20; ++round)
    {
        QelVoidPtr item = nullptr;
        ASSERT_EQ(QelQueueTryPop(&q, &item), QEL_QUEUE_POP_STATUS_OK);
        ASSERT_EQ(item, Item(expected++));
        EXPECT_EQ(QelQueueSize(&q), 2u);
        EXPECT_FALSE(QelQueueIsFull(&q));
        // Peeking shows the next item without removing it: the size is still 2 before the push and
        // 3 after it.
        QelVoidPtr front = nullptr;
        ASSERT_TRUE(QelQueuePeek(&q, &front));
        EXPECT_EQ(front, Item(expected));
        ASSERT_TRUE(QelQueuePush(&q, Item(next++)));
        EXPECT_EQ(QelQueueSize(&q), 3u);
    }
    for (int i = 0; i < 3; ++i)
    {
        QelVoidPtr item = nullptr;
        ASSERT_EQ(QelQueuePop(&q, &item), QEL_QUEUE_POP_STATUS_OK);
        EXPECT_EQ(item, Item(expected++));
    }
    EXPECT_EQ(QelQueueSize(&q), 0u);
    QelVoidPtr none = Item(99);
    // On an empty queue a peek fails and leaves the output as it was.
    EXPECT_FALSE(QelQueuePeek(&q, &none));
    EXPECT_EQ(none, Item(99));
}

TEST_F(QueueTest, PopStatusesBeforeAndAfterStop)
{
    QelVoidPtr item = Item(99);
    EXPECT_EQ(QelQueueTryPop(&q, &item), QEL_QUEUE_POP_STATUS_EMPTY);
    EXPECT_EQ(item, Item(99)); // untouched when nothing was taken

    QelQueuePush(&q, Item(1));
    QelQueuePush(&q, Item(2));
    QelQueueStop(&q);
    EXPECT_TRUE(QelQueueIsStopped(&q));
    EXPECT_FALSE(QelQueuePush(&q, Item(3)));
    EXPECT_FALSE(QelQueueTryPush(&q, Item(3)));

    // STOPPED is not a failure: an item was delivered, and the code only adds that the queue has
    // been stopped. A caller that ignored the item here would lose it.
    EXPECT_EQ(QelQueuePop(&q, &item), QEL_QUEUE_POP_STATUS_STOPPED);
    EXPECT_EQ(item, Item(1));
    EXPECT_EQ(QelQueueTryPop(&q, &item), QEL_QUEUE_POP_STATUS_STOPPED);
    EXPECT_EQ(item, Item(2));
    item = Item(99);
    // On a queue that is not stopped this pop would sleep. After a stop no item can arrive any
    // more, so it returns at once and leaves the output alone.
    EXPECT_EQ(QelQueuePop(&q, &item), QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY);
    EXPECT_EQ(QelQueueTryPop(&q, &item), QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY);
    EXPECT_EQ(item, Item(99));
}

TEST_F(QueueTest, StatusTexts)
{
    // The numbers are the status values themselves; 7 and -1 check that a value outside the range
    // still gives a text.
    const std::pair<int, const char*> cases[] = {
        {0, "OK"},
        {1, "Stopped"},
        {2, "Empty"},
        {3, "Stopped and empty"},
        {7, "Invalid queue status"},
        {-1, "Invalid queue status"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_STREQ(QelQueuePopStatusGetString(status), text);
}

TEST_F(QueueTest, StopReleasesABlockedPusher)
{
    for (uintptr_t i = 1; i <= 3; ++i)
        QelQueuePush(&q, Item(i));
    // -1 means the push has not returned yet; 1 and 0 are its two results.
    std::atomic<int> result{-1};
    std::thread pusher([&] { result = QelQueuePush(&q, Item(4)) ? 1 : 0; });
    // Without this wait the stop could come before the push, which would then be refused without
    // ever sleeping.
    ASSERT_TRUE(WaitUntil([&] { return Waiters(&q.notFull) == 1; }));
    EXPECT_EQ(result.load(), -1);
    QelQueueStop(&q);
    pusher.join();
    // The woken push reports failure and does not store its item, so the size stays 3.
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(QelQueueSize(&q), 3u);
}

TEST_F(QueueTest, StopReleasesABlockedPopper)
{
    // Starts at a value that is no status, so the check before the stop proves that the pop is
    // still asleep.
    std::atomic<int> status{-1};
    std::thread popper(
        [&]
        {
            QelVoidPtr item = nullptr;
            status = QelQueuePop(&q, &item);
        });
    ASSERT_TRUE(WaitUntil([&] { return Waiters(&q.notEmpty) == 1; }));
    EXPECT_EQ(status.load(), -1);
    QelQueueStop(&q);
    popper.join();
    EXPECT_EQ(status.load(), QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY);
}

TEST_F(QueueTest, PushAndPopWakeEachOther)
{
    for (uintptr_t i = 1; i <= 3; ++i)
        QelQueuePush(&q, Item(i));
    std::thread pusher([&] { EXPECT_TRUE(QelQueuePush(&q, Item(4))); });
    ASSERT_TRUE(WaitUntil([&] { return Waiters(&q.notFull) == 1; }));
    QelVoidPtr item = nullptr;
    // Taking item 1 frees a place, which must wake the pusher; otherwise the join below would
    // never return.
    EXPECT_EQ(QelQueuePop(&q, &item), QEL_QUEUE_POP_STATUS_OK);
    pusher.join();
    EXPECT_EQ(QelQueueSize(&q), 3u);

    // The remaining items are 2, 3 and 4, so the last of these pops yields the one the sleeping
    // thread pushed.
    for (int i = 0; i < 3; ++i)
        QelQueuePop(&q, &item);
    EXPECT_EQ(item, Item(4));
    std::thread popper(
        [&]
        {
            QelVoidPtr got = nullptr;
            EXPECT_EQ(QelQueuePop(&q, &got), QEL_QUEUE_POP_STATUS_OK);
            EXPECT_EQ(got, Item(5));
        });
    ASSERT_TRUE(WaitUntil([&] { return Waiters(&q.notEmpty) == 1; }));
    QelQueuePush(&q, Item(5));
    popper.join();
}

TEST_F(QueueTest, ManyProducersAndConsumersLoseNothing)
{
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
    // One counter per item, plus one because items are numbered from 1: producer 0 pushes 1 to
    // 5000 and producer 3 pushes 15001 to 20000. No item is therefore a null pointer.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
    {
        threads.emplace_back(
            [&, p]
            {
                for (int i = 0; i < kPerProducer; ++i)
                    ASSERT_TRUE(QelQueuePush_(&q, Item(1 + p * kPerProducer + i)));
            });
    }
    // Counts the items delivered after the stop.
    std::atomic<int> stoppedItems{0};
    for (int c = 0; c < kConsumers; ++c)
    {
        threads.emplace_back(
            [&]
            {
                while (true)
                {
                    QelVoidPtr item = nullptr;
                    QelQueuePopStatus s = QelQueuePop_(&q, &item);
                    if (s == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
                        return;
                    // Such a pop still carries an item, so it goes on to be counted in seen like
                    // any other.
                    if (s == QEL_QUEUE_POP_STATUS_STOPPED)
                        stoppedItems++;
                    seen[reinterpret_cast<uintptr_t>(item)]++;
                }
            });
    }
    // Producers come first in the vector and must all be done before the stop, because a push on a
    // stopped queue fails and would trip their assertion.
    for (int p = 0; p < kProducers; ++p)
        threads[p].join();
    QelQueueStop(&q); // consumers drain what is left, then end
    for (size_t t = kProducers; t < threads.size(); ++t)
        threads[t].join();
    // A count of 0 is a lost item and 2 one delivered twice.
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    // Nothing is pushed after the stop and the ring holds three items at most, so no more than
    // three can come out with this status.
    EXPECT_LE(stoppedItems.load(), 3);
}

// Gathers the text of each record. The listener takes a plain function, so the object to fill
// travels as its user data.
struct QueueLog
{
    std::vector<std::string> messages;
    static void Callback(QelLogListener* listener, const QelLogRecord* record)
    {
        static_cast<QueueLog*>(QelLogListenerGetUserData(listener))
            ->messages.push_back(record->message);
    }
};

TEST_F(QueueTest, PlainOperationsWriteDebugRecords)
{
    ASSERT_TRUE(QelOsInitialize());
    const QelLogCategory category = QelLogGetCategoryByName("QelQueue");
    ASSERT_NE(category, QEL_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(QelLogCategoryGetDescription(category), "Queue management");
    QueueLog log;
    QelLogListener listener;
    QelLogListenerConstruct(&listener, QueueLog::Callback, &log, &alloc.base);
    QelLogListenerSetLevelAndCategory(&listener, QEL_LOG_LEVEL_DEBUG, category, true);
    ASSERT_TRUE(QelLogRegisterListener(&listener));
    // The texts contain addresses known only at run time, so each expected line is formatted just
    // before the call that should log it.
    char expected[4][160];
    snprintf(expected[0], sizeof(expected[0]), "Pushing item %p onto queue %p: success", Item(7),
             static_cast<void*>(&q));
    QelQueuePush(&q, Item(7));
    QelVoidPtr item = nullptr;
    snprintf(expected[1], sizeof(expected[1]), "Peeking at item from queue %p: ok; *item=%p",
             static_cast<void*>(&q), Item(7));
    QelQueuePeek(&q, &item);
    snprintf(expected[2], sizeof(expected[2]), "Popping item from queue %p: OK; *item=%p",
             static_cast<void*>(&q), Item(7));
    QelQueuePop(&q, &item);
    // The local item still holds 7 from the pop before, yet the record of an empty pop shows a
    // null pointer: the log does not echo what the caller passed in.
    snprintf(expected[3], sizeof(expected[3]), "Trying to pop item from queue %p: Empty; *item=%p",
             static_cast<void*>(&q), static_cast<void*>(nullptr));
    QelQueueTryPop(&q, &item);
    // The listener is unregistered before it is destructed, so no later record can reach it. The
    // collected messages stay in log and are compared afterwards.
    QelLogUnregisterListener(&listener);
    QelLogListenerDestruct(&listener);
    QelOsUninitialize();
    ASSERT_EQ(log.messages.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(log.messages[i], expected[i]);
}

// Stands outside the fixture, whose SetUp needs a construct that succeeds. With refuseAfter at 0
// the ring gets no memory; the construct answers null and leaves nothing allocated, so there is no
// queue to destruct.
TEST(QueueConstructTest, RefusedRingGivesNull)
{
    CountingAllocator alloc;
    alloc.refuseAfter = 0;
    QelQueue q;
    EXPECT_EQ(QelQueueConstruct(&q, 8, &alloc.base), nullptr);
    EXPECT_EQ(alloc.blocks.load(), 0);
}

} // namespace
