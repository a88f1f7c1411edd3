// Peer input that used to stop the process: packets that move the cache on
// while a decode runs unlocked, a backward timestamp reset during the decode
// of an older frame, and an FU-A start fragment inside a run of fragments.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "SvcDecoderTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"

using namespace svcdectest;

namespace
{
class Fault : public DecoderFixture
{
  protected:
    void SetUp() override
    {
        DecoderFixture::SetUp();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
        UseCodecPool(2);
    }
    void TearDown() override
    {
        DecoderFixture::TearDown();
        QelTimeClearManualMonotonicTimeForTesting();
    }
    // Runs `inject` inside the decode of the first NAL unit with timestamp ts,
    // then lets the decode finish once `done` holds (under the state lock).
    void DuringDecodeOf(uint32_t ts, std::function<void()> inject,
                        std::function<bool(QelSvcDecoder*)> done)
    {
        auto fired = std::make_shared<std::atomic<bool>>(false);
        QelSvcDecoder* d = Svc();
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        TheScript().duringDecode = [=](const Bytes&, uint32_t t)
        {
            if (t != ts || fired->exchange(true))
                return;
            inject();
            for (;;)
            {
                {
                    QelMutexLocker state(&d->stateMutex);
                    if (done(d))
                        return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
    }
    int Firs()
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        return TheHost().firs;
    }
};
} // namespace

TEST_F(Fault, CacheMovedOnDuringDecodeLeavesTheNewerPacketAlone)
{
    Create("H264-SVC");
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        FillSsei(&TheScript().ssei, 1, 1);
        TheScript().haveSsei = true;
    }
    PacsiFields f;
    f.idr = f.s = f.e = true;
    const Bytes idr = StapA({PacsiNal(f), SseiNal(1, 1), SvcSlice(f, 0, 1)});
    f.idr = f.s = false;
    f.tl0 = 2; // two base frames ahead: it waits in the cache
    const Bytes later = StapA({PacsiNal(f), SvcSlice(f, 0, 1)});
    // Packet 1024 sequence numbers on takes the IDR start's slot while the
    // IDR start is being decoded.
    DuringDecodeOf(
        0, [&] { Send(1 + 1024, 0, later, false); },
        [](QelSvcDecoder* d) { return d->latestReceivedSeq == 1 + 1024; });
    Send(1, 0, idr);
    QelSvcDecoderWaitIdleForTesting(Svc());
    const QelSvcDecoderCacheEntry& slot = Svc()->receiveCache[1];
    EXPECT_EQ(slot.rtpSeq, 1 + 1024);
    EXPECT_TRUE(slot.isValid);
    EXPECT_GT(QelDataBufferGetLength(&slot.payload), 0u);
}

TEST_F(Fault, BackwardResetDuringDecodeMakesTheImageStale)
{
    Create("H264");
    Send(1, 90000, Nal(0x67, 0, 0));
    Send(2, 90000, Nal(0x68, 0, 0));
    Send(3, 90000, Nal(0x65, 0, 1));
    ASSERT_EQ(TheHost().frames.size(), 1u);
    QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33));
    DuringDecodeOf(
        93000, [&] { Send(5, 93000u - 5400001u, Nal(0x67, 0, 0), false); },
        [](QelSvcDecoder* d) { return d->latestReceivedTimestamp == 93000u - 5400001u; });
    // An intra picture completes at once and is output.
    Send(4, 93000, Nal(0x65, 0, 1));
    QelSvcDecoderWaitIdleForTesting(Svc());
    EXPECT_EQ(TheHost().frames.size(), 1u);
    EXPECT_EQ(Svc()->staleImages, 1u);
}

TEST_F(Fault, StartFragmentInsideARunIsAMismatch)
{
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        TheHost().pool = nullptr;
    }
    Create("H264");
    Send(1, 0, Nal(0x67, 0, 0));
    Send(2, 0, Nal(0x68, 0, 0));
    Send(3, 0, Nal(0x65, 0, 1));
    const std::vector<Bytes> first = FuA(Nal(0x41, 0, 0, 30), 3);
    const Bytes secondNal = Nal(0x41, 0, 1, 20);
    const std::vector<Bytes> second = FuA(secondNal, 2);
    // The first unit lost its end: its middle fragment runs into the second
    // unit's start fragment.
    Send(4, 3000, first[0]);
    Send(5, 3000, first[1]);
    Send(6, 3000, second[0]);
    Send(7, 3000, second[1]);
    EXPECT_GE(Firs(), 1);
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    ASSERT_EQ(TheScript().decoded.size(), 4u);
    EXPECT_EQ(TheScript().decoded.back().first, secondNal);
}
