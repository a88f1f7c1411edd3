#include "QelThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "QelInit.h"
#include "QelQueueTestSupport.h"
#include "QelThread.h"

namespace
{

using qeltest::CountingAllocator;
using qeltest::WaitUntil;

// Jobs that park on a gate, record the thread they ran on and count.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    std::multiset<std::string> names;

    void Open()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    int Inside()
    {
        std::lock_guard<std::mutex> lock(m);
        return inside;
    }
    static void Job(void* argument)
    {
        Gate* g = static_cast<Gate*>(argument);
        std::unique_lock<std::mutex> lock(g->m);
        g->names.insert(QelThreadGetName(QelThreadSelf()));
        ++g->inside;
        // Bounded: a test that left before opening the gate would leave the
        // pool's thread parked, and the pool's teardown would hang.
        if (!g->cv.wait_for(lock, std::chrono::seconds(20), [g] { return g->open; }))
            ADD_FAILURE() << "the gate was never opened";
        --g->inside;
    }
};

std::atomic<int> g_counted{0};
void CountJob(void*)
{
    g_counted++;
}

std::atomic<int> g_ended{0};
void OnThreadExit(QelThread*, void*)
{
    g_ended++;
}

class ThreadPoolTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        ASSERT_TRUE(QelThreadAddGlobalExitCallback(OnThreadExit, nullptr));
        g_counted = 0;
        g_ended = 0;
    }
    void TearDown() override
    {
        QelThreadRemoveGlobalExitCallback(OnThreadExit, nullptr);
        QelOsUninitialize();
        EXPECT_EQ(alloc.blocks.load(), 0);
    }
    QelSizeT Running(QelThreadPool* pool)
    {
        QelMutexLocker lock(&pool->mutex);
        return pool->runningThreads;
    }
    // Parks one job on every thread of the pool (n threads).
    void Occupy(QelThreadPool* pool, Gate* gate, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(QelThreadPoolExecute(pool, Gate::Job, gate));
        ASSERT_TRUE(WaitUntil([&] { return gate->Inside() == n; }));
    }

    CountingAllocator alloc;
};

TEST_F(ThreadPoolTest, ThreadsAreNamedAfterThePoolAndTheirIndex)
{
    QelThreadPool pool;
    ASSERT_NE(QelThreadPoolConstruct(&pool, "worker", 0, 0, 3, 8, &alloc.base), nullptr);
    EXPECT_EQ(QelThreadPoolGetNumThreads(&pool), 3u);
    Gate gate;
    Occupy(&pool, &gate, 3);
    EXPECT_EQ(gate.names, (std::multiset<std::string>{"worker-0", "worker-1", "worker-2"}));
    gate.Open();
    QelThreadPoolDestruct(&pool);
    EXPECT_EQ(g_ended.load(), 3);
}

TEST_F(ThreadPoolTest, LoweringWaitsForRetirementsAndRaisingReusesSlots)
{
    QelThreadPool pool;
    ASSERT_NE(QelThreadPoolConstruct(&pool, "pool", 0, 0, 4, 16, &alloc.base), nullptr);
    Gate gate;
    Occupy(&pool, &gate, 4);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(QelThreadPoolExecute(&pool, CountJob, nullptr));

    // The retire orders queue behind the five waiting jobs: nothing can
    // retire while every thread is parked.
    std::atomic<bool> returned{false};
    std::thread lowering(
        [&]
        {
            EXPECT_TRUE(QelThreadPoolSetNumThreads(&pool, 1));
            returned = true;
        });
    ASSERT_TRUE(WaitUntil([&] { return QelQueueSize(&pool.jobs) == 8; }));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(QelThreadPoolGetNumThreads(&pool), 1u); // the target moves at once
    EXPECT_EQ(g_ended.load(), 0);
    gate.Open();
    lowering.join();
    EXPECT_EQ(g_ended.load(), 3); // three threads ended and were joined
    EXPECT_EQ(Running(&pool), 1u);
    EXPECT_TRUE(WaitUntil([] { return g_counted.load() == 5; }));

    // Raising back fills the three freed slots: names 0..3 again.
    ASSERT_TRUE(QelThreadPoolSetNumThreads(&pool, 4));
    EXPECT_EQ(QelThreadPoolGetNumThreads(&pool), 4u);
    EXPECT_EQ(Running(&pool), 4u);
    EXPECT_EQ(QelVector_QelVoidPtrSize(&pool.threads), 4u);
    Gate again;
    Occupy(&pool, &again, 4);
    EXPECT_EQ(again.names, (std::multiset<std::string>{"pool-0", "pool-1", "pool-2", "pool-3"}));
    again.Open();

    // Lowered to 0 the pool takes no more jobs.
    ASSERT_TRUE(QelThreadPoolSetNumThreads(&pool, 0));
    EXPECT_EQ(Running(&pool), 0u);
    EXPECT_FALSE(QelThreadPoolExecute(&pool, CountJob, nullptr));
    EXPECT_FALSE(QelThreadPoolTryExecute(&pool, CountJob, nullptr));
    EXPECT_EQ(QelQueueSize(&pool.jobs), 0u);
    QelThreadPoolDestruct(&pool);
    EXPECT_EQ(g_ended.load(), 7);
}

