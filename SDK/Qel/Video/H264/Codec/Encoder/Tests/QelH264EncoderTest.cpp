// The encoder object's completion protocol: every dispatch returns only
// after each thread's worker has finished, over many rounds, on the pool and
// on the caller's thread; and the codec version getter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "QelH264EncRate.h"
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

// An encoder of the parameter's thread count with its completion
// protocol, on a pool when it has more than one thread.
class QelH264EncoderSync : public ::testing::TestWithParam<uint32_t>
{
  protected:
    void SetUp() override
    {
        enc->numThreads = GetParam();
        for (uint32_t t = 0; t < enc->numThreads; t++)
        {
            enc->threadData[t].encoder = enc.get();
            enc->threadData[t].index = t;
        }
        ASSERT_TRUE(QelH264EncoderSyncConstruct_(enc.get()));
        constructed_ = true;
        QelMallocAllocatorConstruct(&allocator_);
        if (enc->numThreads > 1)
            enc->threadPool = QelThreadPoolConstruct(&pool_, "Codec thread", 0, 0, enc->numThreads,
                                                     256, &allocator_);
    }
    void TearDown() override
    {
        if (enc->threadPool)
            QelThreadPoolDestruct(enc->threadPool);
        if (constructed_)
            QelH264EncoderSyncDestruct_(enc.get());
    }

    std::unique_ptr<QelH264Encoder> enc = std::make_unique<QelH264Encoder>();

  private:
    bool constructed_ = false;
    QelThreadPool pool_;
    QelAllocator allocator_;
};

TEST_P(QelH264EncoderSync, DispatchWaitsForEveryThread)
{
    for (int r = 0; r < 300; r++)
    {
        Round round;
        g_round = &round;
        QelH264EncoderDispatch_(enc.get(), Worker);
        ASSERT_EQ(enc->numThreads, round.finished.load()) << "round " << r;
        ASSERT_EQ(enc->numThreads + 1, enc->doneCount);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, QelH264EncoderSync, ::testing::Values(1u, 2u, 5u, 32u));

// What a worker saw when it asked the encoder for its rates.
std::atomic<uint32_t> g_nominalSeen{0};
std::atomic<uint32_t> g_inDispatchSeen{0};

void AskingWorker(void* arg)
{
    auto* td = static_cast<QelH264EncThreadData*>(arg);
    if (QelH264EncoderInDispatch_(td->encoder))
        g_inDispatchSeen++;
    g_nominalSeen += QelH264EncoderGetNominalBitrate(td->encoder) != 0 ? 1 : 0;
    QelH264EncoderWorkerDone_(td->encoder);
}

// A slice thread delivers its packets while the encoding thread holds the
// encoder's lock and waits for it; the receiver of the packets asks the
// encoder for its rates there. The answer comes from the settings the
// encoding thread keeps still, without waiting for its lock (which used to
// hang the encoder, and with it the camera that fed it, for good). Anyone
// else still waits for the lock.
TEST_P(QelH264EncoderSync, AWorkerAsksForTheRatesWhileTheEncodingThreadHoldsTheLock)
{
    enc->cfg.width = 640;
    enc->cfg.height = 360;
    enc->fps = 30;
    enc->numSLyrs = 1;
    g_nominalSeen = 0;
    g_inDispatchSeen = 0;
    std::atomic<bool> dispatched{false};
    std::future<void> encoding = std::async(std::launch::async,
                                            [&]
                                            {
                                                QelMutexLocker lock(&enc->mutex);
                                                QelH264EncoderDispatch_(enc.get(), AskingWorker);
                                                dispatched = true;
                                            });
    if (encoding.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    {
        // The workers wait for a lock that is never given up: nothing can
        // end this program in order.
        std::fprintf(stderr, "the dispatch never returned\n");
        std::_Exit(1);
    }
    EXPECT_TRUE(dispatched);
    EXPECT_EQ(enc->numThreads, g_nominalSeen.load());
    // On the pool each worker is known as the encoder's; with one thread the
    // worker is the encoding thread itself, which holds the lock.
    EXPECT_EQ(enc->threadPool ? enc->numThreads : 0u, g_inDispatchSeen.load());
    EXPECT_FALSE(QelH264EncoderInDispatch_(enc.get()));
    EXPECT_EQ(QelGetNominalBitrate(640, 360, 30, 1), QelH264EncoderGetNominalBitrate(enc.get()));
}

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
