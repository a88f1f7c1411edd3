// The socket engine with real local sockets and a second thread (arming
// during a wait, removal and callback changes against running callbacks,
// wake-ups, destruction), with the virtual poller and the manual clock where
// a cycle's outcome must be exact (negative callbacks, packet information,
// timeouts, warnings), and a stress run from four threads.
#include "QelSocketEngine.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "QelSocketEngineTestSupport.h"
#include "QelSocketPollerTesting.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

using qeltest::EngineRunner;
using qeltest::Latch;
using qeltest::SocketPair;
using qeltest::WaitFor;

// Attaches listeners to sockets and checks which callbacks run, in which cycle, and what each
// cycle returns. Some tests call QelSocketEngineExecute themselves, so callbacks run on the test
// thread; others let EngineRunner cycle the engine on its own thread and use latches, atomics and
// polling to line the threads up. Reader is the usual listener, counting its calls and taking the
// data out of the socket. The scripted fixture replaces the poller and the clock before it builds
// its engine, so expected times can be written as exact numbers.
class QelSocketEngineTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// Reads and counts whatever arrives; optionally runs a hook first.
struct Reader
{
    QelSocketListener listener;
    // Atomic because the engine's thread may raise it while the test thread polls it.
    std::atomic<int> calls{0};
    // Runs inside the callback, after the count and before the read, so a hook that blocks holds
    // the callback open. It has to be set before the listener can fire.
    std::function<void(Reader*)> hook;

    // This ties the listener to its socket and no more; Arm sets the callback and
    // QelSocketEngineAddListener attaches it.
    explicit Reader(QelSocket* socket) { QelSocketListenerConstruct(&listener, socket); }
    ~Reader() { QelSocketListenerDestruct(&listener); }
    static void OnReadable(QelSocketListener* l, void* data)
    {
        auto* self = static_cast<Reader*>(data);
        ++self->calls;
        if (self->hook)
            self->hook(self);
        // Bytes left in the socket would keep it readable, so the callback empties it to let one
        // write stand for one event.
        char buffer[256];
        (void)!read(QelSocketListenerGetSocket(l)->handle, buffer, sizeof(buffer));
    }
    // The Reader passes itself as the callback's data, so it must stay at the same address and
    // alive while the listener is attached.
    bool Arm()
    {
        return QelSocketListenerSetCallback(&listener, OnReadable,
                                            QEL_SOCKET_LISTENER_CONDITION_READABLE, this);
    }
};

