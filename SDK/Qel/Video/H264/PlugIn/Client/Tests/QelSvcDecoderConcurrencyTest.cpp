// The decoder on a four-thread codec pool: packets, decode tasks, wakeups
// and Destroy race (run it under ThreadSanitizer as well). Destroy must wait
// for every queued and running task, and the frames delivered must be the
// stream's, in order.
#include <thread>

#include <gtest/gtest.h>

#include "SvcDecoderTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"

using namespace svcdectest;

namespace
{
class Racing : public DecoderFixture
{
  protected:
    void SetUp() override
    {
        DecoderFixture::SetUp();
        UseCodecPool(4);
    }
    // Frames of two layers, temporal pattern 0 2 1 2, sent without waiting
    // (or paced: one frame time on the manual clock, then idle).
    void SendStream(uint32_t frames, bool paced = false)
    {
        uint16_t seq = 1;
        uint8_t tl0 = 0;
        const uint8_t tids[] = {0, 2, 1, 2};
        for (uint32_t i = 0; i < frames; i++)
        {
            const uint8_t tid = tids[i % 4];
            const bool intra = i == 0;
            if (tid == 0 && i != 0)
                tl0++;
            for (uint8_t d = 0; d < 2; d++)
            {
                PacsiFields f;
                f.tid = tid;
                f.did = d;
                f.idr = intra;
                f.s = f.e = true;
                f.tl0 = tl0;
                std::vector<Bytes> units = {PacsiNal(f)};
                if (intra && d == 0)
                    units.push_back(SseiNal(2, 3));
                // Two slices per layer: decode tasks of one layer run together.
                units.push_back(SvcSlice(f, 0, d));
                units.push_back(SvcSlice(f, 0, static_cast<uint8_t>(d + 1)));
                Send(seq++, 3000 * i, StapA(units), false);
            }
            if (paced)
            {
                QelSvcDecoderWaitIdleForTesting(Svc());
                QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33));
            }
        }
    }
};
} // namespace

TEST_F(Racing, DestroyWaitsForPacketsTasksAndWakeups)
{
    {
        std::lock_guard<std::mutex> lock(TheScript().mutex);
        FillSsei(&TheScript().ssei, 2, 3);
        TheScript().haveSsei = true;
        // A little work inside each decode widens the windows.
        TheScript().duringDecode = [](const Bytes&, uint32_t) { std::this_thread::yield(); };
    }
    for (int round = 0; round < 20; round++)
    {
        Create("H264-SVC");
        ASSERT_NE(decoder, nullptr);
        SendStream(static_cast<uint32_t>(4 + round % 8));
        Destroy(); // with work still queued and running
    }
    // Paced at the frame rate, slices of one layer still decode in parallel
    // and every frame is delivered once, in order.
    TheHost().Reset();
    {
        std::lock_guard<std::mutex> lock(TheHost().mutex);
        TheHost().pool = &pool;
    }
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    Create("H264-SVC");
    SendStream(16, true);
    QelTimeClearManualMonotonicTimeForTesting();
    std::lock_guard<std::mutex> lock(TheHost().mutex);
    ASSERT_EQ(TheHost().frames.size(), 16u);
    for (size_t i = 0; i < TheHost().frames.size(); i++)
        EXPECT_EQ(TheHost().frames[i].rtpTimestamp, 3000 * i);
}
