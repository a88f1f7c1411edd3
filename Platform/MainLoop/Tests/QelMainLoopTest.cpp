/*
 * Checks what the main loop promises about tasks, timers, descriptors, stopping and cancelling.
 * The parameterised tests run against both back ends and pump the loop by hand with
 * QelMainLoopRunPending, so a pass happens at a chosen moment and its callbacks can be counted.
 * The remaining tests use the eventfd back end with real threads and real time, because they
 * depend on a loop that sleeps, is woken, or is busy while another thread calls it. Callbacks
 * report through their arg pointer into objects on the test's stack, so threads are joined and no
 * pass runs once those objects are gone.
 */
#include "QelMainLoop.h"
#include "QelMainLoopTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

// TearDown runs after the test body has returned and its locals are destroyed. Destruct drops
// leftover work rather than calling it, which matters because a timer may still point at those
// locals.
struct LoopFixture : ::testing::TestWithParam<const QelMainLoopOps*>
{
    QelMainLoop loop{};
    void SetUp() override { ASSERT_NE(QelMainLoopConstruct(&loop, GetParam(), nullptr), nullptr); }
    void TearDown() override { QelMainLoopDestruct(&loop); }
};

// Appends the length the vector had before the call, so three calls on an empty vector leave 0, 1,
// 2.
void Append(void* arg)
{
    static_cast<std::vector<int>*>(arg)->push_back(
        static_cast<int>(static_cast<std::vector<int>*>(arg)->size()));
}

TEST_P(LoopFixture, PostedTasksRunInOrderOnThePumpingThread)
{
    std::vector<int> seen;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(QelMainLoopPost(&loop, Append, &seen));
    EXPECT_EQ(QelMainLoopPendingCount(&loop), 3u);
    EXPECT_EQ(QelMainLoopRunPending(&loop), 3u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // Stopping is final: a later post is refused, and a later pass finds nothing to serve.
    QelMainLoopStop(&loop);
    EXPECT_FALSE(QelMainLoopPost(&loop, Append, &seen));
    EXPECT_EQ(QelMainLoopRunPending(&loop), 0u);
}

TEST_P(LoopFixture, PerformAndWaitBlocksUntilTheLoopRunsTheTask)
{
    std::atomic<bool> done{false};
    std::atomic<std::thread::id> ranOn{};
    struct Arg
    {
        std::atomic<std::thread::id>* ranOn;
    } arg{&ranOn};
    std::thread worker(
        [&]
        {
            bool ok = QelMainLoopPerformAndWait(
                &loop,
                [](void* a) { static_cast<Arg*>(a)->ranOn->store(std::this_thread::get_id()); },
                &arg);
            EXPECT_TRUE(ok);
            done = true;
        });
    // A non-zero count shows that the worker has queued its task. Pumping earlier could find an
    // empty queue, serve nothing and leave the worker waiting for good.
    while (QelMainLoopPendingCount(&loop) == 0)
        std::this_thread::yield();
    // Nobody has pumped yet, so the worker must still be inside PerformAndWait.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(QelMainLoopRunPending(&loop), 1u);
    // The worker sets done only after PerformAndWait returns, which may be later than the end of
    // the pass; the join makes the next check reliable.
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ranOn.load(), std::this_thread::get_id());
}

TEST_P(LoopFixture, StopReleasesWaitersWithoutRunningTheirTasks)
{
    std::atomic<int> calls{0};
    // Starts at -1 so that a stored false (0) can be told from a result that was never written.
    std::atomic<int> results{-1};
    std::thread worker(
        [&]
        {
            results = QelMainLoopPerformAndWait(
                &loop, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls);
        });
    while (QelMainLoopPendingCount(&loop) == 0)
        std::this_thread::yield();
    // No pass ever runs here, so the stop alone has to release the worker; without it the join
    // would hang.
    QelMainLoopStop(&loop);
    worker.join();
    EXPECT_EQ(results.load(), 0);
    EXPECT_EQ(calls.load(), 0);
    // Refused at once on a stopped loop. Had the task been accepted, this thread would wait for a
    // pass that only it could run.
    EXPECT_FALSE(QelMainLoopPerformAndWait(
        &loop, [](void*) {}, nullptr));
}

// Freezes the monotonic clock at 100 s so that due times are exact, and gives the real clock back
// on scope exit, including when an ASSERT leaves the test early.
struct ManualClock
{
    ManualClock() { QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100)); }
    ~ManualClock() { QelTimeClearManualMonotonicTimeForTesting(); }
};

