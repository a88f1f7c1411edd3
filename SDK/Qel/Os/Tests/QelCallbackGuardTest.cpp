// Callback and caller guards: stop-while-inside choreographies on real threads.
#include "QelCallbackGuard.h"
#include "QelCallerGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "QelQueueTestSupport.h"

namespace
{

using qeltest::CountingAllocator;
using qeltest::WaitUntil;

// A thread that runs one step at a time when the test says so, so that the
// interleavings below are exact.
class Actor
{
  public:
    Actor() : m_thread([this] { Run(); }) {}
    ~Actor()
    {
        Do([this] { m_quit = true; });
        m_thread.join();
    }
    // Runs the step on the actor's thread and waits until it has finished.
    void Do(std::function<void()> step)
    {
        Post(std::move(step));
        Wait();
    }
    // Runs the step without waiting for it (it may block).
    void Post(std::function<void()> step)
    {
        std::lock_guard<std::mutex> lock(m_m);
        m_step = std::move(step);
        m_done = false;
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_m);
        m_cv.wait(lock, [this] { return m_done; });
    }
    bool Done()
    {
        std::lock_guard<std::mutex> lock(m_m);
        return m_done;
    }
    QelThreadId Id() { return m_id; }

  private:
    void Run()
    {
        m_id = QelThreadIdGetCurrent();
        while (!m_quit)
        {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> lock(m_m);
                m_cv.wait(lock, [this] { return m_step != nullptr; });
                step = std::move(m_step);
                m_step = nullptr;
            }
            step();
            std::lock_guard<std::mutex> lock(m_m);
            m_done = true;
            m_cv.notify_all();
        }
    }
    std::mutex m_m;
    std::condition_variable m_cv;
    std::function<void()> m_step;
    bool m_done = true;
    bool m_quit = false;
    QelThreadId m_id{};
    std::thread m_thread;
};

// ---------------------------------------------------------------- callback guard

class CallbackGuardTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_NE(QelCallbackGuardConstruct(&g, &alloc.base), nullptr); }
    void TearDown() override
    {
        QelCallbackGuardDestruct(&g);
        EXPECT_EQ(alloc.blocks.load(), 0);
    }
    QelSizeT Running()
    {
        QelMutexLocker lock(&g.mutex);
        return g.runningCount;
    }
    QelSizeT MapSize()
    {
        QelMutexLocker lock(&g.mutex);
        return QelUnordered_QelThreadId__QelSizeTSize(&g.depths);
    }
    int Stoppers()
    {
        QelMutexLocker lock(&g.mutex);
        return QelConditionGetNumWaiting(&g.condition);
    }
    CountingAllocator alloc;
    QelCallbackGuard g;
};

TEST_F(CallbackGuardTest, NestedEntriesOnOneThreadAreCountedOnTheMainThread)
{
    const QelThreadId self = QelThreadIdGetCurrent();
    EXPECT_FALSE(QelCallbackGuardInCallbackThread(&g));
    const QelSizeT expected[] = {1, 2, 1, 0};
    for (int step = 0; step < 4; ++step)
    {
        if (step < 2)
            ASSERT_TRUE(QelCallbackGuardEnterCallback(&g));
        else
            QelCallbackGuardLeaveCallback(&g);
        EXPECT_EQ(Running(), expected[step]);
        EXPECT_EQ(g.mainCallbackRunningCount, expected[step]);
        EXPECT_TRUE(QelThreadIdEqual(&g.mainCallbackThread, &self));
        EXPECT_EQ(MapSize(), 0u);
        EXPECT_EQ(QelCallbackGuardInCallbackThread(&g), expected[step] != 0);
    }
}

TEST_F(CallbackGuardTest, OtherThreadsInsideGetMapEntries)
{
    Actor b;
    ASSERT_TRUE(QelCallbackGuardEnterCallback(&g));
    b.Do(
        [&]
        {
            EXPECT_TRUE(QelCallbackGuardEnterCallback(&g));
            EXPECT_TRUE(QelCallbackGuardEnterCallback(&g));
            EXPECT_TRUE(QelCallbackGuardInCallbackThread(&g));
        });
    EXPECT_EQ(Running(), 3u);
    EXPECT_EQ(MapSize(), 1u);
    const QelThreadId bid = b.Id();
    EXPECT_EQ(QelUnordered_QelThreadId__QelSizeTFind(&g.depths, &bid)->value.second, 2u);
    b.Do([&] { QelCallbackGuardLeaveCallback(&g); });
    EXPECT_EQ(MapSize(), 1u);
    b.Do([&] { QelCallbackGuardLeaveCallback(&g); });
    EXPECT_EQ(MapSize(), 0u); // the entry goes when its depth returns to 0
    b.Do([&] { EXPECT_FALSE(QelCallbackGuardInCallbackThread(&g)); });
    QelCallbackGuardLeaveCallback(&g);
    EXPECT_EQ(Running(), 0u);
}

