/*
 * Runs real threads against the thread, mutex, condition, sleeper and reference count calls and
 * looks at what they leave behind. The usual pattern is that a test passes a worker a pointer to
 * data on the test's own stack, then joins or destructs the worker before it reads that data or
 * lets it go out of scope. Durations are measured on the system clock rather than the library's
 * own, which some tests replace. Exit callbacks, priority bounds and the manual clock are undone
 * by the test or fixture that set them, so that later tests start from the defaults.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "QelCondition.h"
#include "QelInit.h"
#include "QelLog.h"
#include "QelMutex.h"
#include "QelThread.h"
#include "QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{

// Threads need the Os module (exit-callback list, malloc allocator).
class OsFixture : public ::testing::Test
{
  protected:
    // ASSERT_TRUE in SetUp makes gtest skip the test body when either module fails to start, so no
    // test runs on a half-built environment.
    void SetUp() override
    {
        ASSERT_TRUE(QelLogInitialize());
        ASSERT_TRUE(QelOsInitialize());
    }
    // Goes down in the reverse order of SetUp: the log is still there while the Os module shuts
    // down.
    void TearDown() override
    {
        QelOsUninitialize();
        QelLogUninitialize();
    }
};

// Only the address matters. Being neither NULL nor a pointer the library could come up with, it
// tells a real join result from a failed join.
int g_threadResult = 7;
void* ReturnThreadResult(QelThread*, void*)
{
    return &g_threadResult;
}

// Reads the system clock directly, so a measured duration stays real time even while a test has
// put a manual clock under the library. Seconds are widened before the multiplication: 5 s and 20
// ns give 5000000020.
QelTime OsMonotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<QelTime>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// ---------------------------------------------------------------- names, self, lifecycle

struct NameProbe
{
    // What the kernel calls the thread, which can be shorter than the name the QelThread keeps.
    std::string osName;
    QelThread* self = nullptr;
};

// Runs on the new thread and fills the probe from there, as both the current QelThread and the
// kernel's name are looked up for the calling thread. Returning the thread gives the join a value
// to compare.
void* ProbeEntry(QelThread* thread, void* data)
{
    auto* probe = static_cast<NameProbe*>(data);
    probe->self = QelThreadSelf();
    // The path needs the kernel's thread id; a pthread_t would not name a directory under task.
    std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::getline(comm, probe->osName);
    return thread;
}

using Thread = OsFixture;

// One name checks two limits. The QelThread keeps 31 characters, up to and including the '-',
// while the kernel's comm holds 15, "0123456789abcde", so a long name must be cut for the OS
// instead of being refused.
TEST_F(Thread, LongNameIsCutTo31AndTheOsKeeps15)
{
    const std::string name = "0123456789abcdefghijABCDEFGHIJ-_=+012345"; // 40 characters
    NameProbe probe;
    QelThread thread;
    ASSERT_EQ(&thread, QelThreadConstruct(&thread, name.c_str(), 0, 0, ProbeEntry, &probe));
    EXPECT_EQ(name.substr(0, 31), QelThreadGetName(&thread));
    ASSERT_TRUE(QelThreadStart(&thread));
    // The probe is written without a lock, so its fields may be read only after this join.
    EXPECT_EQ(&thread, QelThreadJoin(&thread));
    EXPECT_EQ(name.substr(0, 15), probe.osName);
    EXPECT_EQ(&thread, probe.self);
    QelThreadDestruct(&thread);

    EXPECT_EQ(nullptr, QelThreadSelf()); // the main thread is not a QelThread
    EXPECT_STREQ("unknown", QelThreadGetName(nullptr));
}

// Hands the data pointer back as the thread's result, so a test can recognise its own token in
// what the join returns.
void* ReturnData(QelThread*, void* data)
{
    return data;
}

// Walks one thread through its states: a join before the start returns without waiting, a second
// start is refused, and the result stays available to later joins.
TEST_F(Thread, RunsAtMostOnce)
{
    int token = 0;
    QelThread thread;
    ASSERT_NE(nullptr, QelThreadConstruct(&thread, "once", 0, 0, ReturnData, &token));
    EXPECT_EQ(nullptr, QelThreadJoin(&thread)); // never started: NULL at once
    ASSERT_TRUE(QelThreadStart(&thread));
    EXPECT_FALSE(QelThreadStart(&thread));
    EXPECT_EQ(&token, QelThreadJoin(&thread));
    EXPECT_EQ(&token, QelThreadJoin(&thread)); // joining again keeps the result
    EXPECT_FALSE(QelThreadStart(&thread));     // no restart after a join
    QelThreadDestruct(&thread);
}

// The flag is set only after a 20 ms sleep on the worker, so finding it set right after the
// destruct shows that the destruct waited. It also keeps the flag, a local, alive for as long as
// the worker uses it.
TEST_F(Thread, DestructJoinsARunningThread)
{
    std::atomic<bool> ran{false};
    QelThread thread;
    ASSERT_NE(nullptr, QelThreadConstruct(
                           &thread, "joiner", 0, 0,
                           [](QelThread*, void* data) -> void*
                           {
                               QelThreadSleep(QelTimeMsecs(20));
                               static_cast<std::atomic<bool>*>(data)->store(true);
                               return nullptr;
                           },
                           &ran));
    ASSERT_TRUE(QelThreadStart(&thread));
    QelThreadDestruct(&thread);
    EXPECT_TRUE(ran.load());
}

// Two owners may end the same worker at once: each join returns once the
// thread has ended, with its result, and neither fails. Repeated, as the
// second join has to land while the first is inside pthread_join or just
// after it.
TEST_F(Thread, JoinsFromSeveralThreadsAtOnceAllReturnTheResult)
{
    for (int round = 0; round < 200; ++round)
    {
        QelThread thread;
        ASSERT_NE(nullptr,
                  QelThreadConstruct(&thread, "joined", 0, 0, ReturnThreadResult, nullptr));
        ASSERT_TRUE(QelThreadStart(&thread));
        // Counts the joins that returned the expected pointer. It must reach 3, which rules out a
        // joiner that came second and got NULL.
        std::atomic<int> seen{0};
        std::vector<std::thread> joiners;
        for (int j = 0; j < 3; ++j)
            joiners.emplace_back(
                [&]
                {
                    if (QelThreadJoin(&thread) == &g_threadResult)
                        seen.fetch_add(1);
                });
        for (std::thread& j : joiners)
            j.join();
        EXPECT_EQ(3, seen.load());
        // The state can be read plainly here, because the worker and the three joiners have ended.
        EXPECT_EQ(QEL_THREAD_STATE_JOINED, thread.state);
        QelThreadDestruct(&thread);
    }
}

// A joiner on another thread may see a thread leave its constructed state
// while its start is still creating it: the join waits for the start and
// then joins, where joining before the id is stored fails and aborts.
TEST_F(Thread, JoinWhileTheStartIsUnderWayWaitsForIt)
{
    for (int round = 0; round < 200; ++round)
    {
        QelThread thread;
        ASSERT_NE(nullptr,
                  QelThreadConstruct(&thread, "starting", 0, 0, ReturnThreadResult, nullptr));
        void* joined = nullptr;
        std::thread joiner(
            [&]
            {
                // Spins without sleeping or yielding, so that the join follows the state change as
                // closely as possible. The atomic load is needed because the main thread changes
                // the state meanwhile.
                while (__atomic_load_n(&thread.state, __ATOMIC_ACQUIRE) ==
                       QEL_THREAD_STATE_CONSTRUCTED)
                {
                }
                joined = QelThreadJoin(&thread);
            });
        const bool started = QelThreadStart(&thread);
        joiner.join();
        // Checked only after the joiner has been joined: ASSERT_TRUE returns from the test on
        // failure, and destroying a std::thread that is still joinable terminates the process.
        ASSERT_TRUE(started);
        EXPECT_EQ(&g_threadResult, joined);
        EXPECT_EQ(QEL_THREAD_STATE_JOINED, thread.state);
        QelThreadDestruct(&thread);
    }
}

// The size is given in bytes and kept in the thread: 256 * 1024 is 262144. The refused 16-byte
// stack shows up as NULL from the construct, so that second thread is neither started nor
// destructed.
TEST_F(Thread, StackSize)
{
    QelThread thread;
    ASSERT_NE(nullptr, QelThreadConstruct(&thread, "stack", 0, 256 * 1024, ReturnData, &thread));
    EXPECT_EQ(256u * 1024, thread.stackSize);
    ASSERT_TRUE(QelThreadStart(&thread));
    EXPECT_EQ(&thread, QelThreadJoin(&thread));
    QelThreadDestruct(&thread);
    // Below the system's minimum the OS refuses the stack.
    EXPECT_EQ(nullptr, QelThreadConstruct(&thread, "tiny", 0, 16, ReturnData, nullptr));
}

// ---------------------------------------------------------------- priorities

struct PriorityCase
{
    // The bounds are passed on as they stand, and min may be the larger of the two.
    int32_t min;
    int32_t max;
    int32_t requested;
    // The priority the thread must hold after construction, before it is started.
    int32_t applied;
};

class ThreadPriority : public OsFixture, public ::testing::WithParamInterface<PriorityCase>
{
  protected:
    // Drops the forced bounds first and then lets the base fixture shut the modules down.
    // OsBoundsOfTheDefaultPolicy expects the scheduler's own range and would fail if bounds from
    // here were still in force.
    void TearDown() override
    {
        QelThreadClearPriorityBoundsForTesting();
        OsFixture::TearDown();
    }
};

// The clamp happens in the construct, where an out-of-range request is adjusted, not refused. With
// bounds 1 to 99 a request for 100 becomes 99; with the reversed pair 99 and 1, a request for 150
// still ends at 99 and -3 at 1.
TEST_P(ThreadPriority, OutOfRangeIsClampedAndTheThreadStillRuns)
{
    const PriorityCase& c = GetParam();
    QelThreadSetPriorityBoundsForTesting(c.min, c.max);
    // The getters report the bounds as set, so a reversed pair comes back reversed; putting the
    // two in order is left to the clamp.
    EXPECT_EQ(c.min, QelThreadGetPriorityMin());
    EXPECT_EQ(c.max, QelThreadGetPriorityMax());
    int token = 0;
    QelThread thread;
    ASSERT_NE(nullptr, QelThreadConstruct(&thread, "prio", c.requested, 0, ReturnData, &token));
    EXPECT_EQ(c.applied, thread.priority);
    ASSERT_TRUE(QelThreadStart(&thread));
    EXPECT_EQ(&token, QelThreadJoin(&thread));
    QelThreadDestruct(&thread);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadPriority,
                         ::testing::Values(PriorityCase{1, 99, 50, 50}, // inside
                                           PriorityCase{1, 99, 1, 1},   // bounds included
                                           PriorityCase{1, 99, 99, 99},
                                           PriorityCase{1, 99, 100, 99}, // one above max
                                           PriorityCase{1, 99, 0, 1},    // one below min
                                           PriorityCase{1, 99, -1000, 1},
                                           PriorityCase{99, 1, 150, 99}, // bounds reversed
                                           PriorityCase{99, 1, -3, 1},
                                           PriorityCase{0, 0, 63, 0}, // Linux default policy
                                           PriorityCase{0, 0, -5, 0}),
                         [](const ::testing::TestParamInfo<PriorityCase>& info)
                         {
                             // gtest does not accept a '-' in a parameter name, so a negative
                             // number is spelled with "Minus".
                             auto number = [](int32_t n)
                             { return (n < 0 ? "Minus" : "") + std::to_string(n < 0 ? -n : n); };
                             const PriorityCase& c = info.param;
                             // The four numbers together keep the names distinct, which gtest
                             // requires. The case {1, 99, -1000, 1} becomes
                             // Range1To99AsksMinus1000Gets1.
                             return "Range" + number(c.min) + "To" + number(c.max) + "Asks" +
                                    number(c.requested) + "Gets" + number(c.applied);
                         });

// Without forced bounds the range is that of SCHED_OTHER. The middle of it lies inside whatever
// the range is, so it must be kept unchanged; on Linux both ends are 0 and so is the middle. The
// thread is destructed without having been started.
TEST_F(Thread, OsBoundsOfTheDefaultPolicy)
{
    EXPECT_EQ(sched_get_priority_min(SCHED_OTHER), QelThreadGetPriorityMin());
    EXPECT_EQ(sched_get_priority_max(SCHED_OTHER), QelThreadGetPriorityMax());
    QelThread thread;
    const int32_t middle = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    ASSERT_NE(nullptr, QelThreadConstruct(&thread, "middle", middle, 0, ReturnData, nullptr));
    EXPECT_EQ(middle, thread.priority);
    QelThreadDestruct(&thread);
}

// ---------------------------------------------------------------- exit callbacks

struct ExitLog
{
    // Guards events, which the entry function and the callbacks append to on the worker. The test
    // reads events without it, but only after the worker has been joined.
    QelMutex mutex;
    std::vector<std::string> events;
    void Add(const std::string& event)
    {
        QelMutexLocker lock(&mutex);
        events.push_back(event);
    }
};
// The callbacks get their label through the data pointer, so they reach the log through this
// global. It has to be set before a thread that runs them is started, and cleared only after they
// have been removed.
ExitLog* g_exitLog = nullptr;

// Expects the entry function's return value to be stored in the thread already, which works
// because LogEntry returns a non-null pointer.
void ExitA(QelThread* thread, void* data)
{
    // Runs on the ending thread, after its entry function returned.
    bool onThread = QelThreadSelf() == thread && thread->result != nullptr;
    // A failed check is written into the event text, so it appears as a mismatch such as
    // "A:1:wrong" when the test compares the whole list.
    g_exitLog->Add(std::string("A:") + static_cast<const char*>(data) + (onThread ? "" : ":wrong"));
}

void ExitB(QelThread* thread, void* data)
{
    bool onThread = QelThreadSelf() == thread;
    g_exitLog->Add(std::string("B:") + static_cast<const char*>(data) + (onThread ? "" : ":wrong"));
}

// The non-null return value matters: ExitA takes a null result for a sign that it ran too early.
void* LogEntry(QelThread* thread, void*)
{
    g_exitLog->Add(std::string("entry:") + QelThreadGetName(thread));
    return thread;
}

// An entry in the callback list is the pair of function and data. Adding a present pair succeeds
// without a second entry, the same function with other data is an entry of its own, and callbacks
// run in the order in which they were added.
TEST_F(Thread, ExitCallbacksRunOnceInOrderOnTheEndingThread)
{
    ExitLog log;
    QelMutexConstruct(&log.mutex);
    g_exitLog = &log;
    // Two separate arrays give two different data pointers, and their text serves as the label in
    // the log.
    static const char one[] = "1";
    static const char two[] = "2";
    ASSERT_TRUE(QelThreadAddGlobalExitCallback(ExitB, const_cast<char*>(one)));
    ASSERT_TRUE(QelThreadAddGlobalExitCallback(ExitA, const_cast<char*>(one)));
    ASSERT_TRUE(QelThreadAddGlobalExitCallback(ExitB, const_cast<char*>(one))); // present: no copy
    ASSERT_TRUE(QelThreadAddGlobalExitCallback(ExitA, const_cast<char*>(two))); // other data

    QelThread thread;
    ASSERT_NE(nullptr, QelThreadConstruct(&thread, "ender", 0, 0, LogEntry, nullptr));
    ASSERT_TRUE(QelThreadStart(&thread));
    QelThreadJoin(&thread);
    QelThreadDestruct(&thread);
    // Four adds leave three entries: the second ExitB with "1" neither ran twice nor moved the
    // first one from its place.
    EXPECT_EQ((std::vector<std::string>{"entry:ender", "B:1", "A:1", "A:2"}), log.events);

    EXPECT_TRUE(QelThreadRemoveGlobalExitCallback(ExitA, const_cast<char*>(one)));
    EXPECT_FALSE(QelThreadRemoveGlobalExitCallback(ExitA, const_cast<char*>(one)));
    // ExitB was added with "1" only, so removing it with "2" finds nothing, although the function
    // itself is in the list.
    EXPECT_FALSE(QelThreadRemoveGlobalExitCallback(ExitB, const_cast<char*>(two)));

    log.events.clear();
    ASSERT_NE(nullptr, QelThreadConstruct(&thread, "second", 0, 0, LogEntry, nullptr));
    ASSERT_TRUE(QelThreadStart(&thread));
    // No separate join is needed: the destruct waits for the thread, and with it for the exit
    // callbacks that write to the log.
    QelThreadDestruct(&thread);
    EXPECT_EQ((std::vector<std::string>{"entry:second", "B:1", "A:2"}), log.events);

    // The remaining callbacks must go before g_exitLog is cleared and the log leaves scope, or the
    // next thread to end would use a dead log.
    EXPECT_TRUE(QelThreadRemoveGlobalExitCallback(ExitB, const_cast<char*>(one)));
    EXPECT_TRUE(QelThreadRemoveGlobalExitCallback(ExitA, const_cast<char*>(two)));
    g_exitLog = nullptr;
    QelMutexDestruct(&log.mutex);
}

void SelfRemovingExit(QelThread*, void* data)
{
    // A callback may change the list: only later threads see the change.
    QelThreadRemoveGlobalExitCallback(SelfRemovingExit, data);
    // A plain increment is enough, as the test destructs one thread before it starts the next.
    ++*static_cast<int*>(data);
}

// The first thread runs the callback, which takes itself off the list while the list is being run;
// the second thread finds it gone. The count therefore stays at 1 over two threads.
TEST_F(Thread, ExitCallbackMayRemoveItself)
{
    int calls = 0;
    ASSERT_TRUE(QelThreadAddGlobalExitCallback(SelfRemovingExit, &calls));
    for (int i = 0; i < 2; ++i)
    {
        QelThread thread;
        ASSERT_NE(nullptr, QelThreadConstruct(&thread, "t", 0, 0, ReturnData, nullptr));
        ASSERT_TRUE(QelThreadStart(&thread));
        QelThreadDestruct(&thread);
    }
    EXPECT_EQ(1, calls);
}

// ---------------------------------------------------------------- thread ids

TEST_F(Thread, Ids)
{
    QelThreadId self = QelThreadIdGetCurrent();
    QelThreadId copy;
    QelThreadIdConstructCopy(&copy, &self);
    EXPECT_TRUE(QelThreadIdEqual(&self, &copy));
    EXPECT_FALSE(QelThreadIdLess(&self, &copy));
    // The hash is the id itself, converted to size_t.
    EXPECT_EQ(static_cast<size_t>(self), QelThreadIdHash(&self));

    QelThreadId other;
    QelThread thread;
    ASSERT_NE(nullptr, QelThreadConstruct(
                           &thread, "id", 0, 0,
                           [](QelThread*, void* data) -> void*
                           {
                               *static_cast<QelThreadId*>(data) = QelThreadIdGetCurrent();
                               return nullptr;
                           },
                           &other));
    ASSERT_TRUE(QelThreadStart(&thread));
    // Waits for the thread, which makes the write to other complete before the comparisons below.
    QelThreadDestruct(&thread);
    EXPECT_FALSE(QelThreadIdEqual(&self, &other));
    // The id field keeps its value after the destruct, so it can still be compared here.
    EXPECT_TRUE(QelThreadIdEqual(&other, &thread.id));
    // The two ids differ, yet neither is less than the other: QelThreadIdLess gives them no order.
    // A sorted container that used it as its comparison would take both for the same key.
    EXPECT_FALSE(QelThreadIdLess(&self, &other));
    EXPECT_FALSE(QelThreadIdLess(&other, &self));
    QelThreadIdAssign(&copy, &other);
    EXPECT_TRUE(QelThreadIdEqual(&copy, &other));
    QelThreadIdDestruct(&copy);
}

// Runs without the fixture, as the calling thread itself sleeps. The lower bounds are exact, since
// a sleep may not end early; the upper bound of 500 ms is loose enough for a busy machine but far
// below the 10 s distance of the past deadline.
TEST(ThreadSleep, SleepsAndPastDeadlinesReturnAtOnce)
{
    QelTime start = OsMonotonicNow();
    QelThreadSleep(QelTimeMsecs(15));
    EXPECT_GE(OsMonotonicNow() - start, QelTimeMsecs(15));

    start = OsMonotonicNow();
    QelThreadSleepUntil(QelTimeGetCurrentMonotonicTime() - QelTimeSecs(10));
    QelThreadSleep(0);
    EXPECT_LT(OsMonotonicNow() - start, QelTimeMsecs(500));

    start = OsMonotonicNow();
    QelThreadSleepUntil(QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(15));
    EXPECT_GE(OsMonotonicNow() - start, QelTimeMsecs(15));
}

// ---------------------------------------------------------------- mutex and condition

TEST(Mutex, IsRecursiveAndExcludesOtherThreads)
{
    // The mutex is locked twice by one thread, once through each form of the call, and has to be
    // unlocked as many times before another thread can take it.
    QelMutex mutex;
    ASSERT_EQ(&mutex, QelMutexConstruct(&mutex));
    EXPECT_EQ(0, QelMutexLock(&mutex));
    EXPECT_EQ(0, QelMutexLock_(&mutex));
    // The attempt is made on a thread of its own, because a recursive mutex would let its owner in
    // again. It returns the trylock result: EBUSY while the mutex is held, 0 once it is free. Raw
    // pthreads are used, as the Os module is not initialized in this test.
    auto tryFromOtherThread = [&mutex]
    {
        int result = -1;
        pthread_t t;
        // pthread_create passes a single pointer, so the two are bundled. The bundle can live on
        // the stack because the lambda joins the thread before it returns.
        struct Args
        {
            QelMutex* m;
            int* r;
        } args{&mutex, &result};
        pthread_create(
            &t, nullptr,
            [](void* a) -> void*
            {
                auto* args = static_cast<Args*>(a);
                *args->r = pthread_mutex_trylock(&args->m->mutex);
                // A successful attempt has to be undone by the thread that made it; otherwise the
                // mutex would stay locked by a thread that has ended.
                if (*args->r == 0)
                {
                    pthread_mutex_unlock(&args->m->mutex);
                }
                return nullptr;
            },
            &args);
        pthread_join(t, nullptr);
        return result;
    };
    EXPECT_EQ(EBUSY, tryFromOtherThread());
    EXPECT_EQ(0, QelMutexUnlock(&mutex));
    EXPECT_EQ(EBUSY, tryFromOtherThread()); // still held once
    EXPECT_EQ(0, QelMutexUnlock_(&mutex));
    EXPECT_EQ(0, tryFromOtherThread());
    EXPECT_EQ(0, QelMutexDestruct(&mutex));
}

struct Handoff
{
    QelMutex mutex;
    QelCondition condition;
    // What the waiters wait for; read and written with the mutex held.
    bool ready = false;
    // Starts at -1, so a value of 0 or more at the end shows that a wait returned and stored its
    // result. The waiters share the field, and the last one to write it wins.
    int32_t countAfterWait = -1;
};

// Checks ready in a loop, as a wake alone does not mean that the state has changed. The wait gives
// up the mutex while it blocks and holds it again on return, so both the check and the write to
// the count are covered.
void* WaitForReady(QelThread*, void* data)
{
    auto* h = static_cast<Handoff*>(data);
    QelMutexLock(&h->mutex);
    while (!h->ready)
    {
        h->countAfterWait = QelConditionWait(&h->condition);
    }
    QelMutexUnlock(&h->mutex);
    return nullptr;
}

TEST_F(Thread, ConditionCountsWaitersAndWakesThem)
{
    Handoff h;
    ASSERT_NE(nullptr, QelMutexConstruct(&h.mutex));
    ASSERT_EQ(&h.condition, QelConditionConstruct(&h.condition, &h.mutex));
    EXPECT_EQ(&h.mutex, QelConditionGetMonitor(&h.condition));
    EXPECT_EQ(0, QelConditionGetNumWaiting(&h.condition));

    QelThread waiters[3];
    for (QelThread& w : waiters)
    {
        ASSERT_NE(nullptr, QelThreadConstruct(&w, "waiter", 0, 0, WaitForReady, &h));
        ASSERT_TRUE(QelThreadStart(&w));
    }
    // Polls until the three waiters are counted as waiting, so that the notifies below have
    // blocked threads to wake. Without this, a late waiter could find ready already set and never
    // wait at all.
    for (;;)
    {
        QelMutexLock(&h.mutex);
        int32_t waiting = QelConditionGetNumWaiting_(&h.condition);
        QelMutexUnlock(&h.mutex);
        if (waiting == 3)
        {
            break;
        }
        QelThreadSleep(QelTimeMsecs(1));
    }
    // Held across both notifies and the write to ready, so a woken waiter cannot go on until the
    // state is complete.
    QelMutexLock(&h.mutex);
    QelConditionNotify(&h.condition); // spurious for the waiter: not ready yet
    h.ready = true;
    QelConditionNotifyAll(&h.condition);
    QelMutexUnlock(&h.mutex);
    for (QelThread& w : waiters)
    {
        // Joins the waiter; one that was never woken would make the test hang here.
        QelThreadDestruct(&w);
    }
    EXPECT_EQ(0, QelConditionGetNumWaiting(&h.condition));
    EXPECT_GE(h.countAfterWait, 0);
    // The condition goes before the mutex, as it was constructed on it and refers to it.
    QelConditionDestruct(&h.condition);
    QelMutexDestruct(&h.mutex);
}

TEST_F(Thread, PlainConditionCallsWriteADebugRecordTheUnderscoreFormsDoNot)
{
    // Collects the debug messages logged under "QelMutex" from here until the reset, together with
    // the function name that precedes each one.
    auto capture = std::make_unique<qeltest::LogCapture>(
        "QelMutex", std::vector<int>{QEL_LOG_LEVEL_DEBUG}, qeltest::LogCapture::kFunctionMessage);
    QelMutex mutex;
    QelCondition condition;
    QelMutexConstruct(&mutex);
    QelConditionConstruct(&condition, &mutex);
    QelMutexLock(&mutex);
    QelConditionNotify(&condition);
    QelConditionNotifyAll(&condition);
    QelConditionNotify_(&condition);
    QelConditionNotifyAll_(&condition);
    QelMutexUnlock(&mutex);
    const std::vector<std::string> lines = capture->Messages();
    // Ends the capture once the lines have been copied out, so that the destructs at the end are
    // not part of it.
    capture.reset();

    char expected[64];
    snprintf(expected, sizeof(expected), "x=%p, waiterCount=0", static_cast<void*>(&condition));
    // Four notify calls must leave exactly two lines, in call order. The waiter count in them is 0
    // because nobody waits on this condition.
    EXPECT_EQ((std::vector<std::string>{std::string("QelConditionNotify: ") + expected,
                                        std::string("QelConditionNotifyAll: ") + expected}),
              lines);
    QelConditionDestruct(&condition);
    QelMutexDestruct(&mutex);
}

// ---------------------------------------------------------------- sleeper

class Sleeper : public ::testing::Test
{
  protected:
    // Brings up the sleeper alone. A test of this fixture that starts a QelThread has to
    // initialize the log and Os modules itself.
    void SetUp() override { ASSERT_EQ(&sleeper, QelInterruptableSleeperConstruct(&sleeper)); }
    void TearDown() override
    {
        // A test that failed half-way may have left the manual clock set.
        qeltest::ReleaseManualClock();
        QelInterruptableSleeperDestruct(&sleeper);
    }
    // Shared with the threads a test starts and destructed in TearDown, so those threads must have
    // ended when the test body returns.
    QelInterruptableSleeper sleeper;
};

// The sleeper remembers a single wake, not a count. The sleep returns true when a wake ended it:
// after two wakes the first sleep returns true at once, and the second finds nothing left, runs
// its full 30 ms and returns false.
TEST_F(Sleeper, PendingWakeEndsTheNextSleepOnly)
{
    EXPECT_TRUE(QelInterruptableSleeperWake(&sleeper));
    EXPECT_TRUE(QelInterruptableSleeperWake(&sleeper)); // wakes do not add up
    QelTime start = OsMonotonicNow();
    EXPECT_TRUE(QelInterruptableSleeperSleep(&sleeper, QelTimeSecs(10)));
    EXPECT_LT(OsMonotonicNow() - start, QelTimeSecs(1));

    start = OsMonotonicNow();
    EXPECT_FALSE(QelInterruptableSleeperSleep(&sleeper, QelTimeMsecs(30)));
    EXPECT_GE(OsMonotonicNow() - start, QelTimeMsecs(30));
}

// A time of 0 means "do not wait" in both the relative and the deadline form, but a pending wake
// is still reported and used up. The one-second limit covers the calls together, so none of them
// may block.
TEST_F(Sleeper, ZeroOnlyCollectsAPendingWake)
{
    QelTime start = OsMonotonicNow();
    EXPECT_FALSE(QelInterruptableSleeperSleep(&sleeper, 0));
    EXPECT_FALSE(QelInterruptableSleeperSleepUntil(&sleeper, 0));
    QelInterruptableSleeperWake(&sleeper);
    EXPECT_TRUE(QelInterruptableSleeperSleep(&sleeper, 0));
    EXPECT_FALSE(QelInterruptableSleeperSleep(&sleeper, 0));
    QelInterruptableSleeperWake(&sleeper);
    EXPECT_TRUE(QelInterruptableSleeperSleepUntil(&sleeper, 0));
    // A deadline in the past behaves like 0.
    EXPECT_FALSE(QelInterruptableSleeperSleepUntil(&sleeper, QelTimeGetCurrentMonotonicTime() - 1));
    EXPECT_FALSE(QelInterruptableSleeperSleep(&sleeper, -QelTimeSecs(1)));
    EXPECT_LT(OsMonotonicNow() - start, QelTimeSecs(1));
}

struct DelayedWake
{
    // Not owned; the sleeper has to outlive the thread that wakes it.
    QelInterruptableSleeper* sleeper;
    QelTime delay;
};

// Ignores its thread argument, which allows a plain pthread to call it with nullptr where no Os
// module is running.
void* WakeAfterDelay(QelThread*, void* data)
{
    auto* d = static_cast<DelayedWake*>(data);
    QelThreadSleep(d->delay);
    QelInterruptableSleeperWake(d->sleeper);
    return nullptr;
}

// Nothing but the other thread's wake can end these sleeps, so a true result after at least the
// delay shows that they really waited. Both the relative and the deadline form are tried.
TEST_F(Sleeper, WithoutDeadlineWaitsUntilWoken)
{
    // QelThreads need these modules, and the Sleeper fixture does not start them.
    ASSERT_TRUE(QelLogInitialize());
    ASSERT_TRUE(QelOsInitialize());
    for (QelTime never : {QEL_TIME_NEVER})
    {
        DelayedWake wake{&sleeper, QelTimeMsecs(50)};
        QelThread thread;
        ASSERT_NE(nullptr, QelThreadConstruct(&thread, "waker", 0, 0, WakeAfterDelay, &wake));
        // Taken before the waker starts, so its 50 ms delay lies wholly within the measured time.
        QelTime start = OsMonotonicNow();
        ASSERT_TRUE(QelThreadStart(&thread));
        EXPECT_TRUE(QelInterruptableSleeperSleep(&sleeper, never));
        EXPECT_GE(OsMonotonicNow() - start, QelTimeMsecs(50));
        // Ends the first waker before the same thread object and the same wake data are used
        // again.
        QelThreadDestruct(&thread);

        ASSERT_NE(nullptr, QelThreadConstruct(&thread, "waker", 0, 0, WakeAfterDelay, &wake));
        ASSERT_TRUE(QelThreadStart(&thread));
        EXPECT_TRUE(QelInterruptableSleeperSleepUntil(&sleeper, never));
        QelThreadDestruct(&thread);
    }
    // A long finite sleep is cut short as well.
    DelayedWake wake{&sleeper, QelTimeMsecs(10)};
    QelThread thread;
    ASSERT_NE(nullptr, QelThreadConstruct(&thread, "waker", 0, 0, WakeAfterDelay, &wake));
    QelTime start = OsMonotonicNow();
    ASSERT_TRUE(QelThreadStart(&thread));
    EXPECT_TRUE(QelInterruptableSleeperSleep(&sleeper, QelTimeSecs(60)));
    // Half of the 60 s is a generous limit: it separates being woken from running to the deadline
    // without depending on exact timing.
    EXPECT_LT(OsMonotonicNow() - start, QelTimeSecs(30));
    QelThreadDestruct(&thread);
    QelOsUninitialize();
    QelLogUninitialize();
}

// Under the manual clock a sleep lasts until the clock is advanced past its
// deadline, however long that takes in real time; a wake still ends it.
TEST_F(Sleeper, SleepsFollowTheManualClock)
{
    // Makes sleeps wait for the manual clock instead of real time. This is a switch of its own,
    // separate from setting the clock, and the last line turns it off again.
    QelTimeSetSleepsFollowManualClockForTesting(true);
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(5000));
    std::atomic<int> done{0};
    // Starts as true, so that false after the first sleep must have come from the sleeper's
    // result.
    std::atomic<bool> woken{true};
    // Each thread says when it has ended: a sleep that an advance fails to
    // end fails the test within a bound (the clock is then released so that
    // the join ends) instead of hanging it.
    std::atomic<bool> untilEnded{false}, plainEnded{false}, sleeper2Ended{false}, lastEnded{false};
    std::thread until(
        [&]
        {
            woken =
                QelInterruptableSleeperSleepUntil(&sleeper, QelTimeSecs(5000) + QelTimeMsecs(30));
            ++done;
            untilEnded = true;
        });
    std::thread plain(
        [&]
        {
            QelThreadSleep(QelTimeMsecs(60));
            ++done;
            plainEnded = true;
        });
    // Gives both threads real time to go to sleep while the clock still reads 5000 s. A relative
    // sleep that began only after an advance would count its 60 ms from the later time and miss
    // the steps below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, done.load()); // real time passed, the manual clock did not
    // One millisecond short of the first deadline at 5000 s + 30 ms, so neither sleep may end.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(29));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0, done.load());
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(1)); // the first deadline
    EXPECT_TRUE(qeltest::WaitEndedOrReleaseClock(untilEnded));
    until.join();
    EXPECT_FALSE(woken.load());
    EXPECT_EQ(1, done.load());
    // Brings the clock to 5000 s + 60 ms, where the relative sleep of 60 ms ends.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(30)); // the second
    EXPECT_TRUE(qeltest::WaitEndedOrReleaseClock(plainEnded));
    plain.join();
    EXPECT_EQ(2, done.load());

    // A deadline already passed returns at once; a wake ends a manual sleep.
    EXPECT_FALSE(QelInterruptableSleeperSleepUntil(&sleeper, QelTimeSecs(4999)));
    std::thread sleeper2(
        [&]
        {
            woken = QelInterruptableSleeperSleep(&sleeper, QelTimeSecs(60));
            sleeper2Ended = true;
        });
    // Lets the sleep begin first. Should the thread be late, the wake stays pending and ends the
    // sleep all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QelInterruptableSleeperWake(&sleeper);
    EXPECT_TRUE(qeltest::WaitEndedOrReleaseClock(sleeper2Ended));
    sleeper2.join();
    EXPECT_TRUE(woken.load());

    // Clearing the clock releases manual sleepers (looked at only while the
    // clock is still set: a failure above released it, and the sleep would
    // then last its 90 s in real time).
    if (QelTimeIsManualMonotonicTimeForTesting())
    {
        std::thread last(
            [&]
            {
                QelThreadSleep(QelTimeSecs(90));
                lastEnded = true;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QelTimeClearManualMonotonicTimeForTesting();
        EXPECT_TRUE(qeltest::WaitEndedOrReleaseClock(lastEnded));
        last.join();
    }
    QelTimeSetSleepsFollowManualClockForTesting(false);
}

// By default a test's manual clock leaves sleeps on real time (the threads
// of the modules it runs keep going); only the distance to a deadline is
// measured on the manual clock.
TEST_F(Sleeper, SleepUntilMeasuresTheDistanceOnTheManualClock)
{
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(5000));
    QelTime start = OsMonotonicNow();
    // The deadline is 30 ms ahead of the manual clock, which does not move, yet the sleep ends
    // after about 30 ms of real time. It returns false because no wake came.
    EXPECT_FALSE(QelInterruptableSleeperSleepUntil(&sleeper, QelTimeSecs(5000) + QelTimeMsecs(30)));
    QelTime slept = OsMonotonicNow() - start;
    EXPECT_GE(slept, QelTimeMsecs(30));
    EXPECT_LT(slept, QelTimeSecs(5));
    start = OsMonotonicNow();
    EXPECT_FALSE(QelInterruptableSleeperSleepUntil(&sleeper, QelTimeSecs(4999)));
    EXPECT_LT(OsMonotonicNow() - start, QelTimeSecs(1));
    QelTimeClearManualMonotonicTimeForTesting();
}

// The wake after 20 ms is the only thing that may end this sleep. If the sum wrapped to a negative
// deadline, the sleep would return false at once and the expectation would fail.
TEST_F(Sleeper, HugeRelativeTimeDoesNotOverflowIntoThePast)
{
    DelayedWake wake{&sleeper, QelTimeMsecs(20)};
    pthread_t t;
    pthread_create(
        &t, nullptr, [](void* d) -> void* { return WakeAfterDelay(nullptr, d); }, &wake);
    // now + (INT64_MAX - 1) overflows: it must mean "no deadline", not "passed".
    EXPECT_TRUE(QelInterruptableSleeperSleep(&sleeper, QEL_TIME_NEVER - 1));
    // The waker uses both wake and the sleeper, so it must end before the test returns.
    pthread_join(t, nullptr);
}

// ---------------------------------------------------------------- reference counts

struct Counted
{
    // Must stay the first member: DestroyCounted turns a pointer to it back into a pointer to the
    // whole object.
    QelReferenceCountedObject base;
    std::atomic<int> destroyed{0};
};

// Only counts the call and frees nothing, as the objects live on the tests' stacks. The cast
// relies on base being at the start of Counted.
int32_t DestroyCounted(QelReferenceCountedObject* object)
{
    auto* counted = reinterpret_cast<Counted*>(object);
    counted->destroyed.fetch_add(1);
    return -7; // passed back by the last RemoveReference
}

// The construct itself gives the first reference, so one add makes 2. The removal down to 1
// returns the new count, while the one that reaches zero calls the destroy function and returns
// its result, -7, instead of 0.
TEST(ReferenceCountedObject, CountsAndPassesTheDestroyResultBack)
{
    Counted c;
    ASSERT_EQ(&c.base, QelReferenceCountedObjectConstruct(&c.base, DestroyCounted));
    EXPECT_EQ(2, QelReferenceCountedObjectAddReference(&c.base));
    EXPECT_EQ(1, QelReferenceCountedObjectRemoveReference(&c.base));
    EXPECT_EQ(0, c.destroyed.load());
    EXPECT_EQ(-7, QelReferenceCountedObjectRemoveReference(&c.base));
    EXPECT_EQ(1, c.destroyed.load());
    QelReferenceCountedObjectDestruct(&c.base);
}

// The thread owns one reference for the whole loop, so its own add and remove pairs can never
// bring the count to zero.
void* Churn(QelThread*, void* data)
{
    auto* c = static_cast<Counted*>(data);
    for (int i = 0; i < 2000; ++i)
    {
        QelReferenceCountedObjectAddReference(&c->base);
        QelReferenceCountedObjectRemoveReference(&c->base);
    }
    // Has to be the thread's last use of the object, as any reference dropped here may be the
    // final one.
    QelReferenceCountedObjectRemoveReference(&c->base); // this thread's own reference
    return nullptr;
}

// Eight threads and the creator race to drop the last reference. The count goes from 1 to 9 before
// the threads start; the creator leaves 8, and whichever thread comes last destroys the object.
// Twenty rounds give the race several chances.
TEST_F(Thread, SharedCountDestroysExactlyOnce)
{
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round)
    {
        Counted c;
        QelReferenceCountedObjectConstruct(&c.base, DestroyCounted);
        QelThread threads[kThreads];
        for (QelThread& t : threads)
        {
            // Taken on the thread's behalf before it starts. Taken inside the thread, it could
            // come after the creator's removal had already brought the count to zero.
            QelReferenceCountedObjectAddReference(&c.base);
            ASSERT_NE(nullptr, QelThreadConstruct(&t, "churn", 0, 0, Churn, &c));
        }
        for (QelThread& t : threads)
        {
            ASSERT_TRUE(QelThreadStart(&t));
        }
        QelReferenceCountedObjectRemoveReference(&c.base); // the creator lets go at once
        for (QelThread& t : threads)
        {
            // Joins the thread, so that the counters are final when they are read below.
            QelThreadDestruct(&t);
        }
        EXPECT_EQ(1, c.destroyed.load()) << "round " << round;
        EXPECT_EQ(0, c.base.referenceCount);
    }
}

} // namespace