// Each timer logs its tag when it fires.
struct TimerLog
{
    QelMainLoop* loop;
    std::vector<std::string> fired;
};

struct Tagged
{
    TimerLog* log;
    const char* tag;
};

void LogTag(void* arg)
{
    auto* t = static_cast<Tagged*>(arg);
    t->log->fired.push_back(t->tag);
}

// Timers on the manual clock: served by a pass at or after their time, never
// before; a periodic timer that fell behind fires once and keeps its pace from
// now; a cancelled one never fires; a callback may add and cancel timers.
TEST_P(LoopFixture, TimersFireWhenTheClockReachesThem)
{
    ManualClock clock;
    TimerLog log{&loop, {}};
    Tagged once{&log, "once"}, tick{&log, "tick"}, gone{&log, "gone"};
    ASSERT_NE(QelMainLoopAddTimer(&loop, QelTimeMsecs(30), 0, LogTag, &once), 0u);
    ASSERT_NE(QelMainLoopAddTimer(&loop, QelTimeMsecs(20), QelTimeMsecs(20), LogTag, &tick), 0u);
    // Due before the other two timers, so it determines the next due time until it is cancelled.
    uint64_t goneId = QelMainLoopAddTimer(&loop, QelTimeMsecs(10), 0, LogTag, &gone);
    EXPECT_EQ(QelMainLoopNextTimerDue(&loop), QelTimeSecs(100) + QelTimeMsecs(10));
    EXPECT_TRUE(QelMainLoopCancel(&loop, goneId));
    EXPECT_FALSE(QelMainLoopCancel(&loop, goneId));
    // Advances add up. In ms after the start, the passes come at 19, 20, 30, 40, 115, 134 and 135.
    // The tick served at 40 is next due at 60, so at 115 the ones for 60, 80 and 100 collapse into
    // one call and the next is due at 115 + 20 = 135.
    struct Step
    {
        QelTime advance;
        std::vector<std::string> fired;
    } steps[] =
        {
            {QelTimeMsecs(19), {}},       {QelTimeMsecs(1), {"tick"}},
            {QelTimeMsecs(10), {"once"}}, {QelTimeMsecs(10), {"tick"}},
            {QelTimeMsecs(75), {"tick"}}, // behind by 3 ticks: one call, next at +20
            {QelTimeMsecs(19), {}},       {QelTimeMsecs(1), {"tick"}},
        };
    for (const Step& step : steps)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(step.advance);
        log.fired.clear();
        QelMainLoopRunPending(&loop);
        EXPECT_EQ(log.fired, step.fired) << "after +" << step.advance;
    }

    // A callback that cancels itself and adds a one-shot timer at 0 delay:
    // the new one waits for the next pass.
    struct SelfCancel
    {
        QelMainLoop* loop;
        uint64_t id;
        Tagged* next;
        int calls;
    } self{&loop, 0, &once, 0};
    // The id is stored only after AddTimer returns, yet the callback can read it: nothing fires
    // until this thread pumps below.
    self.id = QelMainLoopAddTimer(
        &loop, 0, QelTimeMsecs(1),
        [](void* a)
        {
            auto* sc = static_cast<SelfCancel*>(a);
            ++sc->calls;
            EXPECT_TRUE(QelMainLoopIsLoopThread(sc->loop));
            EXPECT_TRUE(QelMainLoopCancel(sc->loop, sc->id));
            EXPECT_NE(QelMainLoopAddTimer(sc->loop, 0, 0, LogTag, sc->next), 0u);
        },
        &self);
    log.fired.clear();
    QelMainLoopRunPending(&loop);
    EXPECT_EQ(self.calls, 1);
    EXPECT_TRUE(log.fired.empty());
    // Moves to 140 ms, past the new one-shot timer but short of the periodic tick due at 155, so
    // "once" is the only tag expected.
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(5));
    QelMainLoopRunPending(&loop);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(log.fired, (std::vector<std::string>{"once"}));

    QelMainLoopStop(&loop);
    EXPECT_EQ(QelMainLoopAddTimer(&loop, 0, 0, LogTag, &once), 0u);
}

