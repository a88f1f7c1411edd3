#include "QelSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

TEST(QelSemaphoreTest, InitialCountAndTryAcquire)
{
    QelSemaphore sem;
    ASSERT_NE(QelSemaphoreConstruct_(&sem, 2), nullptr);
    EXPECT_TRUE(QelSemaphoreAcquireTimed_(&sem, 0));
    QelSemaphoreAcquire_(&sem);
    EXPECT_FALSE(QelSemaphoreAcquireTimed_(&sem, 0));
    EXPECT_FALSE(QelSemaphoreAcquireTimed_(&sem, -5));
    QelSemaphoreRelease_(&sem);
    EXPECT_TRUE(QelSemaphoreAcquireTimed_(&sem, QEL_TIME_INFINITE));
    QelSemaphoreDestruct_(&sem);

    // The system's own bound on the count is refused, not wrapped.
    EXPECT_EQ(QelSemaphoreConstruct_(&sem, 0xFFFFFFFFu), nullptr);
}

// The timed wait runs on the real monotonic clock: it gives up after the
// timeout, not long after, and a release from another thread ends it early.
TEST(QelSemaphoreTest, TimedAcquireOnTheRealClock)
{
    QelSemaphore sem;
    ASSERT_NE(QelSemaphoreConstruct_(&sem, 0), nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(QelSemaphoreAcquireTimed_(&sem, QelTimeMsecs(50)));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));

    std::thread releaser(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QelSemaphoreRelease_(&sem);
        });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(QelSemaphoreAcquireTimed_(&sem, QelTimeSecs(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    releaser.join();
    QelSemaphoreDestruct_(&sem);
}

// Producers release one per item, consumers take one per item: every item
// is taken exactly once and nobody is left waiting.
TEST(QelSemaphoreTest, ProducersAndConsumersBalance)
{
    constexpr int kProducers = 4, kConsumers = 4, kItems = 5000;
    QelSemaphore sem;
    ASSERT_NE(QelSemaphoreConstruct_(&sem, 0), nullptr);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConsumers; ++i)
        threads.emplace_back(
            [&]
            {
                for (int n = 0; n < kProducers * kItems / kConsumers; ++n)
                {
                    if (n % 2)
                        QelSemaphoreAcquire_(&sem);
                    else
                        while (!QelSemaphoreAcquireTimed_(&sem, QelTimeMsecs(1)))
                        {
                        }
                    taken.fetch_add(1, std::memory_order_relaxed);
                }
            });
    for (int i = 0; i < kProducers; ++i)
        threads.emplace_back(
            [&]
            {
                for (int n = 0; n < kItems; ++n)
                    QelSemaphoreRelease_(&sem);
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), kProducers * kItems);
    EXPECT_FALSE(QelSemaphoreAcquireTimed_(&sem, 0));
    QelSemaphoreDestruct_(&sem);
}

} // namespace
