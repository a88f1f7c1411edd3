// The encoder object's completion protocol: every dispatch returns only
// after each thread's worker has finished, over many rounds, on the pool and
// on the caller's thread; and the codec version getter.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "QelH264Encoder.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

struct Round
{
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> finished{0};
};
Round* g_round;

void Worker(void* arg)
{
    auto* td = static_cast<QelH264EncThreadData*>(arg);
    g_round->started++;
    // The counter lock is recursive: a worker may take it again inside.
    QelMutexLock(&td->encoder->counterMutex);
    QelMutexLock(&td->encoder->counterMutex);
    g_round->finished++;
    QelMutexUnlock(&td->encoder->counterMutex);
    QelMutexUnlock(&td->encoder->counterMutex);
    QelH264EncoderWorkerDone_(td->encoder); // the last thing it does
}

class QelH264EncoderSync : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(QelH264EncoderSync, DispatchWaitsForEveryThread)
{
    auto enc = std::make_unique<QelH264Encoder>();
    enc->numThreads = GetParam();
    for (uint32_t t = 0; t < enc->numThreads; t++)
    {
        enc->threadData[t].encoder = enc.get();
        enc->threadData[t].index = t;
    }
    ASSERT_TRUE(QelH264EncoderSyncConstruct_(enc.get()));
    QelThreadPool pool;
    QelAllocator allocator;
    QelMallocAllocatorConstruct(&allocator);
    if (enc->numThreads > 1)
        enc->threadPool =
            QelThreadPoolConstruct(&pool, "Codec thread", 0, 0, enc->numThreads, 256, &allocator);
    for (int r = 0; r < 300; r++)
    {
        Round round;
        g_round = &round;
        QelH264EncoderDispatch_(enc.get(), Worker);
        ASSERT_EQ(enc->numThreads, round.finished.load()) << "round " << r;
        ASSERT_EQ(enc->numThreads + 1, enc->doneCount);
    }
    if (enc->threadPool)
        QelThreadPoolDestruct(enc->threadPool);
    QelH264EncoderSyncDestruct_(enc.get());
}

INSTANTIATE_TEST_SUITE_P(Threads, QelH264EncoderSync, ::testing::Values(1u, 2u, 5u, 32u));

TEST(QelH264Encoder, ActiveCodecVersionComesFromTheConfiguration)
{
    auto enc = std::make_unique<QelH264Encoder>();
    QelH264EncCfgConstructDefault(&enc->cfg);
    EXPECT_EQ(2u, QelH264EncoderGetActiveCodecVersion(enc.get()));
    QelH264EncCfgSetActiveCodecVersion(&enc->cfg, 3);
    EXPECT_EQ(3u, QelH264EncoderGetActiveCodecVersion(enc.get()));
    EXPECT_DEATH(QelH264EncoderGetActiveCodecVersion(nullptr), "encoder");
}

} // namespace