TEST_F(CallbackGuardTest, StopWaitsForTheCallbacksOfOtherThreads)
{
    Actor a, b, stopper, late;
    a.Do([&] { EXPECT_TRUE(QelCallbackGuardEnterCallback(&g)); });
    b.Do([&] { EXPECT_TRUE(QelCallbackGuardEnterCallback(&g)); });
    stopper.Post([&] { QelCallbackGuardStopCallbacks(&g); });
    ASSERT_TRUE(WaitUntil([&] { return Stoppers() == 1; }));
    EXPECT_TRUE(QelCallbackGuardIsStopping(&g));
    late.Do([&] { EXPECT_FALSE(QelCallbackGuardEnterCallback(&g)); });
    a.Do([&] { QelCallbackGuardLeaveCallback(&g); });
    EXPECT_FALSE(stopper.Done());
    EXPECT_EQ(Stoppers(), 1);
    b.Do([&] { QelCallbackGuardLeaveCallback(&g); });
    stopper.Wait();
    EXPECT_EQ(Running(), 0u);
    EXPECT_TRUE(QelCallbackGuardIsStopping(&g));
}

TEST_F(CallbackGuardTest, StopFromInsideACallbackReturnsAtOnce)
{
    Actor a, b, c;
    b.Do([&] { EXPECT_TRUE(QelCallbackGuardEnterCallback(&g)); });
    a.Do(
        [&]
        {
            EXPECT_TRUE(QelCallbackGuardEnterCallback(&g));
            QelCallbackGuardStopCallbacks(&g); // b is still inside: no wait for it either
            EXPECT_TRUE(QelCallbackGuardIsStopping(&g));
            EXPECT_FALSE(QelCallbackGuardEnterCallback(&g)); // nested entries are refused too
        });
    c.Do([&] { EXPECT_FALSE(QelCallbackGuardEnterCallback(&g)); });
    EXPECT_EQ(Running(), 2u);
    a.Do([&] { QelCallbackGuardLeaveCallback(&g); });
    b.Do([&] { QelCallbackGuardLeaveCallback(&g); });
    QelCallbackGuardReset(&g);
    c.Do(
        [&]
        {
            EXPECT_TRUE(QelCallbackGuardEnterCallback(&g));
            QelCallbackGuardLeaveCallback(&g);
        });
}

TEST_F(CallbackGuardTest, AResetFromInsideEndsAWaitingStop)
{
    Actor a, stopper;
    a.Do([&] { EXPECT_TRUE(QelCallbackGuardEnterCallback(&g)); });
    stopper.Post([&] { QelCallbackGuardStopCallbacks(&g); });
    ASSERT_TRUE(WaitUntil([&] { return Stoppers() == 1; }));
    a.Do([&] { QelCallbackGuardReset(&g); });
    stopper.Wait(); // returns although a is still inside
    EXPECT_FALSE(QelCallbackGuardIsStopping(&g));
    EXPECT_EQ(Running(), 1u);
    a.Do([&] { QelCallbackGuardLeaveCallback(&g); });
}

// Many threads enter and leave while another stops: when Stop returns,
// nobody is inside and nobody gets in any more.
TEST_F(CallbackGuardTest, NobodyIsInsideOnceStopReturns)
{
    std::atomic<int> inside{0};
    std::atomic<bool> sawStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 200000 && !sawStop; ++i)
                {
                    if (!QelCallbackGuardEnterCallback(&g))
                    {
                        sawStop = true;
                        break;
                    }
                    inside++;
                    if (i % 3 == 0 && QelCallbackGuardEnterCallback(&g)) // nested
                        QelCallbackGuardLeaveCallback(&g);
                    inside--;
                    QelCallbackGuardLeaveCallback(&g);
                }
            });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QelCallbackGuardStopCallbacks(&g);
    EXPECT_EQ(inside.load(), 0);
    EXPECT_FALSE(QelCallbackGuardEnterCallback(&g));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Running(), 0u);
    EXPECT_EQ(MapSize(), 0u);
}

using CallbackGuardDeathTest = CallbackGuardTest;

TEST_F(CallbackGuardDeathTest, UnbalancedUseStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QelCallbackGuardLeaveCallback(&g), "runningCount != 0");
    EXPECT_DEATH(
        {
            QelCallbackGuardEnterCallback(&g);
            std::thread other([&] { QelCallbackGuardLeaveCallback(&g); });
            other.join();
        },
        "QelUnorderedMapIteratorEqual");
    EXPECT_DEATH(
        {
            QelCallbackGuardEnterCallback(&g);
            QelCallbackGuardDestruct(&g);
        },
        "runningCount == 0");
}

// ---------------------------------------------------------------- caller guard

class CallerGuardTest : public ::testing::Test
{
  protected:
    void TearDown() override { EXPECT_EQ(alloc.blocks.load(), 0); }
    int State(QelCallerGuard* g)
    {
        QelMutexLocker lock(&g->mutex);
        return g->state;
    }
    CountingAllocator alloc;
};