TEST_F(QelSocketEngineTest, AListenerAddedDuringAnInfiniteWaitIsArmedAtOnce)
{
    EngineRunner runner;
    runner.Start();
    // The count is already 1 before the first Execute (see SettingsAndCounters), so 2 means that
    // the runner has begun a cycle.
    ASSERT_TRUE(WaitFor([&] { return QelSocketEngineGetPollCount(&runner.engine) >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // inside the wait
    SocketPair pair;
    Reader reader(&pair.end[0]);
    ASSERT_TRUE(reader.Arm());
    // Read after the engine has settled in its wait, so a higher value means that adding the
    // listener ended that wait.
    const uint64_t before = runner.cycles;
    ASSERT_TRUE(QelSocketEngineAddListener(&runner.engine, &reader.listener));
    // The "I" byte ends the wait; the next cycle arms the listener.
    EXPECT_TRUE(WaitFor([&] { return runner.cycles > before; }));
    ASSERT_EQ(1, write(pair.end[1].handle, "x", 1));
    EXPECT_TRUE(WaitFor([&] { return reader.calls == 1; }));
    EXPECT_TRUE(QelSocketEngineRemoveListener(&runner.engine, &reader.listener));
    // A second removal finds the listener detached and reports false instead of failing harder.
    EXPECT_FALSE(QelSocketEngineRemoveListener(&runner.engine, &reader.listener));
}

// Another thread removes the listener, or turns its callback off, while the
// callback runs: the call returns only after the callback has.
TEST_F(QelSocketEngineTest, ChangesFromAnotherThreadWaitForTheRunningCallback)
{
    // Both changes share one signature so that the same scenario can run for each of them, with a
    // fresh engine and socket pair each time.
    const std::function<bool(QelSocketEngine*, QelSocketListener*)> changes[] = {
        [](QelSocketEngine* e, QelSocketListener* l)
        { return QelSocketEngineRemoveListener(e, l); },
        [](QelSocketEngine*, QelSocketListener* l)
        {
            return QelSocketListenerSetCallback(l, nullptr, QEL_SOCKET_LISTENER_CONDITION_READABLE,
                                                nullptr);
        }};
    for (const auto& change : changes)
    {
        EngineRunner runner;
        runner.Start();
        SocketPair pair;
        Reader reader(&pair.end[0]);
        // The first latch tells the test that the callback is running; the second keeps it running
        // until the test has looked at the other thread.
        Latch entered, release;
        std::atomic<bool> callbackDone{false};
        reader.hook = [&](Reader*)
        {
            entered.Open();
            release.Wait();
            // The pause leaves a gap between the release and the end of the callback. A change
            // that returned at the release would find callbackDone still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            callbackDone = true;
        };
        ASSERT_TRUE(reader.Arm());
        ASSERT_TRUE(QelSocketEngineAddListener(&runner.engine, &reader.listener));
        ASSERT_EQ(1, write(pair.end[1].handle, "x", 1));
        ASSERT_TRUE(entered.Wait());

        std::atomic<bool> returned{false};
        std::thread changer(
            [&]
            {
                // The change blocks here until the callback ends, so callbackDone must be true as
                // soon as it returns.
                EXPECT_TRUE(change(&runner.engine, &reader.listener));
                EXPECT_TRUE(callbackDone.load());
                returned = true;
            });
        // Gives the other thread time to reach the blocking call before the test looks at whether
        // it has returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(returned.load());
        release.Open();
        changer.join();
        EXPECT_TRUE(returned.load());
    }
}

// Listeners whose callbacks remove listeners from inside, on the engine
// thread: removal returns at once and no later event of the cycle arrives.
TEST_F(QelSocketEngineTest, RemovingFromInsideACallbackReturnsAtOnceAndSilencesTheCycle)
{
    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    SocketPair p1, p2;
    Reader first(&p1.end[0]);
    Reader second(&p2.end[0]);
    std::atomic<int> writableCalls{0};
    // The first removes itself (its writable event of the same cycle must
    // not arrive) and the second (whose readable event is due later).
    first.hook = [&](Reader*)
    {
        EXPECT_TRUE(QelSocketEngineRemoveListener(&engine, &first.listener));
        EXPECT_TRUE(QelSocketEngineRemoveListener(&engine, &second.listener));
    };
    ASSERT_TRUE(first.Arm());
    ASSERT_TRUE(second.Arm());
    // An idle socket pair can be written to, so this condition is ready in the same cycle as the
    // readable one. Without the removal the counter would rise to 1.
    ASSERT_TRUE(QelSocketListenerSetCallback(
        &first.listener, [](QelSocketListener*, void* d) { ++*static_cast<std::atomic<int>*>(d); },
        QEL_SOCKET_LISTENER_CONDITION_WRITABLE, &writableCalls));
    ASSERT_TRUE(QelSocketEngineAddListener(&engine, &first.listener));
    // Attached after the first; the test relies on the first one's readable callback running
    // before this one's turn comes.
    ASSERT_TRUE(QelSocketEngineAddListener(&engine, &second.listener));
    ASSERT_EQ(1, write(p1.end[1].handle, "x", 1));
    ASSERT_EQ(1, write(p2.end[1].handle, "y", 1));
    // Both bytes are already waiting, so a time limit of 0, which just looks, is enough to find
    // both sockets ready.
    EXPECT_EQ(QEL_SOCKET_ENGINE_NORMAL, QelSocketEngineExecute(&engine, 0));
    EXPECT_EQ(1, first.calls);
    EXPECT_EQ(0, second.calls);
    EXPECT_EQ(0, writableCalls);
    EXPECT_EQ(nullptr, QelSocketListenerGetEngine(&first.listener));
    // The second socket still holds its unread byte, but with both listeners gone nothing is
    // reported and the cycle times out.
    EXPECT_EQ(QEL_SOCKET_ENGINE_TIMEOUT, QelSocketEngineExecute(&engine, 0));
    QelSocketEngineDestruct(&engine);
}

void Nop(QelSocketListener*, void*) {}
void NopNegative(QelSocketListener*, void*) {}

TEST_F(QelSocketEngineTest, WritableAndConnectedExcludeEachOther)
{
    // Capturing starts before the engine exists and takes warnings alone, the level at which both
    // refusals below are expected.
    qeltest::LogCapture log("QelSocketEngine", {QEL_LOG_LEVEL_WARNING});
    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    SocketPair pair;
    const QelSocketListenerCondition pairs[][2] = {
        {QEL_SOCKET_LISTENER_CONDITION_WRITABLE, QEL_SOCKET_LISTENER_CONDITION_CONNECTED},
        {QEL_SOCKET_LISTENER_CONDITION_CONNECTED, QEL_SOCKET_LISTENER_CONDITION_WRITABLE}};
    // The rule must hold for a detached listener as well as an attached one, and in both orders of
    // setting, which makes four rounds.
    for (bool attached : {false, true})
        for (const auto& p : pairs)
        {
            QelSocketListener l;
            QelSocketListenerConstruct(&l, &pair.end[0]);
            if (attached)
            {
                ASSERT_TRUE(QelSocketEngineAddListener(&engine, &l));
            }
            ASSERT_TRUE(QelSocketListenerSetCallback(&l, Nop, p[0], nullptr));
            // The refusal leaves the first callback in place, so it still has to be cleared below
            // before the other may be set.
            EXPECT_FALSE(QelSocketListenerSetCallback(&l, Nop, p[1], nullptr));
            // Clearing the other is no conflict; after clearing the first, it is allowed.
            EXPECT_TRUE(QelSocketListenerSetCallback(&l, nullptr, p[1], nullptr));
            EXPECT_TRUE(QelSocketListenerSetCallback(&l, nullptr, p[0], nullptr));
            EXPECT_TRUE(QelSocketListenerSetCallback(&l, Nop, p[1], nullptr));
            // A negative callback needs its positive one.
            EXPECT_FALSE(QelSocketListenerSetNegativeCallback(&l, NopNegative, p[0], nullptr));
            EXPECT_TRUE(QelSocketListenerSetNegativeCallback(&l, NopNegative, p[1], nullptr));
            // In the attached rounds this also detaches the listener, which lives on the stack and
            // must not stay known to the engine after the round.
            QelSocketListenerDestruct(&l);
        }
    EXPECT_TRUE(log.Contains("not valid for current state of listener"));
    EXPECT_TRUE(log.Contains("positive condition not set"));
    QelSocketEngineDestruct(&engine);
}

TEST_F(QelSocketEngineTest, TwoUserWakeupsGiveOneByteAndOneResult)
{
    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    QelSocketEngineUserWakeup(&engine);
    QelSocketEngineUserWakeup(&engine);
    int queued = 0;
    // FIONREAD gives the number of unread bytes at the receiving end of the wake-up pair; the
    // second call found a wake-up pending and added none.
    ASSERT_EQ(0, ioctl(engine.wakeup[1].handle, FIONREAD, &queued));
    EXPECT_EQ(1, queued);
    // Waiting without limit cannot hang here because the wake-up is already pending. The cycle
    // after it times out, which shows that one result used up both requests.
    EXPECT_EQ(QEL_SOCKET_ENGINE_USERWAKEUP, QelSocketEngineExecute(&engine, QEL_TIME_NEVER));
    EXPECT_EQ(QEL_SOCKET_ENGINE_TIMEOUT, QelSocketEngineExecute(&engine, 0));
    QelSocketEngineDestruct(&engine);
}

TEST_F(QelSocketEngineTest, DestroyingFromAnotherThreadEndsTheWaitFirst)
{
    // The engine is destroyed once while idle in its wait and once while a callback is running.
    for (bool inCallback : {false, true})
    {
        // Held by pointer so that the engine's memory can be released at a chosen moment, after
        // its thread has been joined.
        auto runner = std::make_unique<EngineRunner>();
        SocketPair pair;
        Reader reader(&pair.end[0]);
        Latch entered, release;
        if (inCallback)
            reader.hook = [&](Reader*)
            {
                entered.Open();
                release.Wait();
            };
        ASSERT_TRUE(reader.Arm());
        ASSERT_TRUE(QelSocketEngineAddListener(&runner->engine, &reader.listener));
        runner->Start();
        if (inCallback)
        {
            ASSERT_EQ(1, write(pair.end[1].handle, "x", 1));
            ASSERT_TRUE(entered.Wait());
            // Destroy is called while the callback is still held, so another thread has to open
            // the latch. Opening it here beforehand could let the callback finish before the
            // destruction starts.
            std::thread opener(
                [&]
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    release.Open();
                });
            runner->Destroy();
            opener.join();
        }
        else
        {
            // The count shows that a cycle has begun, and the pause after it lets the thread
            // settle into the wait.
            ASSERT_TRUE(WaitFor([&] { return QelSocketEngineGetPollCount(&runner->engine) >= 2; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            runner->Destroy();
        }
        // The listener was detached by the engine's release.
        EXPECT_EQ(nullptr, QelSocketListenerGetEngine(&reader.listener));
        // The thread has to be finished before its last result is read and before the runner is
        // freed.
        runner->Join();
        EXPECT_EQ(QEL_SOCKET_ENGINE_DESTRUCTED, runner->lastResult);
        // Poisoned: any later touch of the engine by its thread would be seen.
        runner.reset();
    }
}

// A connect to a closed port fires "connected", with the refusal pending.
TEST_F(QelSocketEngineTest, AConnectToAClosedPortFiresConnectedWithTheRefusal)
{
    if (!qeltest::InNetworkNamespace())
        return;
    QelSocketEngine engine;
    ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine, QelMallocAllocatorGet()));
    QelSocket closed;
    QelSocketAddress local;
    QelSocketAddressConstructCStr(&local, "127.0.0.1:0");
    // Binding a server to port 0 and closing it again yields a port number that was free a moment
    // ago, so no fixed port has to be assumed unused.
    ASSERT_NE(nullptr, QelSocketConstructTcpServer(&closed, &local, false));
    QelSocketAddress target;
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketGetLocalAddr(&closed, &target));
    QelSocketDestruct(&closed); // nobody listens there now

    QelSocket client;
    ASSERT_NE(nullptr, QelSocketConstructTcpClientAny(&client, QEL_IPADDRESSFAMILY_IPV4));
    ASSERT_EQ(QEL_SOCKETSTATUS_OK, QelSocketSetNonblockingMode(&client));
    QelSocketListener l;
    QelSocketListenerConstruct(&l, &client);
    // Lives on the test's stack, which is fine because Execute runs the callback on this same
    // thread.
    struct Outcome
    {
        int calls = 0;
        QelSocketStatus status = QEL_SOCKETSTATUS_OK;
    } outcome;
    ASSERT_TRUE(QelSocketListenerSetCallback(
        &l,
        [](QelSocketListener* sl, void* d)
        {
            auto* o = static_cast<Outcome*>(d);
            ++o->calls;
            o->status = QelSocketGetLastError(QelSocketListenerGetSocket(sl));
            // The callback turns its own condition off, so a socket that stays ready cannot raise
            // the count past 1 in later cycles.
            QelSocketListenerSetCallback(sl, nullptr, QEL_SOCKET_LISTENER_CONDITION_CONNECTED,
                                         nullptr);
        },
        QEL_SOCKET_LISTENER_CONDITION_CONNECTED, &outcome));
    ASSERT_TRUE(QelSocketEngineAddListener(&engine, &l));
    QelSocketStatus started = QelSocketConnect(&client, &target);
    // On loopback the refusal may arrive before connect returns or after it, so both statuses are
    // valid starts; the callback must report it either way.
    ASSERT_TRUE(started == QEL_SOCKETSTATUS_IN_PROGRESS ||
                started == QEL_SOCKETSTATUS_CONNECTION_REFUSED);
    // The time limit is a point on the monotonic clock, not a duration. With 20 ms for each of at
    // most 100 cycles, the loop gives up after about two seconds.
    for (int i = 0; i < 100 && outcome.calls == 0; ++i)
        QelSocketEngineExecute(&engine, QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(20));
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(QEL_SOCKETSTATUS_CONNECTION_REFUSED, outcome.status);
    QelSocketListenerDestruct(&l);
    QelSocketDestruct(&client);
    QelSocketEngineDestruct(&engine);
}

// ---------------------------------------------------------------- virtual poller, manual clock

class QelSocketEngineScriptedTest : public QelSocketEngineTest
{
  protected:
    // The order matters: poller and clock are replaced first, so the engine is built on them and
    // its times start at 100 s, the t0 of the tests below.
    void SetUp() override
    {
        QelSocketEngineTest::SetUp();
        QelSocketPollerSetDefaultOpsForTesting(&kQelSocketPollerVirtualOps);
        QelSocketPollerVirtualReset();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
        ASSERT_NE(nullptr, QelSocketEngineConstruct(&engine_, QelMallocAllocatorGet()));
    }
    // Undoes the setup in reverse, so the engine is still destroyed under the virtual poller and
    // the manual clock it was built with.
    void TearDown() override
    {
        QelSocketEngineDestruct(&engine_);
        QelTimeClearManualMonotonicTimeForTesting();
        QelSocketPollerSetDefaultOpsForTesting(nullptr);
        QelSocketEngineTest::TearDown();
    }
    // Queues the outcome of one cycle for one socket, so it is called once before each Execute.
    // Passing 0 for both masks changes no readiness.
    void Script(int32_t handle, uint32_t set, uint32_t clear)
    {
        QelSocketPollerVirtualReadiness r = {handle, set, clear};
        QelSocketPollerVirtualScriptCycle(&r, 1);
    }
    QelSocketEngine engine_;
};

// Plain integers are enough, since both callbacks run inside Execute on the test thread.
struct NegativeCounter
{
    int positive = 0;
    int negative = 0;
};

TEST_F(QelSocketEngineScriptedTest, NegativeCallbacksRunInEveryCycleWithoutFiringButTheArmingOne)
{
    SocketPair pair;
    const int32_t fd = pair.end[0].handle;
    QelSocketListener l;
    QelSocketListenerConstruct(&l, &pair.end[0]);
    NegativeCounter counter;
    ASSERT_TRUE(QelSocketListenerSetCallback(
        &l, [](QelSocketListener*, void* d) { ++static_cast<NegativeCounter*>(d)->positive; },
        QEL_SOCKET_LISTENER_CONDITION_READABLE, &counter));
    // Set after the positive callback, because a negative one is refused while its condition has
    // no positive callback.
    ASSERT_TRUE(QelSocketListenerSetNegativeCallback(
        &l, [](QelSocketListener*, void* d) { ++static_cast<NegativeCounter*>(d)->negative; },
        QEL_SOCKET_LISTENER_CONDITION_READABLE, &counter));
    ASSERT_TRUE(QelSocketEngineAddListener(&engine_, &l));

    // The two numbers are running totals after the step, not the calls made in that step. In the
    // third step, for example, positive goes from 0 to 1 and negative stays at 1.
    struct Step
    {
        bool readable;
        QelSocketEngineResult result;
        int positive, negative;
    } steps[] = {
        {false, QEL_SOCKET_ENGINE_TIMEOUT, 0, 0}, // arming cycle: no negative
        {false, QEL_SOCKET_ENGINE_TIMEOUT, 0, 1}, // a cycle ending by timeout
        {true, QEL_SOCKET_ENGINE_NORMAL, 1, 1},   // fired: no negative
        {false, QEL_SOCKET_ENGINE_TIMEOUT, 1, 2}, {false, QEL_SOCKET_ENGINE_TIMEOUT, 1, 3},
    };
    int n = 0;
    for (const Step& s : steps)
    {
        // One scripted cycle for one Execute keeps script and engine in step; a missing or extra
        // entry would shift the later expectations.
        Script(fd, s.readable ? QEL_SOCKET_POLLER_READABLE : 0, 0);
        EXPECT_EQ(s.result, QelSocketEngineExecute(&engine_, 0)) << "step " << n;
        EXPECT_EQ(s.positive, counter.positive) << "step " << n;
        EXPECT_EQ(s.negative, counter.negative) << "step " << n;
        ++n;
    }
    // Turning the positive callback off clears the negative one too.
    ASSERT_TRUE(
        QelSocketListenerSetCallback(&l, nullptr, QEL_SOCKET_LISTENER_CONDITION_READABLE, nullptr));
    QelSocketEngineExecute(&engine_, 0);
    // The total stays where the last step left it, although this cycle did not fire either.
    EXPECT_EQ(3, counter.negative);
    QelSocketListenerDestruct(&l);
}

struct InfoLog
{
    std::vector<QelTransportPacketInfo> infos;
    // How far the callback moves the manual clock, which stands in for the time a real callback
    // would take.
    QelTime advanceInCallback = 0;
};

// Copies the packet information, takes a single datagram out and then lets time pass. Taking one
// per call leaves the others for later cycles.
void OnDatagram(QelSocketListener* l, const QelTransportPacketInfo* info, void* data)
{
    auto* log = static_cast<InfoLog*>(data);
    log->infos.push_back(*info);
    char buffer[64];
    (void)!recv(QelSocketListenerGetSocket(l)->handle, buffer, sizeof(buffer), MSG_DONTWAIT);
    QelTimeAdvanceManualMonotonicTimeForTesting(log->advanceInCallback);
}

TEST_F(QelSocketEngineScriptedTest, PacketInfoKeepsTheStartOfARunAndTheEngineDrainsPromptly)
{
    // Datagram sockets keep the writes apart, so three writes are three packets and give three
    // callbacks.
    SocketPair pair(SOCK_DGRAM);
    QelSocketListener l;
    QelSocketListenerConstruct(&l, &pair.end[0]);
    InfoLog log;
    ASSERT_TRUE(QelSocketListenerSetCallbackWithPacketInfo(
        &l, OnDatagram, QEL_SOCKET_LISTENER_CONDITION_READABLE, &log));
    ASSERT_TRUE(QelSocketEngineAddListener(&engine_, &l));
    const QelTime t0 = QelTimeSecs(100);
    const QelTime ms = QelTimeMsecs(1);

    // Cycle 1 arms and times out: the engine's first return is t0.
    EXPECT_EQ(QEL_SOCKET_ENGINE_TIMEOUT, QelSocketEngineExecute(&engine_, 0));
    // While a packet-info listener is armed, waits are capped at 30 ms.
    QelTimeAdvanceManualMonotonicTimeForTesting(ms);
    EXPECT_EQ(QEL_SOCKET_ENGINE_TIMEOUT, QelSocketEngineExecute(&engine_, QEL_TIME_NEVER));
    // The cap counts from the engine's previous return at t0. The clock stands at t0+1 ms, so 29
    // of the 30 ms are left to wait.
    EXPECT_EQ(QelTimeMsecs(30) - ms, QelSocketPollerVirtualGetLastTimeout());

    // All three are queued before the next cycle, so the socket stays readable for the whole run.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(1, write(pair.end[1].handle, "d", 1));
    log.advanceInCallback = 2 * ms;
    for (int i = 0; i < 3; ++i)
    {
        // Time spent outside the engine between two cycles, as if the caller had been busy with
        // other work.
        QelTimeAdvanceManualMonotonicTimeForTesting(10 * ms);
        EXPECT_EQ(QEL_SOCKET_ENGINE_NORMAL, QelSocketEngineExecute(&engine_, QEL_TIME_NEVER));
        // After a packet-info callback the next wait only looks.
        // (The first is capped: 30 ms after the previous return at t0+1ms.)
        EXPECT_EQ(i == 0 ? QelTimeMsecs(20) : 0, QelSocketPollerVirtualGetLastTimeout());
    }
    ASSERT_EQ(3u, log.infos.size());
    // Returns were at t0+1ms (timeout), then t0+11, t0+23, t0+35 ms.
    const QelTime returns[] = {t0 + ms, t0 + 11 * ms, t0 + 23 * ms, t0 + 35 * ms};
    for (int i = 0; i < 3; ++i)
    {
        const QelTransportPacketInfo& info = log.infos[i];
        EXPECT_EQ(returns[i], info.previousReturnTime) << i;
        EXPECT_EQ(t0 + ms, info.sinceTime) << i; // the same for the whole run
        EXPECT_EQ(returns[i + 1], info.callbackTime) << i;
        // Busy time: from one return to the next wait (10 ms between the
        // cycles, plus the callback's 2 ms once a callback ran).
        const QelTime busy[] = {0, 10 * ms, 12 * ms};
        EXPECT_EQ(busy[i], info.delayEstimate) << i;
    }
    // A quiet cycle ends the run; the next datagram starts a new one.
    QelTimeAdvanceManualMonotonicTimeForTesting(10 * ms);
    // The third callback ended at t0+37 ms and the clock then moved by 10, so this quiet cycle
    // returns at t0+47 ms. That return becomes the start of the next run.
    EXPECT_EQ(QEL_SOCKET_ENGINE_TIMEOUT, QelSocketEngineExecute(&engine_, QEL_TIME_NEVER));
    ASSERT_EQ(1, write(pair.end[1].handle, "d", 1));
    QelTimeAdvanceManualMonotonicTimeForTesting(10 * ms);
    EXPECT_EQ(QEL_SOCKET_ENGINE_NORMAL, QelSocketEngineExecute(&engine_, QEL_TIME_NEVER));
    ASSERT_EQ(4u, log.infos.size());
    // For the first packet of a run the start and the previous return are the same moment; they
    // part when further packets follow.
    EXPECT_EQ(t0 + 47 * ms, log.infos[3].sinceTime);
    EXPECT_EQ(t0 + 47 * ms, log.infos[3].previousReturnTime);
    QelSocketListenerDestruct(&l);
}

TEST_F(QelSocketEngineScriptedTest, SlowCallbacksLateRestartsAndWaitFailuresAreLogged)
{
    qeltest::LogCapture log("QelSocketEngine",
                            {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_DEBUG});
    SocketPair pair;
    QelSocketListener l;
    QelSocketListenerConstruct(&l, &pair.end[0]);
    // The socket is writable at once, so the first cycle runs this callback. Its 60 ms exceed the
    // default warning threshold of 50 ms.
    ASSERT_TRUE(QelSocketListenerSetCallback(
        &l,
        [](QelSocketListener*, void*)
        { QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(60)); },
        QEL_SOCKET_LISTENER_CONDITION_WRITABLE, nullptr));
    ASSERT_TRUE(QelSocketEngineAddListener(&engine_, &l));
    EXPECT_EQ(QEL_SOCKET_ENGINE_NORMAL, QelSocketEngineExecute(&engine_, 0));
    EXPECT_TRUE(log.Contains("Execution of socket listener"));
    // The delay counts from the engine's last return: 60 ms in the callback plus these 51 make the
    // 111 ms expected in the warning.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(51));
    // EINTR is what a wait reports when a signal interrupts it. The cycle logs it and still
    // returns the normal result, so a caller's loop carries on.
    QelSocketPollerVirtualScriptFailure(EINTR);
    EXPECT_EQ(QEL_SOCKET_ENGINE_NORMAL, QelSocketEngineExecute(&engine_, 0));
    EXPECT_TRUE(log.Contains("WaitForSockets interrupted"));
    // An error other than an interruption is logged with the library's own status number and text,
    // and the result stays normal here too.
    QelSocketPollerVirtualScriptFailure(ENOTSOCK);
    EXPECT_EQ(QEL_SOCKET_ENGINE_NORMAL, QelSocketEngineExecute(&engine_, 0));
    EXPECT_TRUE(log.Contains("WaitForSockets got unexpected error 16 (Invalid socket)"));

    // Counting instead of just searching also shows that neither warning is repeated by the cycles
    // that follow.
    int warnings = 0;
    for (const std::string& m : log.Messages())
        if (m.find("took 60.000000 ms") != std::string::npos ||
            m.find("About to wait for sockets; 111.000000 ms") != std::string::npos)
            ++warnings;
    EXPECT_EQ(2, warnings);
    QelSocketListenerDestruct(&l);
}

TEST_F(QelSocketEngineScriptedTest, SettingsAndCounters)
{
    EXPECT_EQ(QelTimeMsecs(30), QelSocketEngineGetMaxSleepTime(&engine_));
    EXPECT_EQ(QelTimeMsecs(50), QelSocketEngineGetDelayWarningThreshold(&engine_));
    // A sleep time of 0 is refused and 1 is the smallest that passes, while the threshold may be 0
    // but not negative.
    EXPECT_FALSE(QelSocketEngineSetMaxSleepTime(&engine_, 0));
    EXPECT_TRUE(QelSocketEngineSetMaxSleepTime(&engine_, 1));
    EXPECT_FALSE(QelSocketEngineSetDelayWarningThreshold(&engine_, -1));
    EXPECT_TRUE(QelSocketEngineSetDelayWarningThreshold(&engine_, 0));
    EXPECT_EQ(1, QelSocketEngineGetMaxSleepTime(&engine_));
    EXPECT_EQ(0, QelSocketEngineGetDelayWarningThreshold(&engine_));
    // The count starts at 1 before any cycle, so the three Executes below bring it to 4.
    EXPECT_EQ(1u, QelSocketEngineGetPollCount(&engine_));
    QelSocketEngineExecute(&engine_, 0);                // only looks
    QelSocketEngineExecute(&engine_, QEL_TIME_NEVER);   // may block
    // The manual clock stands at 100 s, so a limit of 200 s lies in the future and the cycle may
    // block.
    QelSocketEngineExecute(&engine_, QelTimeSecs(200)); // may block
    EXPECT_EQ(4u, QelSocketEngineGetPollCount(&engine_));
    // Cycles that just look are polls but not sleeps, which leaves the two that could have
    // blocked.
    EXPECT_EQ(2u, QelSocketEngineGetSleepCount(&engine_));
}

// ---------------------------------------------------------------- stress

// Four threads attach, change, detach and destroy listeners of sockets that
// carry traffic, against an engine running on its own thread.
TEST_F(QelSocketEngineTest, StressFromFourThreads)
{
    EngineRunner runner;
    runner.Start();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> callbacks{0};
    // Each thread works on its own socket pairs and listeners; the engine, the stop flag and the
    // callback counter are what the threads share.
    auto worker = [&](unsigned seed)
    {
        // A fixed seed for each thread repeats its series of choices from run to run, though the
        // interleaving of the threads still varies.
        std::mt19937 random(seed);
        SocketPair pairs[4];
        while (!stop)
        {
            // A new allocation in each round means that an engine still using an old listener
            // would touch freed memory, which a memory checker can report.
            auto* listener = new QelSocketListener;
            SocketPair& pair = pairs[random() % 4];
            QelSocketListenerConstruct(listener, &pair.end[0]);
            QelSocketListenerSetCallback(
                listener,
                [](QelSocketListener* l, void* d)
                {
                    ++*static_cast<std::atomic<uint64_t>*>(d);
                    char b[64];
                    (void)!recv(QelSocketListenerGetSocket(l)->handle, b, sizeof(b), MSG_DONTWAIT);
                },
                QEL_SOCKET_LISTENER_CONDITION_READABLE, &callbacks);
            ASSERT_TRUE(QelSocketEngineAddListener(&runner.engine, listener));
            // Traffic and changes are mixed: each pass makes the socket readable and then picks
            // one change, so changes can meet a callback that is running.
            for (int i = 0; i < 3; ++i)
            {
                (void)!write(pair.end[1].handle, "s", 1);
                switch (random() % 4)
                {
                case 0:
                    // The positive callback has to be set before the negative one, which would
                    // otherwise be refused.
                    QelSocketListenerSetCallback(listener, Nop,
                                                 QEL_SOCKET_LISTENER_CONDITION_WRITABLE, nullptr);
                    QelSocketListenerSetNegativeCallback(
                        listener, NopNegative, QEL_SOCKET_LISTENER_CONDITION_WRITABLE, nullptr);
                    break;
                case 1:
                    // Also valid when no writable callback is set; if there is one, its negative
                    // callback goes with it.
                    QelSocketListenerSetCallback(listener, nullptr,
                                                 QEL_SOCKET_LISTENER_CONDITION_WRITABLE, nullptr);
                    break;
                case 2:
                    QelSocketEngineUserWakeup(&runner.engine);
                    break;
                default:
                    std::this_thread::yield();
                }
            }
            // About half the rounds detach explicitly, while the others leave it to the
            // destructor, so both ways run against the live engine.
            if (random() % 2)
                QelSocketEngineRemoveListener(&runner.engine, listener);
            // Must come before the delete: until the listener is detached, the engine's thread may
            // still be using it.
            QelSocketListenerDestruct(listener); // detaches when still attached
            delete listener;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back(worker, i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop = true;
    // Once the workers are joined their listeners are gone, so the engine is destroyed with none
    // attached.
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(callbacks.load(), 0u);
    // Destroyed under way while idle listeners remain attached by nobody.
    runner.Destroy();
    // The last result is written by the runner's thread, so that thread has to end before the test
    // reads it.
    runner.Join();
    EXPECT_EQ(QEL_SOCKET_ENGINE_DESTRUCTED, runner.lastResult);
}

} // namespace
