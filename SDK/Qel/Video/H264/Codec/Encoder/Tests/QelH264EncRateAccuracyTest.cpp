// The rate the encoder delivers through the public call: 320x180 at 30 fps,
// default configuration, graceful degradation off, no packet overhead, the
// target set between frames. Every 2 s window (1 s stride, from the second
// second) delivers within 5 % of the target integrated over the window,
// across a step down and a step up; ffprobe parses the
// written stream into the same per-frame sizes the test counted from the
// delivered units. Below what the maximum QP allows, the rate stays at the
// floor that QP sets. (scripts/h264-enc-rate-table.py runs the 1280x720
// table with 10 s windows.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "SDK/Qel/Video/H264/Codec/Encoder/Benchmarks/QelH264EncStreamRun.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncoderTesting.h"
#include "QelH264EncTestEncoder.h"

namespace
{

constexpr uint32_t kWidth = 320, kHeight = 180, kFps = 30, kFrames = 180;

class EncoderRate : public testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264EncoderInitialize()); }
    static void TearDownTestSuite() { QelH264EncoderUninitialize(); }
};

constexpr size_t kFrameSize = size_t(kWidth) * kHeight * 3 / 2;

// A source that stays complex at every frame, planar 4:2:0.
std::vector<uint8_t> Mandelbrot(uint32_t frames)
{
    qel_enc_test::Row row{};
    row.name = "rate";
    row.source = "mandelbrot";
    row.width = kWidth;
    row.height = kHeight;
    row.frames = frames;
    return qel_enc_test::Source(row);
}

std::vector<uint64_t> FfprobePacketSizes(const std::string& path)
{
    const std::vector<uint8_t> text = qel_enc_test::RunBytes(
        "ffprobe -v error -f h264 -i " + path + " -show_entries packet=size -of csv=p=0");
    std::vector<uint64_t> sizes;
    uint64_t v = 0;
    bool digits = false;
    for (uint8_t c : text)
    {
        if (c >= '0' && c <= '9')
        {
            v = v * 10 + (c - '0');
            digits = true;
        }
        else if (c == '\n' && digits)
        {
            sizes.push_back(v);
            v = 0;
            digits = false;
        }
    }
    return sizes;
}

TEST_F(EncoderRate, WindowsWithinFivePercentOfTheTargetAcrossSteps)
{
    // (first frame, kbps): down, then up.
    const std::vector<std::pair<uint32_t, uint32_t>> steps = {{0, 1200}, {60, 700}, {120, 1000}};
    const std::vector<uint8_t> yuv = Mandelbrot(kFrames);
    ASSERT_EQ(yuv.size(), kFrameSize * kFrames);

    qel_enc_rate::DefaultEncoder encoder(kWidth, kHeight, 1, 1, false,
                                         QelMallocAllocatorGetDefault());
    ASSERT_TRUE(encoder.Ok());
    const std::vector<uint32_t> targets = qel_enc_rate::Targets(steps, kFrames);
    std::vector<uint8_t> stream;
    encoder.Headers(&stream);
    std::vector<uint64_t> frameBytes;
    for (uint32_t f = 0; f < kFrames; ++f)
    {
        if (f == 0 || targets[f] != targets[f - 1])
            encoder.SetRate(targets[f]);
        encoder.Fill(yuv.data() + f * kFrameSize);
        const size_t before = f == 0 ? 0 : stream.size();
        bool skipped = false;
        ASSERT_EQ(encoder.Encode(&stream, &skipped), QEL_H264_STATUS_Success) << f;
        ASSERT_FALSE(skipped) << f;
        frameBytes.push_back(stream.size() - before);
    }

    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/rate-steps.264";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(stream.data(), 1, stream.size(), file);
    fclose(file);
    EXPECT_EQ(FfprobePacketSizes(path), frameBytes);

    const auto windows = qel_enc_rate::Windows(frameBytes, targets, kFps, 2 * kFps, kFps, kFps);
    ASSERT_EQ(windows.size(), kFrames / kFps - 2);
    for (const qel_enc_rate::Window& w : windows)
        EXPECT_NEAR(w.Deviation(), 0.0, 0.05)
            << "window from frame " << w.firstFrame << ": target " << w.targetKbps
            << " kbps, delivered " << w.actualKbps << " kbps";
}

