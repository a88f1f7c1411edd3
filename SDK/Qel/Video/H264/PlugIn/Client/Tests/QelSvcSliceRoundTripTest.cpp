// The scalable send path and the receive path back to back, without a
// network: libx264 behind the encoder plug-in in "H264-SVC" mode (its slices
// behind prefix units), the payloads straight into the decoder plug-in over
// the real H.264 decoder. Every picture shown must equal ffmpeg's decode of
// x264's own output (framemd5). At 1280x720 x264 cuts each picture into
// several slices; at 320x180 a picture is one slice.
#include <unistd.h>

#include <string>
#include <vector>

#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/Payload/Tests/H264PeerToolsTestSupport.h"
#include "SvcDecoderTestHost.h"
#include "SvcEncoderTestSupport.h"
#include "X264EncoderOps.h"

namespace
{
const char kFfmpeg[] = "/usr/bin/ffmpeg";

struct SizeCase
{
    const char* name;
    uint32_t width;
    uint32_t height;
    bool severalSlices;
};

class SvcSliceRoundTripTest : public svcenctest::EncoderFixture,
                              public ::testing::WithParamInterface<SizeCase>
{
  protected:
    void TearDown() override
    {
        if (decoder != nullptr)
            QelH264SvcDecoderPlugInGetPlugIn()->destroy(decoder);
        decoder = nullptr;
        svcenctest::EncoderFixture::TearDown();
        svcenctest::X264Encoder::Get().Uninstall();
    }
    QelDecoder* decoder = nullptr;
};

TEST_P(SvcSliceRoundTripTest, EveryPictureMatchesFfmpeg)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const SizeCase& c = GetParam();
    constexpr uint32_t kFrames = 4;
    svcenctest::X264Encoder::Get().Install();
    Create("H264-SVC");
    ASSERT_NE(instance, nullptr);
    for (uint32_t f = 0; f < kFrames; f++)
    {
        QelYuv420Image image;
        ASSERT_NE(svcenctest::MakeImage(&image, c.width, c.height, 60), nullptr);
        uint8_t* y = QelYuv420ImageGetStartPixelY(&image);
        const size_t pitch = QelYuv420ImageGetPitchY(&image);
        for (uint32_t r = 0; r < c.height; r++)
            for (uint32_t x = 0; x < c.width; x++)
                y[r * pitch + x] = static_cast<uint8_t>((x / 4 + r / 2 + 3 * f) & 0xFF);
        elapsed_ += QelTimeMsecs(33) + 333333;
        EncodeSample(instance, &image, 1, 1, elapsed_, elapsed_, 0,
                     QelTimeGetCurrentMonotonicTime());
        QelYuv420ImageDestruct(&image);
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33));
    }
    const std::vector<svcenctest::SentPacket> sent = svcenctest::Host::Get().Packets();
    const std::vector<std::string> expected =
        h264peer::FfmpegFrameMd5s(svcenctest::X264Encoder::Get().reference);
    ASSERT_EQ(kFrames, expected.size());
    size_t slices = 0;
    for (const svcenctest::SentPacket& p : sent)
        for (const svcenctest::Bytes& unit : svcenctest::Units(p.payload))
            slices += svcenctest::NalType(unit) == 5;
    EXPECT_EQ(c.severalSlices, slices > 1) << slices << " slices in the IDR picture";

    svcdectest::TheHost().Reset();
    decoder = svcdectest::CreateDecoder("H264-SVC");
    ASSERT_NE(decoder, nullptr);
    uint16_t seq = 1000;
    uint32_t ts = 90000;
    for (const svcenctest::SentPacket& p : sent)
    {
        if (p.meta.timestampIncrement != 0)
            QelTimeAdvanceManualMonotonicTimeForTesting(
                static_cast<int64_t>(p.meta.timestampIncrement) * 1000000000 / 90000);
        ts += p.meta.timestampIncrement;
        ASSERT_TRUE(svcdectest::DeliverPacket(decoder, seq++, ts, p.payload));
        QelSvcDecoderWaitIdleForTesting(QelDecoderCastToSvcDecoder(decoder));
    }
    std::vector<std::string> shown;
    {
        std::lock_guard<std::mutex> lock(svcdectest::TheHost().mutex);
        for (const svcdectest::FrameRecord& f : svcdectest::TheHost().frames)
            shown.push_back(f.md5);
    }
    EXPECT_EQ(expected, shown);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SvcSliceRoundTripTest,
                         ::testing::Values(SizeCase{"OneSlice", 320, 180, false},
                                           SizeCase{"SeveralSlices", 1280, 720, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& i)
                         { return std::string(i.param.name); });
} // namespace
