// Timer loops on the real monotonic clock: short times, generous tolerances.
#include "QelTimerLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QelInit.h"
#include "QelQueueTestSupport.h"
#include "QelOsTesting.h"

namespace
{

using qeltest::CountingAllocator;
using qeltest::WaitUntil;

constexpr QelTime kMs = 1000000;

class TimerLoopTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelOsInitialize()); }
    void TearDown() override
    {
        QelOsUninitialize();
        EXPECT_EQ(alloc.blocks.load(), 0);
    }
    CountingAllocator alloc;
};

// Remembers when and on which thread it fired.
struct Probe
{
    QelTimer timer;
    std::atomic<int> calls{0};
    std::atomic<QelTime> firedAt{0};
    std::mutex m;
    std::string threadName;
    static void Fire(QelTimer*, void* data)
    {
        Probe* p = static_cast<Probe*>(data);
        {
            std::lock_guard<std::mutex> lock(p->m);
            p->threadName = QelThreadGetName(QelThreadSelf());
        }
        p->firedAt = QelTimeGetCurrentMonotonicTime();
        p->calls++;
    }
    std::string Thread()
    {
        std::lock_guard<std::mutex> lock(m);
        return threadName;
    }
};

TEST_F(TimerLoopTest, AnIdleLoopIsWokenByANewTimer)
{
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, "Loop", 0, 1, &alloc.base), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return QelTimerLoopGetSleepCount(&loop) == 1; }));
    Probe p;
    QelTimerConstruct(&p.timer, Probe::Fire, &p, QelTimerLoopGetTimerManager(&loop));
    const QelTime started = QelTimeGetCurrentMonotonicTime();
    ASSERT_TRUE(QelTimerStart(&p.timer, 10 * kMs));
    ASSERT_TRUE(WaitUntil([&] { return p.calls.load() == 1; }));
    EXPECT_GE(p.firedAt.load() - started, 10 * kMs);
    EXPECT_LT(p.firedAt.load() - started, 2000 * kMs);
    EXPECT_EQ(p.Thread(), "Loop-0");
    QelTimerDestruct(&p.timer);
    QelTimerLoopStop(&loop);
    QelTimerLoopStop(&loop); // stopping ended threads again does nothing
    QelTimerLoopDestruct(&loop);
}

TEST_F(TimerLoopTest, OnlyAnEarlierExpiryWakesASleepingThread)
{
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, "Wake", 0, 1, &alloc.base), nullptr);
    QelTimerManager* tm = QelTimerLoopGetTimerManager(&loop);
    Probe soon, far, later, earlier;
    for (Probe* p : {&soon, &far, &later, &earlier})
        QelTimerConstruct(&p->timer, Probe::Fire, p, tm);
    const QelTime farExpiry = QelTimeGetCurrentMonotonicTime() + 60000 * kMs;
    ASSERT_TRUE(QelTimerStartAbsolute(&far.timer, farExpiry));
    ASSERT_TRUE(QelTimerStart(&soon.timer, 5 * kMs));
    ASSERT_TRUE(WaitUntil([&] { return soon.calls.load() == 1; }));
    // After that Execute the thread sleeps until "far"; wait until it sleeps.
    QelTimerLoopThread* tlt = &loop.threads[0];
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            QelMutexLocker lock(&tlt->lock);
            return tlt->nextExpiry == farExpiry;
        }));
    const QelSizeT sleeps = QelTimerLoopGetSleepCount(&loop);
    ASSERT_TRUE(QelTimerStart(&later.timer, 90000 * kMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(QelTimerLoopGetSleepCount(&loop), sleeps); // not woken
    ASSERT_TRUE(QelTimerStart(&earlier.timer, 5 * kMs));
    ASSERT_TRUE(WaitUntil([&] { return earlier.calls.load() == 1; }));
    EXPECT_GT(QelTimerLoopGetSleepCount(&loop), sleeps);
    for (Probe* p : {&soon, &far, &later, &earlier})
        QelTimerDestruct(&p->timer);
    QelTimerLoopDestruct(&loop);
}

TEST_F(TimerLoopTest, EachPartitionRunsOnItsOwnThread)
{
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, "Pair", 0, 2, &alloc.base), nullptr);
    Probe a, b;
    QelTimerConstruct(&a.timer, Probe::Fire, &a, QelTimerLoopGetTimerManager(&loop));
    QelTimerConstruct(&b.timer, Probe::Fire, &b, QelTimerLoopGetTimerManager(&loop));
    ASSERT_TRUE(QelTimerStart(&a.timer, kMs));
    ASSERT_TRUE(QelTimerStart(&b.timer, kMs));
    ASSERT_TRUE(WaitUntil([&] { return a.calls.load() == 1 && b.calls.load() == 1; }));
    EXPECT_EQ(a.Thread(), "Pair-0");
    EXPECT_EQ(b.Thread(), "Pair-1");
    QelTimerDestruct(&a.timer);
    QelTimerDestruct(&b.timer);
    QelTimerLoopDestruct(&loop);
}