struct Pipe
{
    int fds[2] = {-1, -1};
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        for (int fd : fds)
        {
            if (fd >= 0)
                close(fd);
        }
    }
    void CloseWriter()
    {
        close(fds[1]);
        // Marks the end as closed so that the destructor does not close the same number again,
        // which by then could belong to another descriptor.
        fds[1] = -1;
    }
};

struct WatchLog
{
    std::vector<uint32_t> events;
};

void LogEvents(int, uint32_t events, void* arg)
{
    static_cast<WatchLog*>(arg)->events.push_back(events);
}

// A watched descriptor is served while it is ready, only with the readiness
// asked for (hang-up always), and no more once cancelled.
TEST_P(LoopFixture, WatchedDescriptorsAreServedWhileReady)
{
    Pipe p;
    WatchLog reads, writes;
    uint64_t readId =
        QelMainLoopWatchDescriptor(&loop, p.fds[0], QEL_MAIN_LOOP_READABLE, LogEvents, &reads);
    uint64_t writeId =
        QelMainLoopWatchDescriptor(&loop, p.fds[1], QEL_MAIN_LOOP_WRITABLE, LogEvents, &writes);
    ASSERT_NE(readId, 0u);
    ASSERT_NE(writeId, readId);
    EXPECT_EQ(QelMainLoopWatchDescriptor(&loop, -1, QEL_MAIN_LOOP_READABLE, LogEvents, &reads), 0u);

    // An empty pipe has nothing to read but has room to write, so only the write watch fires. It
    // would fire on every pass, hence the cancel.
    QelMainLoopRunPending(&loop);
    EXPECT_TRUE(reads.events.empty());
    EXPECT_EQ(writes.events, (std::vector<uint32_t>{QEL_MAIN_LOOP_WRITABLE}));
    EXPECT_TRUE(QelMainLoopCancel(&loop, writeId));

    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    QelMainLoopRunPending(&loop);
    QelMainLoopRunPending(&loop); // not read yet: still ready
    EXPECT_EQ(reads.events,
              (std::vector<uint32_t>{QEL_MAIN_LOOP_READABLE, QEL_MAIN_LOOP_READABLE}));
    EXPECT_EQ(writes.events.size(), 1u);

    char c;
    ASSERT_EQ(read(p.fds[0], &c, 1), 1);
    reads.events.clear();
    QelMainLoopRunPending(&loop);
    EXPECT_TRUE(reads.events.empty());
    // With the pipe drained and no writer left, poll reports a hang-up, which reaches the watch
    // although it asked only for readable. The mask test allows other bits beside it.
    p.CloseWriter();
    QelMainLoopRunPending(&loop);
    ASSERT_EQ(reads.events.size(), 1u);
    EXPECT_TRUE(reads.events[0] & QEL_MAIN_LOOP_HANG_UP);
    // A hang-up does not remove the watch: it is still there to cancel, and without the cancel the
    // next pass would report again.
    EXPECT_TRUE(QelMainLoopCancel(&loop, readId));
    QelMainLoopRunPending(&loop);
    EXPECT_EQ(reads.events.size(), 1u);
}

// Runs each TEST_P once per back end and uses the table's name as the suffix, so those names have
// to be distinct and valid in a gtest test name.
INSTANTIATE_TEST_SUITE_P(BackEnds, LoopFixture,
                         ::testing::Values(&kQelMainLoopLinuxOps, &kQelMainLoopVirtualOps),
                         [](const ::testing::TestParamInfo<const QelMainLoopOps*>& info)
                         { return std::string(info.param->name); });

TEST(QelMainLoopEventFd, RunServesOtherThreadsUntilStoppedFromATask)
{
    QelMainLoop loop{};
    ASSERT_NE(QelMainLoopConstruct(&loop, &kQelMainLoopLinuxOps, nullptr), nullptr);
    QelMainLoopSetMain(&loop);
    EXPECT_EQ(QelMainLoopGetMain(), &loop);
    std::atomic<int> served{0};
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kEach; ++i)
                {
                    EXPECT_TRUE(QelMainLoopPerformAndWait(
                        QelMainLoopGetMain(), [](void* c) { ++*static_cast<std::atomic<int>*>(c); },
                        &served));
                }
            });
    }
    // Joins the workers before posting the stop, since a perform still queued at the stop would
    // return false. It needs its own thread because the main one is busy in Run.
    std::thread stopper(
        [&]
        {
            for (auto& t : threads)
                t.join();
            // A task may stop the loop it runs on; a nested perform runs inline.
            QelMainLoopPost(
                &loop,
                [](void* l)
                {
                    auto* ml = static_cast<QelMainLoop*>(l);
                    EXPECT_TRUE(QelMainLoopIsLoopThread(ml));
                    EXPECT_TRUE(QelMainLoopPerformAndWait(
                        ml, [](void*) {}, nullptr));
                    QelMainLoopStop(ml);
                },
                &loop);
        });
    QelMainLoopRun(&loop); // returns only after the stop
    stopper.join();
    EXPECT_EQ(served.load(), kThreads * kEach);
    EXPECT_TRUE(QelMainLoopIsStopped(&loop));
    QelMainLoopRun(&loop); // stopped before: returns at once
    QelMainLoopDestruct(&loop);
    // Destructing the registered loop also clears the registration, so GetMain does not return a
    // dead loop.
    EXPECT_EQ(QelMainLoopGetMain(), nullptr);
}

