// The timer manager driven by hand on the manual clock.
#include "QelTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QelInit.h"
#include "QelLog.h"
#include "QelQueueTestSupport.h"
#include "QelOsTesting.h"

namespace
{

using qeltest::CountingAllocator;
using qeltest::WaitUntil;

// Drives a timer manager by hand: a manual clock supplies the time and the tests call Execute
// themselves, so expiries and return values can be checked to the nanosecond. The fixture builds
// the manager on a counting allocator, and its Execute helper moves the clock before running one
// partition. Structs passed as callback data record what fired. Where another thread stops, resets
// or destructs a running timer, Execute runs on a driver thread, the callback parks on a gate, and
// the gate opens only once that other thread is seen waiting. The last test compares random
// operations with a map of expected expiries.
constexpr QelTime kMs = 1000000;
constexpr QelTime kStart = 1000 * kMs; // the manual clock starts at 1 s

// A one-shot latch a callback can park on.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    // Once set this stays set, so a callback that runs a second time passes straight through the
    // gate.
    bool open = false;
    bool arrived = false;
    // Called from the callback. Waiting releases the mutex, which lets the test thread call
    // Arrived and Open meanwhile. The predicate also covers an Open that came first. After a
    // timeout the failure is recorded and the callback carries on.
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(m);
        arrived = true;
        cv.notify_all();
        // Bounded: a test that left before opening the gate would otherwise
        // leave the timer thread parked, and the teardown's join would hang.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; }))
            ADD_FAILURE() << "the gate was never opened";
    }
    bool Arrived()
    {
        std::lock_guard<std::mutex> lock(m);
        return arrived;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// Expiries are absolute values on the manual clock, written as kStart plus an offset. The clock
// stands still between calls, so a relative start counts from the time of the last Execute.
class TimerManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        // Partitions() is virtual and is called here, not in a constructor, so a derived fixture's
        // override takes effect.
        ASSERT_NE(QelTimerManagerConstruct(&tm, 16, Partitions(), &alloc.base), nullptr);
    }
    // The manager goes first, while the library is still initialized and the manual clock still
    // set. The block count is checked last, so a block that a test or the manager failed to return
    // shows up as a non-zero count.
    void TearDown() override
    {
        QelTimerManagerDestruct(&tm);
        QelTimeClearManualMonotonicTimeForTesting();
        QelOsUninitialize();
        EXPECT_EQ(alloc.blocks.load(), 0);
    }
    virtual QelSizeT Partitions() { return 1; }

    // Takes an absolute time and returns the partition's next expiry, or QEL_TIME_NEVER when
    // nothing is pending. The clock stays at this time afterwards.
    QelTime Execute(QelTime at, QelSizeT partition = 0)
    {
        QelTimeSetManualMonotonicTimeForTesting(at);
        return QelTimerManagerExecute(&tm, partition);
    }
    // Threads waiting on the partition's condition (a Stop, Reset or Destruct
    // waiting for a running callback).
    int Waiters(QelSizeT partition = 0)
    {
        QelTimerManagerThread* tmt = &tm.partitions[partition];
        // The waiter count is read under the partition's mutex. The tests poll this until it
        // reaches 1, which proves the other thread is really blocked and has not merely been
        // created.
        QelMutexLock(&tmt->mutex);
        int n = QelConditionGetNumWaiting(&tmt->condition);
        QelMutexUnlock(&tmt->mutex);
        return n;
    }

    // Blocks in use: all blocks but the partition array, the heap storage
    // (reserved at construction) and the blocks kept for reuse.
    long LiveBlocks()
    {
        // Blocks kept for reuse still count as allocated, so they are summed per partition under
        // its lock and subtracted. With one partition, one pending timer and one kept block the
        // allocator holds 4 blocks: 4 - 1 (array) - 1 (heap) - 1 (kept) = 1.
        long cached = 0;
        for (QelSizeT p = 0; p < tm.threadCount; ++p)
        {
            QelMutexLocker lock(&tm.partitions[p].mutex);
            cached += static_cast<long>(tm.partitions[p].freeBlockCount);
        }
        return alloc.blocks.load() - 1 - static_cast<long>(tm.threadCount) - cached;
    }

    CountingAllocator alloc;
    QelTimerManager tm;
};

// Records which timers fired, in order.
struct Recorder
{
    std::mutex m;
    std::vector<int> fired;
    void Add(int id)
    {
        std::lock_guard<std::mutex> lock(m);
        fired.push_back(id);
    }
    // Moving the vector out leaves it empty, so each call returns only what fired since the
    // previous one.
    std::vector<int> Take()
    {
        std::lock_guard<std::mutex> lock(m);
        return std::move(fired);
    }
};

