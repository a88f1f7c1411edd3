// The socket timer loop: timers started from other threads wake it on
// time, timers and socket callbacks share its thread, and its life cycle
// (start, stop, restart, destruct) joins the thread.
#include "QelSocketTimerLoop.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QelSocketEngineTestSupport.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

using qeltest::SocketPair;
using qeltest::WaitFor;

// A failed initialize stops the test before a loop thread can be started.
class QelSocketTimerLoopTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// Written on the loop's thread and read on the test's thread, hence the atomics. A time of 0 means
// that the timer has not fired.
struct Fired
{
    std::atomic<QelTime> at{0};
    std::atomic<pthread_t> thread{};
};

void OnTimer(QelTimer*, void* data)
{
    auto* fired = static_cast<Fired*>(data);
    // The thread is stored before the time. The test waits for a non-zero time, so once it sees
    // one, the thread is certain to be there too.
    fired->thread = pthread_self();
    fired->at = QelTimeGetCurrentMonotonicTime();
}

TEST_F(QelSocketTimerLoopTest, AnEarlierTimerFromAnotherThreadFiresOnTime)
{
    QelSocketTimerLoop loop;
    ASSERT_NE(nullptr,
              QelSocketTimerLoopConstruct(&loop, "Socket/Timer loop", 0, QelMallocAllocatorGet()));
    QelTimerManager* tm = QelSocketTimerLoopGetTimerManager(&loop);
    Fired late, early;
    QelTimer lateTimer, earlyTimer;
    QelTimerConstruct(&lateTimer, OnTimer, &late, tm);
    QelTimerConstruct(&earlyTimer, OnTimer, &early, tm);
    ASSERT_TRUE(QelTimerStart(&lateTimer, QelTimeSecs(10)));
    // Let the loop settle into its 10 s wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const QelTime started = QelTimeGetCurrentMonotonicTime();
    // Started from the test's thread while the loop sleeps towards the 10 s timer. Without a
    // wake-up the loop would notice it only after those 10 s, far beyond the 2 s allowed below.
    ASSERT_TRUE(QelTimerStart(&earlyTimer, QelTimeMsecs(20)));
    ASSERT_TRUE(WaitFor([&] { return early.at.load() != 0; }, std::chrono::milliseconds(2000)));
    // The start was taken before QelTimerStart, so a correct timer cannot measure less than 20 ms.
    // The upper bound leaves 15 ms for scheduling, 35 ms in all.
    const QelTime delay = early.at - started;
    EXPECT_GE(delay, QelTimeMsecs(20));
    EXPECT_LT(delay, QelTimeMsecs(20) + QelTimeMsecs(15)) << delay;
    EXPECT_EQ(0, late.at.load());

    // A socket callback of the loop runs on the same thread as its timers.
    SocketPair pair;
    QelSocketListener l;
    QelSocketListenerConstruct(&l, &pair.end[0]);
    std::atomic<pthread_t> socketThread{};
    std::atomic<bool> called{false};
    // The callback below is a lambda without captures, so that it converts to a function pointer;
    // what it needs travels through this structure.
    struct Ctx
    {
        std::atomic<pthread_t>* thread;
        std::atomic<bool>* called;
    } ctx{&socketThread, &called};
    ASSERT_TRUE(QelSocketListenerSetCallback(
        &l,
        [](QelSocketListener* sl, void* d)
        {
            // Here too the thread is stored before the flag that the test waits for.
            auto* c = static_cast<Ctx*>(d);
            *c->thread = pthread_self();
            *c->called = true;
            // Removes the callback from within itself, because an idle socket stays writable and
            // would trigger it again and again.
            QelSocketListenerSetCallback(sl, nullptr, QEL_SOCKET_LISTENER_CONDITION_WRITABLE,
                                         nullptr);
        },
        QEL_SOCKET_LISTENER_CONDITION_WRITABLE, &ctx));
    ASSERT_TRUE(QelSocketEngineAddListener(QelSocketTimerLoopGetSocketEngine(&loop), &l));
    ASSERT_TRUE(WaitFor([&] { return called.load(); }));
    EXPECT_TRUE(pthread_equal(socketThread.load(), early.thread.load()));
    // The listener and both timers go before the loop whose engine and timer manager they use. The
    // late timer is still pending when it is destructed.
    QelSocketListenerDestruct(&l);

    QelTimerDestruct(&lateTimer);
    QelTimerDestruct(&earlyTimer);
    QelSocketTimerLoopDestruct(&loop);
}

