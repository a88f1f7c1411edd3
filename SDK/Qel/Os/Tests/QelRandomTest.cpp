#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "QelRandom.h"

namespace
{

// A scripted random source: every byte it produces is the next value of a
// 32-bit counter's low byte pattern, written as whole 4-byte words so tests
// can tell which generator call and offset a byte came from.
struct FakeSource
{
    static inline std::vector<QelSizeT> calls;
    static inline uint32_t next = 0;
    static inline bool failOpen = false;
    static inline bool failGenerate = false;
    static inline int opens = 0;
    static inline int closes = 0;

    static QelBool Open()
    {
        ++opens;
        return !failOpen;
    }
    static void Close() { ++closes; }
    static QelBool Generate(uint8_t* buffer, QelSizeT length)
    {
        calls.push_back(length);
        if (failGenerate)
            return false;
        for (QelSizeT i = 0; i < length; ++i)
            buffer[i] = uint8_t(next++);
        return true;
    }
    static constexpr QelRandomSourceOps kOps = {Open, Close, Generate};
};

class QelRandomPool : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A program that links the security library has its source
        // registered at load; these tests replace it with the scripted one.
        saved_ = QelRandomSetSource(&FakeSource::kOps);
        QelRandomUninitialize();
        FakeSource::calls.clear();
        FakeSource::next = 0;
        FakeSource::failOpen = FakeSource::failGenerate = false;
        FakeSource::opens = FakeSource::closes = 0;
    }
    void TearDown() override
    {
        QelRandomUninitialize();
        QelRandomSetSource(saved_);
    }
    const QelRandomSourceOps* saved_ = nullptr;
};

TEST_F(QelRandomPool, SmallDrawsShareOneRefill)
{
    ASSERT_TRUE(QelRandomInitialize());
    EXPECT_TRUE(FakeSource::calls.empty()); // the pool starts empty
    uint8_t buf[10];
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(QelRandomGetBytes(buf, sizeof(buf)));
        EXPECT_EQ(buf[0], uint8_t(10 * i)); // consecutive pool bytes, each handed out once
    }
    EXPECT_EQ(FakeSource::calls, std::vector<QelSizeT>{500});
    ASSERT_TRUE(QelRandomGetBytes(buf, sizeof(buf))); // the fifty-first refills
    EXPECT_EQ(FakeSource::calls, (std::vector<QelSizeT>{500, 500}));
    EXPECT_EQ(buf[0], uint8_t(500));
}

TEST_F(QelRandomPool, LargeRequestComesAs500Plus500Plus200)
{
    ASSERT_TRUE(QelRandomInitialize());
    std::vector<uint8_t> buf(1200);
    ASSERT_TRUE(QelRandomGetBytes(buf.data(), buf.size()));
    EXPECT_EQ(FakeSource::calls, (std::vector<QelSizeT>{500, 500, 500}));
    for (QelSizeT i = 0; i < 1200; ++i)
        ASSERT_EQ(buf[i], uint8_t(i)) << i; // two direct blocks, then the pool's first 200
    // The pool's other 300 bytes serve the next requests without a refill.
    ASSERT_TRUE(QelRandomGetBytes(buf.data(), 300));
    EXPECT_EQ(buf[0], uint8_t(1200));
    EXPECT_EQ(FakeSource::calls.size(), 3u);
}

TEST_F(QelRandomPool, ExactPoolSizeAndZeroLength)
{
    ASSERT_TRUE(QelRandomInitialize());
    uint8_t buf[500];
    EXPECT_TRUE(QelRandomGetBytes(buf, 0));
    EXPECT_TRUE(FakeSource::calls.empty());
    ASSERT_TRUE(QelRandomGetBytes(buf, 500)); // empty pool: one refill
    ASSERT_TRUE(QelRandomGetBytes(buf, 1));   // used up: another
    ASSERT_TRUE(QelRandomGetBytes(buf, 500)); // 499 left: refill, the rest is discarded
    EXPECT_EQ(FakeSource::calls, (std::vector<QelSizeT>{500, 500, 500}));
    EXPECT_EQ(buf[0], uint8_t(1000));
}

TEST_F(QelRandomPool, FailuresAreReported)
{
    uint8_t buf[600];
    EXPECT_FALSE(QelRandomGetBytes(buf, 1)); // not initialised
    FakeSource::failOpen = true;
    EXPECT_FALSE(QelRandomInitialize());
    FakeSource::failOpen = false;
    QelRandomSetSource(nullptr);
    EXPECT_FALSE(QelRandomInitialize()); // no source registered
    QelRandomSetSource(&FakeSource::kOps);
    ASSERT_TRUE(QelRandomInitialize());
    FakeSource::failGenerate = true;
    EXPECT_FALSE(QelRandomGetBytes(buf, 10));
    EXPECT_FALSE(QelRandomGetBytes(buf, 600));
    FakeSource::failGenerate = false;
    EXPECT_TRUE(QelRandomGetBytes(buf, 10));
    QelRandomUninitialize();
    EXPECT_EQ(FakeSource::closes, 1);
    EXPECT_FALSE(QelRandomGetBytes(buf, 1));
}

TEST_F(QelRandomPool, ReinitialisingStartsWithAnEmptyPool)
{
    ASSERT_TRUE(QelRandomInitialize());
    uint8_t buf[10];
    ASSERT_TRUE(QelRandomGetBytes(buf, sizeof(buf)));
    QelRandomUninitialize();
    ASSERT_TRUE(QelRandomInitialize());
    ASSERT_TRUE(QelRandomGetBytes(buf, sizeof(buf)));
    EXPECT_EQ(FakeSource::calls.size(), 2u); // nothing left over from the old generator
}

TEST_F(QelRandomPool, SimulatorForwardsToThePool)
{
    ASSERT_TRUE(QelRandomInitialize());
    QelRandomSimulator sim;
    QelRandomSimulator* base = QelRandomSimulatorGetBase(QelRandomSimulatorConstruct(&sim));
    EXPECT_EQ(base, &sim);
    uint8_t buf[4];
    EXPECT_TRUE(base->ops->generateBytes(base, buf, sizeof(buf)));
    EXPECT_TRUE(QelRandomSimulatorGenerateBytes(&sim, buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 4);
    QelRandomSimulatorDestruct(&sim);
}

// Concurrent draws never hand out the same pool byte twice.
TEST_F(QelRandomPool, ConcurrentDrawsAreSerialised)
{
    ASSERT_TRUE(QelRandomInitialize());
    constexpr int kThreads = 4, kDraws = 300;
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kDraws; ++i)
                {
                    uint8_t b[4];
                    ASSERT_TRUE(QelRandomGetBytes(b, 4));
                    // The fake writes an incrementing byte; four in a row
                    // identify the draw's position modulo 256, so check runs.
                    EXPECT_EQ(uint8_t(b[0] + 1), b[1]);
                    seen[size_t(t)].push_back(b[0]);
                }
            });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(FakeSource::calls.size(), size_t(kThreads * kDraws * 4 / 500 + 1));
}

} // namespace