struct TaggedTimer
{
    // The timer comes first in the aggregate, so the tests' {{}, id, &rec} value-initializes it
    // before QelTimerConstruct fills it in.
    QelTimer timer;
    int id;
    Recorder* recorder;
    static void Fire(QelTimer*, void* data)
    {
        TaggedTimer* t = static_cast<TaggedTimer*>(data);
        t->recorder->Add(t->id);
    }
};

// A zero time is refused by the relative start, the absolute start and the reset alike. On a timer
// that is already pending the refusal must leave the old schedule alone, which the final Execute
// proves by firing it at its original 10 ms.
TEST_F(TimerManagerTest, ZeroTimeNeverSchedulesNorCancels)
{
    Recorder rec;
    TaggedTimer t{{}, 1, &rec};
    QelTimerConstruct(&t.timer, TaggedTimer::Fire, &t, &tm);
    EXPECT_EQ(t.timer.status, QEL_TIMER_CONSTRUCTED);
    EXPECT_FALSE(QelTimerStart(&t.timer, 0));
    EXPECT_FALSE(QelTimerPending(&t.timer));
    ASSERT_TRUE(QelTimerStart(&t.timer, 10 * kMs));
    EXPECT_FALSE(QelTimerStart(&t.timer, 0));
    EXPECT_FALSE(QelTimerStartAbsolute(&t.timer, 0));
    EXPECT_FALSE(QelTimerReset(&t.timer, 0, nullptr));
    EXPECT_TRUE(QelTimerPending(&t.timer));
    // A timer is due at exactly its expiry, not only after it.
    EXPECT_EQ(Execute(kStart + 10 * kMs), QEL_TIME_NEVER);
    EXPECT_EQ(rec.Take(), std::vector<int>{1});
    EXPECT_EQ(t.timer.status, QEL_TIMER_STOPPED);
    EXPECT_FALSE(QelTimerPending(&t.timer));
    QelTimerDestruct(&t.timer);
    QelTimerDestruct(&t.timer); // a second call does nothing
}

TEST_F(TimerManagerTest, RunsDueTimersInExpiryOrderAndReturnsTheNext)
{
    Recorder rec;
    // The vector gets its full size up front because each timer's own address is handed over as
    // callback data; growing the vector later would move the elements.
    std::vector<TaggedTimer> timers(5);
    const QelTime offsets[] = {30, 10, 50, 20, 40};
    for (int i = 0; i < 5; ++i)
    {
        // The assignment overwrites the whole struct, timer included, so it has to come before
        // QelTimerConstruct.
        timers[i] = TaggedTimer{{}, i, &rec};
        QelTimerConstruct(&timers[i].timer, TaggedTimer::Fire, &timers[i], &tm);
        ASSERT_TRUE(QelTimerStart(&timers[i].timer, offsets[i] * kMs));
    }
    EXPECT_EQ(QelTimerManagerGetHeapSize(&tm, 0), 5u);
    // Nothing is due at 5 ms, yet the call still reports the earliest expiry, 10 ms.
    EXPECT_EQ(Execute(kStart + 5 * kMs), kStart + 10 * kMs);
    EXPECT_TRUE(rec.Take().empty());
    // Ids 1, 3 and 0 expire at 10, 20 and 30 ms and are all due by now; id 4 at 40 ms becomes the
    // next expiry.
    EXPECT_EQ(Execute(kStart + 30 * kMs), kStart + 40 * kMs);
    EXPECT_EQ(rec.Take(), (std::vector<int>{1, 3, 0}));
    // Reset moves a pending timer (reusing its block); Stop removes one.
    ASSERT_TRUE(QelTimerReset(&timers[2].timer, 5 * kMs, nullptr)); // now 30 + 5
    EXPECT_TRUE(QelTimerStop(&timers[4].timer));
    // Id 2 is the only timer left pending, so exactly one block is in use: the reset did not add
    // one and the stop gave its block back.
    EXPECT_EQ(LiveBlocks(), 1);
    EXPECT_EQ(Execute(kStart + 100 * kMs), QEL_TIME_NEVER);
    EXPECT_EQ(rec.Take(), std::vector<int>{2});
    EXPECT_EQ(Execute(kStart + 200 * kMs), QEL_TIME_NEVER); // empty partition
    for (auto& t : timers)
        QelTimerDestruct(&t.timer);
}