TEST_F(QelSocketTimerLoopTest, StartStopRestartAndDestructJoinTheThread)
{
    QelSocketTimerLoop loop;
    ASSERT_NE(nullptr, QelSocketTimerLoopConstructStopped(&loop, "Sig Socket/Timer loop", 1000,
                                                          QelMallocAllocatorGet()));
    EXPECT_EQ(QEL_SOCKET_TIMER_LOOP_STOPPED_, loop.state);
    QelSocketTimerLoopStop(&loop); // nothing to stop
    ASSERT_TRUE(QelSocketTimerLoopStart(&loop));
    EXPECT_FALSE(QelSocketTimerLoopStart(&loop)); // already running
    // Two counted rounds show that the new thread is really polling.
    ASSERT_TRUE(WaitFor([&] { return QelSocketTimerLoopGetPollCount(&loop) >= 2; }));
    EXPECT_STREQ("Sig Socket/Timer loop", QelThreadGetName(&loop.thread));
    QelSocketTimerLoopStop(&loop);
    // The thread has been joined when the stop returns, so these fields can be read without the
    // mutex.
    EXPECT_EQ(QEL_SOCKET_TIMER_LOOP_STOPPED_, loop.state);
    EXPECT_EQ(QEL_THREAD_STATE_JOINED, loop.thread.state);
    // Noted before the restart; a higher count later can only come from the restarted thread.
    const uint64_t polls = QelSocketTimerLoopGetPollCount(&loop);

    // A stopped loop starts again, and its timers run again.
    ASSERT_TRUE(QelSocketTimerLoopStart(&loop));
    Fired fired;
    QelTimer timer;
    QelTimerConstruct(&timer, OnTimer, &fired, QelSocketTimerLoopGetTimerManager(&loop));
    ASSERT_TRUE(QelTimerStart(&timer, QelTimeMsecs(1)));
    EXPECT_TRUE(WaitFor([&] { return fired.at.load() != 0; }));
    // The timer may fire before the round that ran it is counted.
    EXPECT_TRUE(WaitFor([&] { return QelSocketTimerLoopGetPollCount(&loop) > polls; }));
    QelTimerDestruct(&timer);
    // Destruct alone stops and joins.
    QelSocketTimerLoopDestruct(&loop);
}

TEST_F(QelSocketTimerLoopTest, AnEngineDestroyedUnderneathEndsTheThread)
{
    qeltest::LogCapture log("QelSocketEngine", {QEL_LOG_LEVEL_ERROR});
    QelSocketTimerLoop loop;
    ASSERT_NE(nullptr, QelSocketTimerLoopConstruct(&loop, "loop", 0, QelMallocAllocatorGet()));
    ASSERT_TRUE(WaitFor([&] { return QelSocketTimerLoopGetPollCount(&loop) >= 2; }));
    // Lets the loop settle into its wait, so that the engine is destroyed while the thread is
    // inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QelSocketEngineDestruct(&loop.engine);
    ASSERT_TRUE(WaitFor(
        [&]
        {
            // The loop's thread is still alive and changes the state, so it is read under the
            // loop's mutex.
            QelMutexLocker lock(&loop.mutex);
            return loop.state == QEL_SOCKET_TIMER_LOOP_STOPPED_;
        }));
    EXPECT_TRUE(log.Contains("QelSocketEngine destructed out from underneath QelSocketTimerLoop"));
    // The parts are taken down by hand, because the engine is already gone. The join comes first,
    // since the thread may use the timer manager and the mutex until it ends.
    QelThreadJoin(&loop.thread);
    QelThreadDestruct(&loop.thread);
    QelTimerManagerDestruct(&loop.timerManager);
    QelMutexDestruct(&loop.mutex);
}

} // namespace
