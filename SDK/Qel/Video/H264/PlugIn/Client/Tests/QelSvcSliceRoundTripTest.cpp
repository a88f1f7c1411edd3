// The scalable send path and the receive path back to back, without a
// network: the encoder plug-in in "H264-SVC" mode (two spatial layers, the
// base layer's slices behind prefix units), the payloads straight into the
// decoder plug-in over the real H.264 decoder. Every picture shown must equal
// the top layer that the same decoder makes of the encoder's own output fed
// to it directly, one access unit at a time; that decode's base layer must
// equal ffmpeg's decode of the stream (framemd5). At 1280x720 a picture is
// cut into several slices; at 320x180 it is one slice.
#include <unistd.h>

#include <string>
#include <vector>

#include "PictureMd5TestSupport.h"
#include "RecordingEncoderOps.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Payload/Tests/H264PeerToolsTestSupport.h"
#include "SvcDecoderTestHost.h"
#include "SvcEncoderTestSupport.h"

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

// Each access unit's units through the real decoder, set up and fed as the
// decoder plug-in does (temporal-layer-0 access units are the ones later
// pictures refer to): the MD5 per access unit of the top picture of
// numLayers layers, or of the base layer decoded alone.
std::vector<std::string> DecodeDirectly(const std::vector<svcenctest::Bytes>& accessUnits,
                                        uint32_t numLayers, bool top)
{
    std::vector<std::string> out;
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.maxSLyrs = 3;
    cfg.decLoopMode = 1;
    cfg.annexB = 1;
    QelH264Decoder decoder;
    if (QelH264DecoderConstruct(&decoder, &cfg, QelMallocAllocatorGet()) == nullptr)
        return out;
    QelH264DecoderSetNumSLyrsToDecode(&decoder, top ? numLayers : 1, 1);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGet());
    uint32_t timestamp = 90000;
    for (const svcenctest::Bytes& unit : accessUnits)
    {
        std::vector<size_t> starts;
        for (size_t i = 0; i + 4 < unit.size(); i++)
            if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1)
                starts.push_back(i);
        starts.push_back(unit.size());
        // The temporal id of the first prefix or scalable slice (3 bytes of
        // extension after the unit's header).
        bool reference = true;
        for (size_t n = 0; n + 1 < starts.size(); n++)
        {
            const size_t at = starts[n] + 4;
            const uint8_t type = unit[at] & 0x1F;
            if ((type == 14 || type == 20) && at + 3 < unit.size())
            {
                reference = (unit[at + 3] >> 5) == 0;
                break;
            }
        }
        timestamp += 3000;
        uint32_t layers = 0;
        for (size_t n = 0; n + 1 < starts.size(); n++)
        {
            QelDataBuffer b;
            QelDataBufferConstruct(&b, starts[n + 1] - starts[n] + 1, QelMallocAllocatorGet());
            QelDataBufferWriteBytes(&b, unit.data() + starts[n], starts[n + 1] - starts[n]);
            uint32_t complete = 0;
            if (QelH264DecoderDecode(&decoder, &b, reference, timestamp, &complete) ==
                    QEL_H264_STATUS_Success &&
                complete > layers)
                layers = complete;
            QelDataBufferDestruct(&b);
        }
        QelH264DecodedImageInfo info;
        bool more = false;
        if (layers > 0 && QelH264DecoderGetYuv420Image(&decoder, top ? layers - 1 : 0, &image,
                                                       &info, &more) == QEL_H264_STATUS_Success)
            out.push_back(qeltest::PictureMd5(&image));
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&decoder);
    return out;
}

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
        svcenctest::RecordingEncoder::Get().Uninstall();
    }
    QelDecoder* decoder = nullptr;
};

TEST_P(SvcSliceRoundTripTest, EveryPictureMatchesTheDirectDecode)
{
    if (access(kFfmpeg, X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const SizeCase& c = GetParam();
    // Two temporal-layer periods and the next base picture.
    constexpr uint32_t kFrames = 9;
    svcenctest::RecordingEncoder::Get().Install(true);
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
    const std::vector<svcenctest::Bytes> units = svcenctest::RecordingEncoder::Get().AccessUnits();
    const uint32_t layers = instance->encoder.numSLyrs;
    EXPECT_EQ(2u, layers);
    const std::vector<std::string> top = DecodeDirectly(units, layers, true);
    ASSERT_EQ(kFrames, top.size());
    EXPECT_EQ(h264peer::FfmpegFrameMd5s(svcenctest::RecordingEncoder::Get().Reference()),
              DecodeDirectly(units, layers, false));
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
        {
            shown.push_back(f.md5);
            EXPECT_EQ(c.width, static_cast<uint32_t>(f.width));
            EXPECT_EQ(c.height, static_cast<uint32_t>(f.height));
        }
    }
    EXPECT_EQ(top, shown);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SvcSliceRoundTripTest,
                         ::testing::Values(SizeCase{"OneSlice", 320, 180, false},
                                           SizeCase{"SeveralSlices", 1280, 720, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& i)
                         { return std::string(i.param.name); });
} // namespace