// Among equal expiries the timer started last runs first. With two timers the full order is
// checked; with three, only that the newest leads.
TEST_F(TimerManagerTest, EqualExpiriesRunNewestFirst)
{
    Recorder rec;
    std::vector<TaggedTimer> timers(3);
    for (int i = 0; i < 3; ++i)
    {
        timers[i] = TaggedTimer{{}, i, &rec};
        QelTimerConstruct(&timers[i].timer, TaggedTimer::Fire, &timers[i], &tm);
    }
    ASSERT_TRUE(QelTimerStartAbsolute(&timers[0].timer, kStart + 7 * kMs));
    ASSERT_TRUE(QelTimerStartAbsolute(&timers[1].timer, kStart + 7 * kMs));
    EXPECT_EQ(Execute(kStart + 7 * kMs), QEL_TIME_NEVER);
    EXPECT_EQ(rec.Take(), (std::vector<int>{1, 0}));

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(QelTimerStartAbsolute(&timers[i].timer, kStart + 9 * kMs));
    Execute(kStart + 9 * kMs);
    EXPECT_EQ(rec.Take().front(), 2);
    for (auto& t : timers)
        QelTimerDestruct(&t.timer);
}

// Each constructed timer is bound to the next partition in turn, so timers[4] belongs to partition
// 4 % 3 = 1. Starting it must fill that heap and leave partition 0 empty.
TEST_F(TimerManagerTest, TimersLandOnPartitionsRoundRobin)
{
    QelTimerManager three;
    ASSERT_NE(QelTimerManagerConstruct(&three, 16, 3, &alloc.base), nullptr);
    QelTimer timers[7];
    for (int i = 0; i < 7; ++i)
    {
        QelTimerConstruct(&timers[i], nullptr, nullptr, &three);
        EXPECT_EQ(timers[i].tmt->index, static_cast<QelSizeT>(i % 3)) << i;
    }
    // A null callback only does the bookkeeping.
    ASSERT_TRUE(QelTimerStart(&timers[4], kMs));
    EXPECT_EQ(QelTimerManagerGetHeapSize(&three, 1), 1u);
    EXPECT_EQ(QelTimerManagerGetHeapSize(&three, 0), 0u);
    // The fixture's Execute helper runs its own manager, so the clock is set directly before this
    // second manager is run.
    QelTimeSetManualMonotonicTimeForTesting(kStart + kMs);
    EXPECT_EQ(QelTimerManagerExecute(&three, 1), QEL_TIME_NEVER);
    EXPECT_EQ(timers[4].status, QEL_TIMER_STOPPED);
    for (auto& t : timers)
        QelTimerDestruct(&t);
    // This manager shares the fixture's allocator, so it must be destructed before the teardown
    // compares the block count with zero.
    QelTimerManagerDestruct(&three);
}

// ---------------------------------------------------------------- callbacks acting on their own
// timer

struct SelfActing
{
    QelTimer timer;
    enum Action
    {
        Restart,
        RestartDue,
        Stop,
        Destroy
    } action;
    int calls = 0;
    // The results start out as the opposite of what the tests expect, so a check can pass only if
    // the callback really stored a value.
    bool stopResult = true;
    bool inCallback = false;
    bool inCallbackAfterRestart = true;
    // Runs one action on the timer from inside its own callback. The in-callback query is made
    // before the action, because a restart changes its answer.
    static void Fire(QelTimer* timer, void* data)
    {
        SelfActing* s = static_cast<SelfActing*>(data);
        ++s->calls;
        s->inCallback = QelTimerIsInTimerCallback(timer);
        switch (s->action)
        {
        case Restart:
            EXPECT_TRUE(QelTimerStart(timer, 10 * kMs));
            s->inCallbackAfterRestart = QelTimerIsInTimerCallback(timer);
            break;
        case RestartDue:
            // Absolute and already due: runs again in the same Execute.
            if (s->calls == 1)
            {
                EXPECT_TRUE(QelTimerStartAbsolute(timer, QelTimeGetCurrentMonotonicTime()));
            }
            break;
        case Stop:
            s->stopResult = QelTimerStop(timer);
            break;
        case Destroy:
            QelTimerDestruct(timer);
            // The timer is embedded in this object, so it must be destructed before the memory
            // goes. Nothing after this point may read s, in the callback or in the test.
            delete s; // the manager must not touch the timer afterwards
            break;
        }
    }
};