TEST_F(CallerGuardTest, ConstructionRefusesNullArguments)
{
    QelCallerGuard g;
    EXPECT_EQ(QelCallerGuardConstruct(nullptr, false, &alloc.base), nullptr);
    EXPECT_EQ(QelCallerGuardConstruct(&g, false, nullptr), nullptr);
    QelCallerGuardDestruct(nullptr);
}

TEST_F(CallerGuardTest, AStopperWithNobodyElseInsideReturnsAtOnce)
{
    QelCallerGuard g;
    ASSERT_NE(QelCallerGuardConstruct(&g, true, &alloc.base), nullptr);
    ASSERT_TRUE(QelCallerGuardEnterCallback(&g));
    ASSERT_TRUE(QelCallerGuardEnterCallback(&g));
    EXPECT_TRUE(QelCallerGuardStop(&g)); // its own two calls do not count
    EXPECT_EQ(State(&g), QEL_CALLER_GUARD_STOPPED);
    EXPECT_FALSE(QelCallerGuardStop(&g));
    EXPECT_FALSE(QelCallerGuardEnterCallback(&g));
    QelCallerGuardLeaveCallback(&g);
    QelCallerGuardLeaveCallback(&g);
    QelCallerGuardDestruct(&g);
}

TEST_F(CallerGuardTest, StopWaitsOnlyForOtherThreadsCalls)
{
    QelCallerGuard g;
    ASSERT_NE(QelCallerGuardConstruct(&g, false, &alloc.base), nullptr);
    Actor caller, stopper, late;
    caller.Do([&] { EXPECT_TRUE(QelCallerGuardEnterCallback(&g)); });
    std::atomic<int> stopResult{-1};
    stopper.Post(
        [&]
        {
            EXPECT_TRUE(QelCallerGuardEnterCallback(&g));
            EXPECT_TRUE(QelCallerGuardEnterCallback(&g));
            stopResult = QelCallerGuardStop(&g) ? 1 : 0;
            QelCallerGuardLeaveCallback(&g);
            QelCallerGuardLeaveCallback(&g);
        });
    ASSERT_TRUE(WaitUntil([&] { return State(&g) == QEL_CALLER_GUARD_STOPPING; }));
    late.Do(
        [&]
        {
            EXPECT_FALSE(QelCallerGuardEnterCallback(&g));
            EXPECT_FALSE(QelCallerGuardStop(&g)); // a stop has begun
        });
    EXPECT_EQ(stopResult.load(), -1);
    caller.Do([&] { QelCallerGuardLeaveCallback(&g); });
    stopper.Wait();
    EXPECT_EQ(stopResult.load(), 1);
    EXPECT_EQ(State(&g), QEL_CALLER_GUARD_STOPPED);
    QelCallerGuardDestruct(&g);
}

TEST_F(CallerGuardTest, ForgetAtZeroDecidesWhetherEntriesStay)
{
    for (bool forget : {true, false})
    {
        QelCallerGuard g;
        ASSERT_NE(QelCallerGuardConstruct(&g, forget, &alloc.base), nullptr);
        ASSERT_TRUE(QelCallerGuardEnterCallback(&g));
        QelCallerGuardLeaveCallback(&g);
        const QelThreadId self = QelThreadIdGetCurrent();
        auto* it = QelUnordered_QelThreadId__QelSizeTFind(&g.counts, &self);
        if (forget)
        {
            EXPECT_EQ(it, QelUnordered_QelThreadId__QelSizeTEnd(&g.counts));
        }
        else
        {
            ASSERT_NE(it, QelUnordered_QelThreadId__QelSizeTEnd(&g.counts));
            EXPECT_EQ(it->value.second, 0u);
        }
        QelCallerGuardDestruct(&g);
    }
}

TEST_F(CallerGuardTest, NoCallIsInsideOnceStopReturns)
{
    QelCallerGuard g;
    ASSERT_NE(QelCallerGuardConstruct(&g, true, &alloc.base), nullptr);
    std::atomic<int> inside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 200000; ++i)
                {
                    if (!QelCallerGuardEnterCallback(&g))
                        break;
                    inside++;
                    inside--;
                    QelCallerGuardLeaveCallback(&g);
                }
            });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(QelCallerGuardStop(&g));
    EXPECT_EQ(inside.load(), 0);
    for (auto& t : threads)
        t.join();
    QelCallerGuardDestruct(&g);
}

TEST_F(CallerGuardTest, ALeaveWithoutEnterStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QelCallerGuard g;
    ASSERT_NE(QelCallerGuardConstruct(&g, false, &alloc.base), nullptr);
    EXPECT_DEATH(QelCallerGuardLeaveCallback(&g), "second != 0");
    QelCallerGuardDestruct(&g);
}

} // namespace
