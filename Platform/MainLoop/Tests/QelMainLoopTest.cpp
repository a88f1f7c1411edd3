#include "QelMainLoop.h"
#include "QelMainLoopTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct LoopFixture : ::testing::TestWithParam<const QelMainLoopOps*>
{
    QelMainLoop loop{};
    void SetUp() override { ASSERT_NE(QelMainLoopConstruct(&loop, GetParam(), nullptr), nullptr); }
    void TearDown() override { QelMainLoopDestruct(&loop); }
};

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
    while (QelMainLoopPendingCount(&loop) == 0)
        std::this_thread::yield();
    EXPECT_FALSE(done.load());
    EXPECT_EQ(QelMainLoopRunPending(&loop), 1u);
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ranOn.load(), std::this_thread::get_id());
}

TEST_P(LoopFixture, StopReleasesWaitersWithoutRunningTheirTasks)
{
    std::atomic<int> calls{0};
    std::atomic<int> results{-1};
    std::thread worker(
        [&]
        {
            results = QelMainLoopPerformAndWait(
                &loop, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls);
        });
    while (QelMainLoopPendingCount(&loop) == 0)
        std::this_thread::yield();
    QelMainLoopStop(&loop);
    worker.join();
    EXPECT_EQ(results.load(), 0);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(QelMainLoopPerformAndWait(
        &loop, [](void*) {}, nullptr));
}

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
    EXPECT_EQ(QelMainLoopGetMain(), nullptr);
}

} // namespace