// A restart from the callback is a fresh schedule: from then on the query for being in the
// callback answers false, although the callback is still on the stack. The new expiry counts from
// the manual clock, so firing at 1 ms gives 11 ms, and firing at 11 ms gives 21 ms.
TEST_F(TimerManagerTest, CallbackRestartsItsOwnTimerWithANewBlock)
{
    SelfActing s{{}, SelfActing::Restart};
    QelTimerConstruct(&s.timer, SelfActing::Fire, &s, &tm);
    ASSERT_TRUE(QelTimerStart(&s.timer, kMs));
    EXPECT_FALSE(QelTimerIsInTimerCallback(&s.timer));
    EXPECT_EQ(Execute(kStart + kMs), kStart + 11 * kMs);
    EXPECT_EQ(s.calls, 1);
    EXPECT_TRUE(s.inCallback);
    EXPECT_FALSE(s.inCallbackAfterRestart);
    EXPECT_EQ(s.timer.status, QEL_TIMER_STARTED);
    EXPECT_TRUE(QelTimerPending(&s.timer));
    EXPECT_EQ(LiveBlocks(), 1); // the new block only
    EXPECT_EQ(Execute(kStart + 11 * kMs), kStart + 21 * kMs);
    EXPECT_EQ(s.calls, 2);
    QelTimerDestruct(&s.timer);
}

TEST_F(TimerManagerTest, CallbackDueAgainRunsInTheSameExecute)
{
    SelfActing s{{}, SelfActing::RestartDue};
    QelTimerConstruct(&s.timer, SelfActing::Fire, &s, &tm);
    ASSERT_TRUE(QelTimerStart(&s.timer, kMs));
    EXPECT_EQ(Execute(kStart + kMs), QEL_TIME_NEVER);
    EXPECT_EQ(s.calls, 2);
    QelTimerDestruct(&s.timer);
}

// Stop called from the timer's own callback returns false because the callback is still running,
// but it does take effect: the timer ends up stopped, and a much later Execute does not call it
// again.
TEST_F(TimerManagerTest, CallbackStopsItsOwnTimer)
{
    SelfActing s{{}, SelfActing::Stop};
    QelTimerConstruct(&s.timer, SelfActing::Fire, &s, &tm);
    ASSERT_TRUE(QelTimerStart(&s.timer, kMs));
    EXPECT_EQ(Execute(kStart + kMs), QEL_TIME_NEVER);
    EXPECT_FALSE(s.stopResult); // it cannot wait for itself
    EXPECT_EQ(s.timer.status, QEL_TIMER_STOPPED);
    EXPECT_FALSE(QelTimerPending(&s.timer));
    Execute(kStart + 100 * kMs);
    EXPECT_EQ(s.calls, 1);
    QelTimerDestruct(&s.timer);
}

// The callback has destructed and freed the timer by the time Execute returns, so the test checks
// only the manager's heap and never touches s again.
TEST_F(TimerManagerTest, CallbackDestroysItsOwnTimer)
{
    SelfActing* s = new SelfActing{{}, SelfActing::Destroy};
    QelTimerConstruct(&s->timer, SelfActing::Fire, s, &tm);
    ASSERT_TRUE(QelTimerStart(&s->timer, kMs));
    EXPECT_EQ(Execute(kStart + kMs), QEL_TIME_NEVER); // ASan: no use after free
    EXPECT_EQ(QelTimerManagerGetHeapSize(&tm, 0), 0u);
}

TEST_F(TimerManagerTest, RefusedBlockLeavesTheTimerAsItWas)
{
    QelTimer t;
    QelTimerConstruct(&t, nullptr, nullptr, &tm);
    // With the allocator refusing, the start needs a new block and cannot get one. It must return
    // false and leave the timer's status and pending state unchanged.
    alloc.refuseAfter = 0;
    EXPECT_FALSE(QelTimerStart(&t, kMs));
    alloc.refuseAfter = -1;
    EXPECT_EQ(t.status, QEL_TIMER_CONSTRUCTED);
    EXPECT_FALSE(QelTimerPending(&t));
    QelTimerDestruct(&t);
}

// ---------------------------------------------------------------- another thread against a running
// callback

// A timer whose callback may reschedule itself and then parks on a gate while
// the test acts from another thread; the callback runs on a driver thread.
struct Parked
{
    QelTimer timer;
    Gate gate;
    QelTime rescheduleBefore = 0; // reschedule before parking (relative), 0: no
    QelTime rescheduleAfter = 0;  // try to reschedule after parking
    // A plain bool is enough here: the callback writes it on the driver thread and the test reads
    // it after joining that thread.
    bool rescheduledAfter = false;
    std::atomic<int> calls{0};
    static void Fire(QelTimer* timer, void* data)
    {
        Parked* p = static_cast<Parked*>(data);
        ++p->calls;
        if (p->rescheduleBefore != 0)
        {
            EXPECT_TRUE(QelTimerStart(timer, p->rescheduleBefore));
        }
        // A start made before this point happens before the other thread acts; a start after it
        // happens once that thread is already waiting.
        p->gate.Arrive();
        if (p->rescheduleAfter != 0)
            p->rescheduledAfter = QelTimerStart(timer, p->rescheduleAfter);
    }
};

