// The camera frame path: thinning, the one-time crop for non-square
// pixels, freezing, and the frame divider from the measured capture rate.
#include <gtest/gtest.h>

#include <vector>

#include "QelAppCapturerVideoTestSupport.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

namespace
{

using qeltest::FourCc;
using qeltest::kInterval30;

// Sends frames through a previewing capturer and checks what the renderer drew, along with the
// crop, counter and divider kept in the source record. Deliver makes the virtual camera emit
// frames, the capturer thins, crops or freezes them, and the renderer's spy records the size,
// timestamp and luma hash of each one drawn. The preview needs a GL context, hence the GL fixture
// as base. Tests set record fields such as freeze or cpuHalved between deliveries to steer the
// path.
class QelAppCapturerFramePathTest : public qeltest::CapturerVideoTestOn<qelui::GlTest>
{
  protected:
    // A capturer previewing a 640x360 YUYV camera at 30 frames per second.
    QelVideoCapturerInfo* Previewing(uint32_t aspectWidth = 16, uint32_t aspectHeight = 9,
                                     int32_t width = 640, int32_t height = 360)
    {
        QelAppCapturer* c = Construct(27648000, aspectWidth, aspectHeight);
        EXPECT_TRUE(QelAppCapturerSetCamera(
            c, Camera("cam", {{FourCc("YUYV"), width, height, kInterval30}}), nullptr, false));
        EXPECT_TRUE(QelAppCapturerStartPreview(c, Renderer()->get()));
        EXPECT_TRUE(Renderer()->Spy());
        return Info();
    }
    // With a step, the manual clock moves on before each frame, so frames arrive exactly that far
    // apart; a step of 0 leaves the clock alone.
    void Deliver(uint32_t frames, QelTime step = 0)
    {
        for (uint32_t i = 0; i < frames; ++i)
        {
            if (step != 0)
                QelTimeAdvanceManualMonotonicTimeForTesting(step);
            ASSERT_EQ(QelCameraVirtualDeliverFrame("cam", QEL_CAMERA_VIRTUAL_TIGHT), 1u);
        }
    }
    std::vector<qeltest::PreviewFrame> Frames() { return Renderer()->Frames(); }
};

TEST_F(QelAppCapturerFramePathTest, ADividerOfTwoHandlesEverySecondFrame)
{
    QelVideoCapturerInfo* info = Previewing();
    info->frameDivider = 2;
    Deliver(6);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].width, 640);
    EXPECT_EQ(frames[0].height, 360);
    // The counter includes the skipped frames: six arrived and three were drawn.
    EXPECT_EQ(info->frameCounter, 6u);
}

TEST_F(QelAppCapturerFramePathTest, NonSquarePixelsCropOnce)
{
    // 4:3 pixels on 720x480: the full height, 480 x 3 / 4 = 360 wide.
    QelVideoCapturerInfo* info = Previewing(3, 2, 720, 480);
    ASSERT_EQ(info->cropWidth, 720u);
    std::vector<uint8_t> yuyv(720 * 480 * 2, 0x80);
    QelMediaFormat format;
    QelMediaFormatConstructFromCStr(&format, "YUYV");
    auto send = [&](QelTime at)
    {
        // Built by hand and passed straight to the frame handler, because the test needs frames
        // marked with 4:3 pixels.
        QelVideoFrame frame;
        ASSERT_NE(QelVideoFrameConstructFromStaticBuffer(&frame, yuyv.data(), yuyv.size(), &format,
                                                         720, 480, 4, 3, at, at,
                                                         QelMallocAllocatorGet()),
                  nullptr);
        ProcessVideoSampleWithScaleAndRotate(nullptr, &frame, info);
        QelVideoFrameDestruct(&frame);
    };
    const size_t reports = encodeReports.size();
    send(1);
    EXPECT_EQ(info->cropWidth, 360u);
    EXPECT_EQ(info->cropHeight, 480u);
    ASSERT_EQ(encodeReports.size(), reports + 1);
    EXPECT_EQ(encodeReports.back().encodeWidth, 360u);
    // Never again for this source.
    info->cropWidth = 720;
    send(2);
    EXPECT_EQ(info->cropWidth, 720u);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].width, 360);
    EXPECT_EQ(frames[0].height, 480);
    EXPECT_EQ(frames[1].width, 720);
}

TEST_F(QelAppCapturerFramePathTest, AFrozenSourceRepeatsItsLastImage)
{
    QelVideoCapturerInfo* info = Previewing();
    Deliver(2);
    info->freeze = 1;
    Deliver(3);
    info->freeze = 0;
    Deliver(1);
    const auto f = Frames();
    ASSERT_EQ(f.size(), 6u);
    EXPECT_NE(f[0].lumaHash, f[1].lumaHash); // the pattern moves
    // Frames 2 to 4 were delivered while frozen: they repeat frame 1's picture, but their
    // timestamps still advance, so the preview keeps running.
    for (int i = 2; i < 5; ++i)
    {
        EXPECT_EQ(f[i].lumaHash, f[1].lumaHash) << i;
        EXPECT_GT(f[i].timestamp, f[i - 1].timestamp) << i;
    }
    EXPECT_NE(f[5].lumaHash, f[1].lumaHash);
}

TEST_F(QelAppCapturerFramePathTest, TheMeasuredRateSetsTheDivider)
{
    // Set before the preview starts, so that the measured rate depends only on the steps given to
    // Deliver.
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
    QelVideoCapturerInfo* info = Previewing();
    info->encoder = Encoder();
    // The encoder is attached without ConfigureVideoEncoder, so the configured rate has to be
    // filled in here.
    info->configuredEncodeRate = info->encodeRate;
    ASSERT_EQ(info->encodeRate, 30u);
    // Halved for the CPU at a measured 30: max((30 + 15 - 2) / 15, 1) = 2,
    // decided every 2 x 30 frames.
    info->cpuHalved = 1;
    // One frame short of the 60 that make up a period, so the divider must not have changed yet;
    // the next frame triggers the decision.
    Deliver(59, kInterval30);
    EXPECT_EQ(info->frameDivider, 1u);
    Deliver(1, kInterval30);
    EXPECT_EQ(info->frameDivider, 2u);
    EXPECT_EQ(info->previewDivider, 2u);
    // Back to full rate with the configured rate equal to R.
    info->cpuHalved = 0;
    // A whole further period, since the divider is only decided again at its end.
    Deliver(60, kInterval30);
    EXPECT_EQ(info->frameDivider, 1u);
    info->encoder = nullptr;
}

} // namespace