// Two encoders constructed after the same seed turn the same frames into the
// same bytes (the first idr_pic_id is the only value a run draws); another
// seed changes the bytes but not the pictures ffmpeg decodes from them.
TEST_F(EncoderRate, EqualInputAndSeedGiveEqualBytes)
{
    constexpr uint32_t kFramesHere = 20;
    const std::vector<uint8_t> yuv = Mandelbrot(kFramesHere);
    ASSERT_EQ(yuv.size(), kFrameSize * kFramesHere);
    const auto encode = [&](uint64_t seed)
    {
        QelH264EncoderSeedIdrPicIdForTesting(seed);
        qel_enc_rate::DefaultEncoder encoder(kWidth, kHeight, 1, 1, false,
                                             QelMallocAllocatorGetDefault());
        QelH264EncoderUseRandomIdrPicId();
        std::vector<uint8_t> stream;
        EXPECT_TRUE(encoder.Ok());
        if (!encoder.Ok())
            return stream;
        encoder.Headers(&stream);
        encoder.SetRate(600);
        for (uint32_t f = 0; f < kFramesHere; ++f)
        {
            encoder.Fill(yuv.data() + f * kFrameSize);
            bool skipped = false;
            EXPECT_EQ(encoder.Encode(&stream, &skipped), QEL_H264_STATUS_Success) << f;
        }
        return stream;
    };
    const std::vector<uint8_t> first = encode(21);
    ASSERT_GT(first.size(), 1000u);
    EXPECT_TRUE(encode(21) == first) << "the same seed gave other bytes";
    const std::vector<uint8_t> other = encode(22);
    ASSERT_FALSE(other == first);
    const auto pictures = [](const std::vector<uint8_t>& stream, const char* name)
    {
        const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/" + name;
        FILE* file = fopen(path.c_str(), "wb");
        if (file == nullptr)
            return std::vector<uint8_t>();
        fwrite(stream.data(), 1, stream.size(), file);
        fclose(file);
        return qel_enc_test::RunBytes("ffmpeg -v error -err_detect explode -f h264 -i " + path +
                                      " -f framemd5 -");
    };
    const std::vector<uint8_t> md5 = pictures(first, "seed-21.264");
    ASSERT_FALSE(md5.empty());
    EXPECT_TRUE(pictures(other, "seed-22.264") == md5);
}

// A source too complex for the target at the configured maximum QP: the
// controller drives every frame to that maximum and the rate stays above the
// target (the default configuration's bound of 37 sets the floor); with the
// maximum raised to 51 the same target pulls the QP past 37 and the rate
// down towards the target.
TEST_F(EncoderRate, TheMaximumQpBoundsTheRateOfAComplexSource)
{
    constexpr uint32_t kFramesHere = 60, kTarget = 100;
    const std::vector<uint8_t> yuv = Mandelbrot(kFramesHere);
    ASSERT_EQ(yuv.size(), kFrameSize * kFramesHere);

    struct Case
    {
        uint32_t maxQp;
        double kbps;    // delivered over the second second
        uint32_t topQp; // highest frame QP there
        uint32_t lowQp; // lowest frame QP there
    };
    Case cases[] = {{37, 0, 0, 0}, {51, 0, 0, 0}};
    for (Case& c : cases)
    {
        qel_enc_rate::DefaultEncoder encoder(kWidth, kHeight, 1, 1, false,
                                             QelMallocAllocatorGetDefault());
        ASSERT_TRUE(encoder.Ok());
        ASSERT_EQ(QelH264EncoderSetQp(encoder.Get(), 0, 0, 15, c.maxQp), QEL_H264_STATUS_Success);
        encoder.SetRate(kTarget);
        std::vector<uint8_t> stream;
        uint64_t bytes = 0;
        c.lowQp = 51;
        for (uint32_t f = 0; f < kFramesHere; ++f)
        {
            encoder.Fill(yuv.data() + f * kFrameSize);
            const size_t before = stream.size();
            bool skipped = false;
            ASSERT_EQ(encoder.Encode(&stream, &skipped), QEL_H264_STATUS_Success) << f;
            ASSERT_FALSE(skipped) << f;
            if (f < kFps)
                continue;
            bytes += stream.size() - before;
            const uint32_t qp = QelH264EncoderCurrentSliceGetQp(encoder.Get(), 0);
            c.topQp = std::max(c.topQp, qp);
            c.lowQp = std::min(c.lowQp, qp);
        }
        c.kbps = double(bytes) * 8 / 1000 / ((kFramesHere - kFps) / double(kFps));
    }
    // 357 kbps at QP 37 throughout; 86 kbps at QP 42-51 (the first
    // second's excess still being paid back).
    EXPECT_EQ(cases[0].lowQp, 37u);
    EXPECT_EQ(cases[0].topQp, 37u);
    EXPECT_GT(cases[0].kbps, 2.5 * kTarget);
    EXPECT_GT(cases[1].lowQp, 37u);
    EXPECT_LE(cases[1].topQp, 51u);
    EXPECT_LT(cases[1].kbps, 1.1 * kTarget);
    EXPECT_GT(cases[1].kbps, 0.6 * kTarget);
}

} // namespace