class RunningCallbackTest : public TimerManagerTest
{
  protected:
    // Starts the timer at +1 ms and runs Execute on a driver thread until
    // the callback is parked.
    void RunUntilParked(Parked* p)
    {
        QelTimerConstruct(&p->timer, Parked::Fire, p, &tm);
        ASSERT_TRUE(QelTimerStart(&p->timer, kMs));
        // The clock is moved before the driver thread starts, so its single Execute finds the
        // timer due.
        QelTimeSetManualMonotonicTimeForTesting(kStart + kMs);
        driver = std::thread([this] { next = QelTimerManagerExecute(&tm, 0); });
        ASSERT_TRUE(WaitUntil([p] { return p->gate.Arrived(); }));
    }
    void Finish(Parked* p)
    {
        // Tests that already joined the driver can still call this, since a joined thread is no
        // longer joinable.
        if (driver.joinable())
            driver.join();
        QelTimerDestruct(&p->timer);
    }
    std::thread driver;
    // Written by the driver thread, so it may be read only after driver.join().
    QelTime next = 0;
};

// The callback rescheduled itself before the stop: its new block is pending,
// yet Stop still waits for the callback to return (it used to return at once).
TEST_F(RunningCallbackTest, StopWaitsForTheCallbackAndCancelsItsReschedule)
{
    Parked p;
    p.rescheduleBefore = 10 * kMs;
    RunUntilParked(&p);
    std::atomic<bool> stopped{false};
    std::thread stopper(
        [&]
        {
            EXPECT_TRUE(QelTimerStop(&p.timer));
            stopped = true;
        });
    // Opening the gate before the stopper waits would let the callback finish first, and the test
    // would no longer show that Stop blocks.
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    EXPECT_FALSE(stopped.load());
    p.gate.Open();
    stopper.join();
    driver.join();
    EXPECT_EQ(p.timer.status, QEL_TIMER_STOPPED);
    EXPECT_FALSE(QelTimerPending(&p.timer));
    EXPECT_EQ(QelTimerManagerGetHeapSize(&tm, 0), 0u);
    EXPECT_EQ(Execute(kStart + 50 * kMs), QEL_TIME_NEVER);
    EXPECT_EQ(p.calls.load(), 1);
    Finish(&p);
}

// The callback tries to restart only after the gate opens, and the gate opens only once Stop is
// waiting. That start must return false; otherwise the timer would be pending again after Stop had
// returned true.
TEST_F(RunningCallbackTest, ARescheduleAfterTheStopBeganIsRefused)
{
    Parked p;
    p.rescheduleAfter = 10 * kMs;
    RunUntilParked(&p);
    std::thread stopper([&] { EXPECT_TRUE(QelTimerStop(&p.timer)); });
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    p.gate.Open();
    stopper.join();
    driver.join();
    EXPECT_FALSE(p.rescheduledAfter);
    EXPECT_FALSE(QelTimerPending(&p.timer));
    Finish(&p);
}

// Unlike Stop, a waiting Reset does not refuse the callback's own restart. The callback queues 1 +
// 100 = 101 ms, then Reset moves that same block to 1 + 5 = 6 ms, so the heap and the live blocks
// both stay at one.
TEST_F(RunningCallbackTest, ResetWaitsThenReusesTheBlockTheCallbackMade)
{
    Parked p;
    p.rescheduleAfter = 100 * kMs;
    RunUntilParked(&p);
    std::thread resetter([&] { EXPECT_TRUE(QelTimerReset(&p.timer, 5 * kMs, nullptr)); });
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    p.gate.Open();
    resetter.join();
    driver.join();
    EXPECT_TRUE(p.rescheduledAfter);
    EXPECT_EQ(next, kStart + 101 * kMs); // what Execute saw before the reset moved it
    EXPECT_EQ(QelTimerManagerGetHeapSize(&tm, 0), 1u);
    EXPECT_EQ(LiveBlocks(), 1);
    // The gate is still open, so this second run does not park. The callback restarts at 6 + 100 =
    // 106 ms.
    EXPECT_EQ(Execute(kStart + 6 * kMs), kStart + 106 * kMs); // it reschedules again
    EXPECT_EQ(p.calls.load(), 2);
    Finish(&p);
}

