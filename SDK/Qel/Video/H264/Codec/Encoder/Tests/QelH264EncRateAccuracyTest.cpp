// The rate the encoder delivers through the public call: 320x180 at 30 fps,
// default configuration, graceful degradation off, no packet overhead, the
// target set between frames. Every 2 s window (1 s stride, from the second
// second) delivers within 5 % of the target integrated over the window,
// across a step down and a step up; ffprobe parses the
// written stream into the same per-frame sizes the test counted from the
// delivered units. (The comparison program runs the 1280x720 table with 10 s
// windows.)
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SDK/Qel/Video/H264/Codec/Encoder/Benchmarks/QelH264EncStreamRun.h"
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
    qel_enc_test::Row row{};
    row.name = "rate";
    row.source = "mandelbrot";
    row.width = kWidth;
    row.height = kHeight;
    row.frames = kFrames;
    const std::vector<uint8_t> yuv = qel_enc_test::Source(row);
    const size_t frameSize = size_t(kWidth) * kHeight * 3 / 2;
    ASSERT_EQ(yuv.size(), frameSize * kFrames);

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
        encoder.Fill(yuv.data() + f * frameSize);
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

} // namespace