TEST_F(TimerLoopTest, LongNamesAreCutTo31Characters)
{
    const std::string name(30, 'n');
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, name.c_str(), 0, 11, &alloc.base), nullptr);
    EXPECT_EQ(std::string(loop.threads[10].name), name + "-");
    EXPECT_EQ(std::string(QelThreadGetName(&loop.threads[10].thread)), name + "-");
    EXPECT_EQ(std::string(loop.threads[9].name), name + "-");
    QelTimerLoopDestruct(&loop);
}

TEST_F(TimerLoopTest, StopWaitsForARunningCallback)
{
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, "Stop", 0, 1, &alloc.base), nullptr);
    struct Slow
    {
        QelTimer timer;
        std::atomic<bool> inside{false}, release{false}, finished{false};
        static void Fire(QelTimer*, void* data)
        {
            Slow* s = static_cast<Slow*>(data);
            s->inside = true;
            while (!s->release)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            s->finished = true;
        }
    } s;
    QelTimerConstruct(&s.timer, Slow::Fire, &s, QelTimerLoopGetTimerManager(&loop));
    ASSERT_TRUE(QelTimerStart(&s.timer, kMs));
    ASSERT_TRUE(WaitUntil([&] { return s.inside.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper(
        [&]
        {
            QelTimerLoopStop(&loop);
            EXPECT_TRUE(s.finished.load());
            stopped = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());
    s.release = true;
    stopper.join();
    EXPECT_EQ(loop.threads[0].state, QEL_TIMER_LOOP_THREAD_STOPPED_);
    QelTimerDestruct(&s.timer);
    QelTimerLoopDestruct(&loop);
}

// A timer started on another thread between Execute's return and the loop's
// next step notifies an earlier expiry than the one Execute returned (here:
// "never"). The loop must keep that notification; it used to overwrite it with
// Execute's stale result and sleep without limit, so the timer never fired.
TEST_F(TimerLoopTest, ANotificationAfterExecuteReturnedIsNotLost)
{
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, "Lost", 0, 1, &alloc.base), nullptr);
    QelTimerManager* tm = QelTimerLoopGetTimerManager(&loop);
    struct Interleaving
    {
        Probe trigger, late;
        std::atomic<bool> armed{false};
        std::atomic<QelTime> executeResult{0};
        static void Hook(QelTimerLoop*, QelSizeT, QelTime next, void* data)
        {
            Interleaving* s = static_cast<Interleaving*>(data);
            if (!s->armed.exchange(false))
                return;
            s->executeResult = next;
            // From another thread, as an application would.
            std::thread starter([s] { EXPECT_TRUE(QelTimerStart(&s->late.timer, kMs)); });
            starter.join();
        }
    } s;
    QelTimerConstruct(&s.trigger.timer, Probe::Fire, &s.trigger, tm);
    QelTimerConstruct(&s.late.timer, Probe::Fire, &s.late, tm);
    // Arm the hook once the loop's first Execute is behind it, so that the
    // Execute it sees is the one that runs "trigger".
    ASSERT_TRUE(WaitUntil([&] { return QelTimerLoopGetSleepCount(&loop) == 1; }));
    QelTimerLoopSetExecuteHookForTesting(&loop, Interleaving::Hook, &s);
    s.armed = true;
    ASSERT_TRUE(QelTimerStart(&s.trigger.timer, kMs)); // makes the loop run Execute
    ASSERT_TRUE(WaitUntil([&] { return s.trigger.calls.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !s.armed.load(); }));
    EXPECT_EQ(s.executeResult.load(), QEL_TIME_NEVER);
    EXPECT_TRUE(WaitUntil([&] { return s.late.calls.load() == 1; }, std::chrono::seconds(5)));
    QelTimerLoopSetExecuteHookForTesting(&loop, nullptr, nullptr);
    QelTimerDestruct(&s.trigger.timer);
    QelTimerDestruct(&s.late.timer);
    QelTimerLoopDestruct(&loop);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Instrumented builds on a loaded two-core machine see scheduling stalls of
// several hundred milliseconds that have nothing to do with the timers. Lost,
// doubled and early timers stay exact there and a lost wake-up is caught
// deterministically above; lateness gets a bound well above such stalls.
constexpr QelTime kLatenessBound = 1000 * kMs;
#else
constexpr QelTime kLatenessBound = 100 * kMs;
#endif

// Timers started from several threads against a running loop: none is lost,
// none fires early, none more than 100 ms late.
TEST_F(TimerLoopTest, StressManyTimersFromManyThreads)
{
    // ThreadSanitizer slows every lock and heap step many times over: its
    // runs use fewer timers over the same spread of expiries.
    const int kThreads = 4;
    const int kTimers = kThreadSanitizer ? 20000 : 100000;
    const QelTime kSpread = 1000 * kMs;
    struct Record
    {
        QelTimer timer;
        QelTime expiry;
        std::atomic<int> fires{0};
        std::atomic<QelTime> lateness{0};
        static void Fire(QelTimer*, void* data)
        {
            Record* r = static_cast<Record*>(data);
            r->lateness = QelTimeGetCurrentMonotonicTime() - r->expiry;
            r->fires++;
        }
    };
    std::unique_ptr<Record[]> records(new Record[kTimers]);
    QelTimerLoop loop;
    ASSERT_NE(QelTimerLoopConstruct(&loop, "Stress", 0, 2, &alloc.base), nullptr);
    QelTimerManager* tm = QelTimerLoopGetTimerManager(&loop);
    std::atomic<int> startFailures{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t)
    {
        starters.emplace_back(
            [&, t]
            {
                std::mt19937_64 rng(t);
                for (int i = t; i < kTimers; i += kThreads)
                {
                    Record& r = records[i];
                    QelTimerConstruct(&r.timer, Record::Fire, &r, tm);
                    r.expiry = QelTimeGetCurrentMonotonicTime() + 1 +
                               static_cast<QelTime>(rng() % static_cast<uint64_t>(kSpread));
                    if (!QelTimerStartAbsolute(&r.timer, r.expiry))
                        startFailures++;
                }
            });
    }
    for (auto& t : starters)
        t.join();
    EXPECT_EQ(startFailures.load(), 0);
    auto allFired = [&]
    {
        for (int i = 0; i < kTimers; ++i)
        {
            if (records[i].fires.load() == 0)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(WaitUntil(allFired, std::chrono::seconds(30)));
    QelTimerLoopStop(&loop);

    int lost = 0, twice = 0, early = 0;
    QelTime worst = 0;
    for (int i = 0; i < kTimers; ++i)
    {
        const int fires = records[i].fires.load();
        lost += fires == 0;
        twice += fires > 1;
        const QelTime late = records[i].lateness.load();
        early += fires != 0 && late < 0;
        worst = std::max(worst, late);
        QelTimerDestruct(&records[i].timer);
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(early, 0);
    EXPECT_LE(worst, kLatenessBound) << "worst lateness " << worst / kMs << " ms";
    QelTimerLoopDestruct(&loop);
}

} // namespace
