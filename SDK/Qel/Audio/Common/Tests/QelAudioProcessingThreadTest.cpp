/*
 * Stress test that shares one noise suppressor and one gain control between two threads. One
 * pushes 300 frames of noise through both, while the other cycles through their control calls
 * until it sees the done flag. The output samples are not compared with anything: the test asks
 * only that both threads finish, that the control loop ran and that the frame size is unchanged. A
 * data race would show as a crash, a hang or a report from a tool such as ThreadSanitizer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "QelAudioNS.h"
#include "QelAudioOldAgc.h"
#include "QelAudioTestSupport.h"

namespace
{

// The capture thread runs frames through the noise suppressor and the gain
// control while the application thread switches, re-levels, mutes and
// resets them.
TEST(QelAudioProcessingThreadTest, FramesWhileTheApplicationSwitchesAndResets)
{
    const uint32_t rate = 16000, frame = 640;
    QelAudioNS ns;
    QelAudioOldAgc agc;
    ASSERT_EQ(&ns, QelAudioNSConstruct(&ns, frame, rate, QelAudioTestMalloc()));
    ASSERT_EQ(&agc, QelAudioOldAgcConstruct(&agc, rate, 1, frame, 77));
    QelAudioNSSetNSOn(&ns);
    QelAudioOldAgcEnable(&agc);

    std::atomic<bool> done{false};
    std::thread capture(
        [&]
        {
            std::mt19937 rng(1);
            std::normal_distribution<double> d(0, 2000);
            std::vector<int16_t> x(frame);
            // A frame of 640 samples is 40 ms at 16 kHz, so it takes four flags, one for each 10
            // ms sub-frame of 160.
            const int32_t flags[4] = {1, 0, 1, -1};
            for (int f = 0; f < 300; ++f)
            {
                for (auto& s : x)
                    s = static_cast<int16_t>(std::lround(d(rng)));
                // The other thread may switch the suppressor off between this check and the run,
                // so the run can also meet one that is already off.
                if (QelAudioNSIsNSOn(&ns))
                    QelAudioNSRunNoiseSuppressor(&ns, x.data(), flags, x.data());
                QelAudioOldAgcUpdateVadInfo(&agc, flags);
                QelAudioOldAgcAdjustVolume(&agc, x.data());
            }
            done = true;
        });
    int round = 0;
    while (!done)
    {
        switch (round++ % 6)
        {
        case 0:
            QelAudioNSSetNSOff(&ns);
            QelAudioOldAgcDisable(&agc);
            break;
        case 1:
            QelAudioNSSetNSOn(&ns);
            QelAudioOldAgcEnable(&agc);
            break;
        case 2:
            QelAudioNSSetNsLevel(&ns, round % 3);
            QelAudioOldAgcSetAudioMuting(&agc);
            break;
        case 3:
            QelAudioNSReset(&ns);
            QelAudioOldAgcSetAudioUnmuting(&agc);
            break;
        case 4:
            QelAudioOldAgcReset(&agc);
            break;
        default:
            (void)QelAudioNSGetNsLevel(&ns);
            (void)QelAudioOldAgcIsAgcEnabled(&agc);
            break;
        }
        std::this_thread::yield();
    }
    // The lambda refers to ns, agc and done on this stack, so the thread has to end before the
    // objects are destructed.
    capture.join();
    EXPECT_GT(round, 0);
    EXPECT_EQ(agc.frameSize, frame);
    QelAudioOldAgcDestruct(&agc);
    QelAudioNSDestruct(&ns);
}

} // namespace