// The Linux loop sleeps until a timer is due or a watched descriptor is
// ready: a descriptor written from another thread is served, then a timer
// added by its callback ends the run.
TEST(QelMainLoopEventFd, RunSleepsUntilADescriptorOrATimer)
{
    QelMainLoop loop{};
    ASSERT_NE(QelMainLoopConstruct(&loop, &kQelMainLoopLinuxOps, nullptr), nullptr);
    Pipe p;
    struct State
    {
        QelMainLoop* loop;
        int readFd;
        QelTime readAt = 0;
        QelTime stopAt = 0;
    } state{&loop, p.fds[0]};
    ASSERT_NE(QelMainLoopWatchDescriptor(
                  &loop, p.fds[0], QEL_MAIN_LOOP_READABLE,
                  [](int fd, uint32_t, void* a)
                  {
                      auto* st = static_cast<State*>(a);
                      char c;
                      // The byte has to be consumed: a pipe left readable would call this again
                      // and add another timer each time.
                      EXPECT_EQ(read(fd, &c, 1), 1);
                      // Taken before the timer is added, so the 30 ms delay cannot start earlier
                      // than readAt.
                      st->readAt = QelTimeGetCurrentMonotonicTime();
                      QelMainLoopAddTimer(
                          st->loop, QelTimeMsecs(30), 0,
                          [](void* b)
                          {
                              auto* s2 = static_cast<State*>(b);
                              s2->stopAt = QelTimeGetCurrentMonotonicTime();
                              QelMainLoopStop(s2->loop);
                          },
                          st);
                  },
                  &state),
              0u);
    std::thread writer(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(write(p.fds[1], "x", 1), 1);
        });
    QelTime start = QelTimeGetCurrentMonotonicTime();
    QelMainLoopRun(&loop);
    writer.join();
    EXPECT_GE(state.readAt - start, QelTimeMsecs(20));
    EXPECT_GE(state.stopAt - state.readAt, QelTimeMsecs(30));
    EXPECT_LT(state.stopAt - start, QelTimeMsecs(1000));
    QelMainLoopDestruct(&loop);
}

// Cancelling from another thread waits for the callback that runs now, so
// the canceller may free what the callback uses.
TEST(QelMainLoopEventFd, CancelWaitsForARunningCallback)
{
    QelMainLoop loop{};
    ASSERT_NE(QelMainLoopConstruct(&loop, &kQelMainLoopLinuxOps, nullptr), nullptr);
    struct State
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> finished{false};
    } state;
    uint64_t id = QelMainLoopAddTimer(
        &loop, 0, 0,
        [](void* a)
        {
            auto* st = static_cast<State*>(a);
            st->entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            st->finished = true;
        },
        &state);
    std::thread pump([&] { QelMainLoopRunPending(&loop); });
    // Waits until the callback has been entered, so that the cancel below lands during its 50 ms
    // sleep.
    if (!qeltest::WaitUntil([&] { return state.entered.load(); }))
    {
        // FAIL returns from the test, and destroying a thread that was not joined would terminate
        // the process.
        pump.join();
        QelMainLoopDestruct(&loop);
        FAIL() << "the pump never ran the timer";
    }
    // False only says there was nothing left to cancel; the call still blocks until the callback
    // ends, which the next check relies on.
    EXPECT_FALSE(QelMainLoopCancel(&loop, id)); // one-shot: already taken off the list
    EXPECT_TRUE(state.finished.load());
    pump.join();
    QelMainLoopDestruct(&loop);
}

} // namespace