TEST_F(ThreadPoolTest, JobsQueuedAtDestructionAreDiscarded)
{
    QelThreadPool* pool = new QelThreadPool;
    ASSERT_NE(QelThreadPoolConstruct(pool, "d", 0, 0, 1, 8, &alloc.base), nullptr);
    Gate gate;
    Occupy(pool, &gate, 1);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(QelThreadPoolTryExecute(pool, CountJob, nullptr));
    std::thread destroyer([&] { QelThreadPoolDestruct(pool); });
    ASSERT_TRUE(WaitUntil([&] { return QelQueueIsStopped(&pool->jobs); }));
    gate.Open(); // the running job finishes; the six queued ones never run
    destroyer.join();
    EXPECT_EQ(g_counted.load(), 0);
    delete pool;
}

TEST_F(ThreadPoolTest, FullQueueRefusesTryExecute)
{
    QelThreadPool pool;
    ASSERT_NE(QelThreadPoolConstruct(&pool, "full", 0, 0, 1, 2, &alloc.base), nullptr);
    Gate gate;
    Occupy(&pool, &gate, 1);
    EXPECT_TRUE(QelThreadPoolTryExecute(&pool, CountJob, nullptr));
    EXPECT_TRUE(QelThreadPoolTryExecute(&pool, CountJob, nullptr));
    EXPECT_FALSE(QelThreadPoolTryExecute(&pool, CountJob, nullptr));
    EXPECT_TRUE(QelThreadPoolSetThreadParameters(&pool, 0, 1 << 20));
    gate.Open();
    EXPECT_TRUE(WaitUntil([] { return g_counted.load() == 2; }));
    QelThreadPoolDestruct(&pool);
}

// A failed increase leaves the target at the threads that really run, so a
// later decrease only orders retirements that somebody obeys (it used to
// wait forever).
TEST_F(ThreadPoolTest, FailedIncreaseFallsBackToTheRunningCount)
{
    QelThreadPool pool;
    ASSERT_NE(QelThreadPoolConstruct(&pool, "grow", 0, 0, 1, 8, &alloc.base), nullptr);
    alloc.refuseAfter = 3; // slot growth, then one thread (record + context), then nothing
    EXPECT_FALSE(QelThreadPoolSetNumThreads(&pool, 4));
    alloc.refuseAfter = -1;
    EXPECT_EQ(Running(&pool), 2u);
    EXPECT_EQ(QelThreadPoolGetNumThreads(&pool), 2u);

    ASSERT_TRUE(QelThreadPoolSetNumThreads(&pool, 1)); // returns: one order, one obeyer
    EXPECT_EQ(Running(&pool), 1u);
    EXPECT_TRUE(QelThreadPoolExecute(&pool, CountJob, nullptr));
    EXPECT_TRUE(WaitUntil([] { return g_counted.load() == 1; }));

    // A failed slot growth falls back the same way.
    alloc.refuseAfter = 0;
    EXPECT_FALSE(QelThreadPoolSetNumThreads(&pool, 9));
    alloc.refuseAfter = -1;
    EXPECT_EQ(QelThreadPoolGetNumThreads(&pool), 1u);
    QelThreadPoolDestruct(&pool);
}

// A retire order that cannot be allocated is not waited for: the call returns
// false once the orders that were queued have been obeyed.
TEST_F(ThreadPoolTest, FailedDecreaseWaitsOnlyForQueuedOrders)
{
    QelThreadPool pool;
    ASSERT_NE(QelThreadPoolConstruct(&pool, "shrink", 0, 0, 3, 8, &alloc.base), nullptr);
    alloc.refuseAfter = 1; // the first retire order only
    EXPECT_FALSE(QelThreadPoolSetNumThreads(&pool, 0));
    alloc.refuseAfter = -1;
    EXPECT_EQ(QelThreadPoolGetNumThreads(&pool), 2u);
    EXPECT_EQ(Running(&pool), 2u);
    EXPECT_TRUE(QelThreadPoolExecute(&pool, CountJob, nullptr));
    EXPECT_TRUE(WaitUntil([] { return g_counted.load() == 1; }));
    QelThreadPoolDestruct(&pool);
}

TEST_F(ThreadPoolTest, FailedConstructionReleasesEverything)
{
    QelThreadPool pool;
    // name, queue ring, slots, thread 0 (record + context), then refused.
    alloc.refuseAfter = 5;
    EXPECT_EQ(QelThreadPoolConstruct(&pool, "bad", 0, 0, 3, 4, &alloc.base), nullptr);
    alloc.refuseAfter = -1;
    EXPECT_EQ(alloc.blocks.load(), 0);
    EXPECT_EQ(g_ended.load(), 1); // the one started thread was stopped and joined
}

} // namespace