// Here the callback does not restart its timer, so no pending block exists when it returns and
// Reset has to create one.
TEST_F(RunningCallbackTest, ResetWaitsThenMakesANewBlock)
{
    Parked p;
    RunUntilParked(&p);
    std::thread resetter([&] { EXPECT_TRUE(QelTimerReset(&p.timer, 5 * kMs, nullptr)); });
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    p.gate.Open();
    resetter.join();
    driver.join();
    EXPECT_EQ(p.timer.status, QEL_TIMER_STARTED);
    EXPECT_EQ(QelTimerManagerGetHeapSize(&tm, 0), 1u);
    Finish(&p);
}

// A callback that stopped its own timer may still be running: a Stop or a
// Destruct on another thread still waits for it.
TEST_F(RunningCallbackTest, StopWaitsForACallbackThatStoppedItself)
{
    // Its Fire stops the timer first and then parks through the base callback. RunUntilParked
    // would install Parked::Fire, so the timer setup and the driver thread are written out here.
    struct SelfStopped : Parked
    {
        static void Fire(QelTimer* timer, void* data)
        {
            EXPECT_FALSE(QelTimerStop(timer));
            Parked::Fire(timer, data);
        }
    } p;
    QelTimerConstruct(&p.timer, SelfStopped::Fire, &p, &tm);
    ASSERT_TRUE(QelTimerStart(&p.timer, kMs));
    QelTimeSetManualMonotonicTimeForTesting(kStart + kMs);
    driver = std::thread([this] { QelTimerManagerExecute(&tm, 0); });
    ASSERT_TRUE(WaitUntil([&] { return p.gate.Arrived(); }));
    // The status already says stopped while the callback is still parked, so status alone cannot
    // tell another thread that the callback has returned.
    EXPECT_EQ(p.timer.status, QEL_TIMER_STOPPED);
    // Counts how many of the two calls have come back: 0 while the callback is parked, 2 once Stop
    // and then Destruct have returned.
    std::atomic<int> returned{0};
    std::thread stopper(
        [&]
        {
            EXPECT_TRUE(QelTimerStop(&p.timer));
            returned++;
            QelTimerDestruct(&p.timer);
            returned++;
        });
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    EXPECT_EQ(returned.load(), 0);
    p.gate.Open();
    stopper.join();
    driver.join();
    EXPECT_EQ(returned.load(), 2);
    // The stopper has already destructed the timer and the driver is joined, so Finish is not
    // needed here.
    EXPECT_EQ(p.timer.status, QEL_TIMER_DESTRUCTED);
}

TEST_F(RunningCallbackTest, DestructWaitsForTheRunningCallback)
{
    Parked p;
    RunUntilParked(&p);
    std::atomic<bool> done{false};
    std::thread destroyer(
        [&]
        {
            QelTimerDestruct(&p.timer);
            done = true;
        });
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    EXPECT_FALSE(done.load());
    p.gate.Open();
    destroyer.join();
    driver.join();
    // Destruct ends the timer but does not free the struct, which lives on this stack, so its
    // status can still be read.
    EXPECT_EQ(p.timer.status, QEL_TIMER_DESTRUCTED);
}

// ---------------------------------------------------------------- first-expiry callback

struct Notifications
{
    // No lock is needed: the tests using this start timers and run Execute on a single thread.
    std::vector<QelTime> times;
    static void Record(QelTimerManager*, void* data, QelTime first)
    {
        static_cast<Notifications*>(data)->times.push_back(first);
    }
    std::vector<QelTime> Take() { return std::move(times); }
};

// A notification carries the partition's earliest expiry, not that of the timer just started:
// starting b at 200 ms still reports a's 100 ms.
TEST_F(TimerManagerTest, FirstExpiryCallbackRules)
{
    Notifications n;
    QelTimerManagerRegisterFirstExpiryCallback(&tm, 0, Notifications::Record, &n);
    QelTimer a, b, c, d;
    for (QelTimer* t : {&a, &b, &c, &d})
        QelTimerConstruct(t, nullptr, nullptr, &tm);

    // The driver last slept without limit: every start tells it the earliest time.
    ASSERT_TRUE(QelTimerStart(&a, 100 * kMs));
    EXPECT_EQ(n.Take(), std::vector<QelTime>{kStart + 100 * kMs});
    ASSERT_TRUE(QelTimerStart(&b, 200 * kMs));
    EXPECT_EQ(n.Take(), std::vector<QelTime>{kStart + 100 * kMs});

    // Now it sleeps until 100: a later start is not worth a wake-up, an
    // earlier one is.
    EXPECT_EQ(Execute(kStart + 10 * kMs), kStart + 100 * kMs);
    // The clock is now at 10 ms, so c expires at 300 ms, after the 100 ms Execute returned, and
    // stays silent. The next start, d, expires at 10 + 40 = 50 ms and is reported.
    ASSERT_TRUE(QelTimerStart(&c, 290 * kMs));
    EXPECT_TRUE(n.Take().empty());
    ASSERT_TRUE(QelTimerStart(&d, 40 * kMs));
    EXPECT_EQ(n.Take(), std::vector<QelTime>{kStart + 50 * kMs});
    // Stopping the earliest tells nothing (an early wake-up costs only an Execute).
    EXPECT_TRUE(QelTimerStop(&d));
    EXPECT_TRUE(n.Take().empty());

    for (QelTimer* t : {&a, &b, &c, &d})
        QelTimerDestruct(t);
}

TEST_F(TimerManagerTest, StartsInsideExecuteDoNotNotify)
{
    Notifications n;
    QelTimerManagerRegisterFirstExpiryCallback(&tm, 0, Notifications::Record, &n);
    SelfActing s{{}, SelfActing::Restart};
    QelTimerConstruct(&s.timer, SelfActing::Fire, &s, &tm);
    ASSERT_TRUE(QelTimerStart(&s.timer, kMs));
    // Drops the notification from the start above, which was made outside Execute, so the later
    // check sees only what the callback's restart caused.
    n.Take();
    EXPECT_EQ(Execute(kStart + kMs), kStart + 11 * kMs); // Execute reports it instead
    EXPECT_TRUE(n.Take().empty());
    QelTimerDestruct(&s.timer);
}

// ---------------------------------------------------------------- slow callbacks

struct CapturedLog
{
    std::mutex m;
    std::vector<std::pair<int, std::string>> records;
    static void Callback(QelLogListener* listener, const QelLogRecord* record)
    {
        CapturedLog* self = static_cast<CapturedLog*>(QelLogListenerGetUserData(listener));
        std::lock_guard<std::mutex> lock(self->m);
        self->records.emplace_back(record->level, record->message);
    }
};

// The limit is strict: a callback of exactly 50 ms is logged at debug level, and one nanosecond
// more makes it a warning.
TEST_F(TimerManagerTest, CallbacksOver50MsAreReportedAsWarnings)
{
    CapturedLog captured;
    QelLogListener listener;
    QelLogListenerConstruct(&listener, CapturedLog::Callback, &captured, &alloc.base);
    const QelLogCategory category = QelLogGetCategoryByName("QelTimer");
    ASSERT_NE(category, QEL_LOG_CATEGORY_INVALID);
    QelLogListenerSetLevelAndCategory(&listener, QEL_LOG_LEVEL_WARNING, category, true);
    // The debug level is needed as well, because the record for the exact 50 ms callback arrives
    // at that level.
    QelLogListenerSetLevelAndCategory(&listener, QEL_LOG_LEVEL_DEBUG, category, true);
    ASSERT_TRUE(QelLogRegisterListener(&listener));

    struct Slow
    {
        QelTimer timer;
        QelTime takes;
        static void Fire(QelTimer*, void* data)
        {
            // The callback does not really take time. It moves the manual clock forward, so the
            // measured duration is exact and the test stays fast.
            QelTimeAdvanceManualMonotonicTimeForTesting(static_cast<Slow*>(data)->takes);
        }
    } exact{{}, 50 * kMs}, over{{}, 50 * kMs + 1};
    QelTimerConstruct(&exact.timer, Slow::Fire, &exact, &tm);
    QelTimerConstruct(&over.timer, Slow::Fire, &over, &tm);
    ASSERT_TRUE(QelTimerStart(&exact.timer, kMs));
    ASSERT_TRUE(QelTimerStart(&over.timer, 2 * kMs));
    // Both timers are due at 2 ms. The exact one expires first, at 1 ms, so its record comes first
    // in the list.
    Execute(kStart + 2 * kMs);
    // After this the records are read without the lock. The listener was given the counting
    // allocator, so it is destructed before the teardown's block check.
    QelLogUnregisterListener(&listener);
    QelLogListenerDestruct(&listener);

    std::vector<std::pair<int, std::string>> took;
    for (const auto& [level, message] : captured.records)
    {
        // Only messages with this prefix count. The text from the colon on is cut off, which
        // leaves just the measured duration to compare.
        if (message.rfind("Timer execution took", 0) == 0)
            took.emplace_back(level, message.substr(0, message.find(':')));
    }
    ASSERT_EQ(took.size(), 2u);
    EXPECT_EQ(took[0], std::make_pair(int(QEL_LOG_LEVEL_DEBUG),
                                      std::string("Timer execution took 50.000000 ms")));
    EXPECT_EQ(took[1], std::make_pair(int(QEL_LOG_LEVEL_WARNING),
                                      std::string("Timer execution took 50.000001 ms")));
    QelTimerDestruct(&exact.timer);
    QelTimerDestruct(&over.timer);
}

// ---------------------------------------------------------------- random traffic against a model

class TwoPartitionTest : public TimerManagerTest
{
  protected:
    QelSizeT Partitions() override { return 2; }
};

// Each step picks one of 64 timers and starts it (two chances in four), stops it, or runs both
// partitions and compares the result with the model. The fixed seed makes every run repeat the
// same sequence.
TEST_F(TwoPartitionTest, RandomTrafficFiresExactlyWhatIsDueInOrder)
{
    constexpr int kTimers = 64;
    struct Modelled
    {
        QelTimer timer;
        int id;
        std::vector<std::pair<int, QelTime>>* fired;
        static void Fire(QelTimer*, void* data)
        {
            Modelled* m = static_cast<Modelled*>(data);
            m->fired->emplace_back(m->id, QelTimeGetCurrentMonotonicTime());
        }
    };
    Notifications notes[2];
    for (QelSizeT p = 0; p < 2; ++p)
        QelTimerManagerRegisterFirstExpiryCallback(&tm, p, Notifications::Record, &notes[p]);
    std::vector<std::pair<int, QelTime>> fired;
    std::vector<Modelled> timers(kTimers);
    // Holds only pending timers. A start overwrites the entry, just as restarting a pending timer
    // moves it, and a stop or a firing erases it.
    std::map<int, QelTime> model; // id -> expiry
    for (int i = 0; i < kTimers; ++i)
    {
        timers[i].id = i;
        timers[i].fired = &fired;
        QelTimerConstruct(&timers[i].timer, Modelled::Fire, &timers[i], &tm);
    }
    std::mt19937 rng(42);
    QelTime now = kStart;
    for (int step = 0; step < 3000; ++step)
    {
        const int id = static_cast<int>(rng() % kTimers);
        Modelled& t = timers[id];
        switch (rng() % 4)
        {
        case 0:
        case 1:
        {
            // Expiries lie 1 to 50 ns ahead, so none is due yet when it is set, and many timers
            // share the same value.
            const QelTime at = now + 1 + static_cast<QelTime>(rng() % 50); // collisions on purpose
            ASSERT_TRUE(QelTimerStartAbsolute(&t.timer, at));
            model[id] = at;
            break;
        }
        case 2:
            // Stop must return true even if this timer was never started or has already fired;
            // erasing a missing id from the model is harmless too.
            EXPECT_TRUE(QelTimerStop(&t.timer));
            model.erase(id);
            break;
        default:
        {
            now += static_cast<QelTime>(rng() % 20);
            fired.clear();
            // Due entries are erased from the model below, but the order check still needs their
            // expiries, so it reads this copy.
            const std::map<int, QelTime> before = model;
            QelTime next[2];
            for (QelSizeT p = 0; p < 2; ++p)
                next[p] = Execute(now, p);
            std::vector<int> due;
            QelTime expectedNext[2] = {QEL_TIME_NEVER, QEL_TIME_NEVER};
            for (auto it = model.begin(); it != model.end();)
            {
                // The partition is read from the timer itself, so the model does not depend on how
                // timers are spread over partitions.
                const QelSizeT p = timers[it->first].timer.tmt->index;
                if (it->second <= now)
                {
                    due.push_back(it->first);
                    it = model.erase(it);
                }
                else
                {
                    expectedNext[p] = std::min(expectedNext[p], it->second);
                    ++it;
                }
            }
            // Within a partition the callbacks run in expiry order.
            for (QelSizeT p = 0; p < 2; ++p)
            {
                QelTime last = 0;
                for (const auto& [fid, when] : fired)
                {
                    if (timers[fid].timer.tmt->index != p)
                        continue;
                    // Equal expiries are allowed here; their relative order is not checked in this
                    // test.
                    EXPECT_LE(last, before.at(fid));
                    last = before.at(fid);
                }
                EXPECT_EQ(next[p], expectedNext[p]);
            }
            std::vector<int> firedIds;
            for (const auto& [fid, when] : fired)
                firedIds.push_back(fid);
            // Both lists are sorted because the order was checked above. Comparing them whole
            // catches a timer that was lost, fired twice or fired without being due.
            std::sort(firedIds.begin(), firedIds.end());
            std::sort(due.begin(), due.end());
            ASSERT_EQ(firedIds, due) << "step " << step;
            break;
        }
        }
        // The notifications are dropped unread after each step; the callbacks are registered, but
        // their values are not compared with the model.
        for (QelSizeT p = 0; p < 2; ++p)
            notes[p].Take();
    }
    for (auto& t : timers)
        QelTimerDestruct(&t.timer);
}

} // namespace
