// The rate at low targets in the configuration the capturer runs: graceful
// degradation on with its thresholds derived from the QP range, the base
// layer's QP range derived from the rate (automatic bounds), four temporal
// layers, CPU profile 2, the packet headers counted as the plug-in reports
// them. Real photographs (Debian's plasma wallpapers) moved as a camera
// would, at 640x360 and 125 kbit/s: a slow pan and a pan under film grain.
// Every 10 s window delivers within 10 % of the target, and the first frame's
// excess is paid by a coarser QP instead of skipped frames.
//
// The same run over longer clips and larger sizes, with per-window figures
// (delivered / target, frames skipped, QP range, PSNR-Y of the pictures as
// shown), is the disabled test below, one clip of planar 4:2:0 frames per
// entry:
//   QEL_RATE_CLIPS=detail-720.yuv:1280x720,pan-360.yuv:640x360 QEL_RATE_KBPS=125,500
//   qel_h264_encoder_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*LowTarget*Table*'
// Rates below 400 kbit/s go to the clips under 500 lines, the others to the
// larger ones; QEL_RATE_LAYERS=3 codes three dyadic layers, QEL_RATE_TRACE=1
// prints every frame's QP, buffer and degradation level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QelH264EncGd.h"
#include "QelH264EncRc.h"
#include "QelH264EncTestEncoder.h"
#include "SDK/Qel/Video/Common/QelEncoderTuning.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/Benchmarks/QelH264EncStreamRun.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncoderTesting.h"

namespace
{

constexpr uint32_t kFps = 30;
const char kPhotos[] = "/usr/share/wallpapers";

struct Frame
{
    uint64_t bytes = 0;
    bool skipped = false;
    int32_t qp = 0;    // the base layer's frame QP (coded frames)
    int32_t qpMax = 0; // the base layer's QP ceiling
    double psnrY = 0;  // the top layer's picture as shown (the last one on a skip)
};

double PsnrY(const uint8_t* a, const uint8_t* b, size_t n)
{
    uint64_t sse = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const int d = int(a[i]) - int(b[i]);
        sse += uint64_t(d * d);
    }
    return sse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / double(sse));
}

// Encodes the frames (planar 4:2:0) at `kbps` in the capturer's settings.
std::vector<Frame> Encode(const std::vector<uint8_t>& yuv, uint32_t width, uint32_t height,
                          uint32_t layers, uint32_t threads, uint32_t kbps)
{
    qel_enc_rate::DefaultEncoder encoder(width, height, layers, threads, true,
                                         QelMallocAllocatorGetDefault());
    EXPECT_TRUE(encoder.Ok());
    if (!encoder.Ok() || !qel_enc_rate::ApplyCapturerSettings(encoder.Get()))
    {
        ADD_FAILURE() << "the capturer's settings";
        return {};
    }
    QelH264EncoderSetGetPacketOverheadCallback(encoder.Get(), qel_enc_rate::CountedOverhead);
    encoder.SetRate(kbps);
    const size_t frameSize = size_t(width) * height * 3 / 2, lumaSize = size_t(width) * height;
    std::vector<Frame> out;
    std::vector<uint8_t> stream, recon, shown(lumaSize, 0);
    encoder.Headers(&stream);
    for (size_t at = 0; at + frameSize <= yuv.size(); at += frameSize)
    {
        encoder.Fill(yuv.data() + at);
        const size_t before = stream.size();
        qel_enc_rate::overheadBits = 0;
        bool skipped = false;
        if (encoder.Encode(&stream, &skipped) != QEL_H264_STATUS_Success)
        {
            ADD_FAILURE() << "encode of frame " << out.size();
            return out;
        }
        Frame f;
        f.skipped = skipped;
        f.bytes = stream.size() - (out.empty() ? 0 : before) + qel_enc_rate::overheadBits / 8;
        const QelRC* rc = encoder.Get()->rc[0];
        f.qp = rc->frameQp;
        f.qpMax = rc->qpMax;
        if (!skipped)
        {
            recon.clear();
            encoder.AppendRecon(&recon);
            std::copy(recon.begin(), recon.begin() + long(lumaSize), shown.begin());
        }
        f.psnrY = PsnrY(yuv.data() + at, shown.data(), lumaSize);
        if (getenv("QEL_RATE_TRACE") != nullptr)
        {
            const QelH264Encoder* e = encoder.Get();
            printf("    frame %3zu t %u %s bytes %6llu qp %2d raw %2d max %2d vb %8d/%8d tl %u/%u "
                   "counter %d tg %d %d %d %d r %d %d %d %d p %d fps %d\n",
                   out.size(), unsigned(e->sqLyrData[0]->temporalId), skipped ? "SKIP" : "code",
                   (unsigned long long)f.bytes, rc->frameQp, rc->rawQp, rc->qpMax, rc->vb,
                   rc->vbLimit, e->gd->curTL, e->gd->prevTL, e->gd->levelCounter, rc->target[0],
                   rc->target[1], rc->target[2], rc->target[3], rc->ratio[0], rc->ratio[1],
                   rc->ratio[2], rc->ratio[3], rc->periodBits, rc->fps);
        }
        out.push_back(f);
    }
    return out;
}

struct Window
{
    uint32_t first = 0, frames = 0, skipped = 0;
    double ratio = 0; // delivered / target
    int32_t qpLow = 99, qpHigh = 0, qpMax = 0;
    double psnrY = 0;
};

// Windows of `seconds`, moved by one second, from the first frame.
std::vector<Window> Windows(const std::vector<Frame>& frames, uint32_t kbps, uint32_t seconds)
{
    std::vector<Window> out;
    const size_t n = size_t(seconds) * kFps;
    for (size_t s = 0; s + n <= frames.size(); s += kFps)
    {
        Window w;
        w.first = uint32_t(s);
        w.frames = uint32_t(n);
        uint64_t bytes = 0;
        for (size_t f = s; f < s + n; ++f)
        {
            const Frame& x = frames[f];
            bytes += x.bytes;
            w.skipped += x.skipped;
            if (!x.skipped)
            {
                w.qpLow = std::min(w.qpLow, x.qp);
                w.qpHigh = std::max(w.qpHigh, x.qp);
            }
            w.qpMax = std::max(w.qpMax, x.qpMax);
            w.psnrY += x.psnrY / double(n);
        }
        w.ratio = double(bytes) * 8 / 1000 / seconds / kbps;
        out.push_back(w);
    }
    return out;
}

// A photograph moved as a camera would, made by ffmpeg at width x height.
std::vector<uint8_t> PhotoClip(const std::string& kind, uint32_t width, uint32_t height,
                               uint32_t frames)
{
    const auto bounce = [](const std::string& range, const std::string& step)
    {
        const std::string d = "((" + range + ")/2)";
        return d + "+abs(mod(" + step + "+3*" + d + ",4*" + d + ")-2*" + d + ")-" + d;
    };
    const auto photo = [](const std::string& name)
    { return std::string(" -i ") + kPhotos + "/" + name + "/contents/images/2560x1600.jpg"; };
    // The photograph decoded and scaled once, seen at three quarters of its
    // size per 1280 columns of the clip, then moved by a crop per frame.
    const std::string w = std::to_string(width), h = std::to_string(height);
    const double unit = width / 1280.0;
    const auto step = [&](double pixels) { return "n*" + std::to_string(pixels * unit); };
    std::string input, graph = "[0:v]scale=" + std::to_string(1920 * width / 1280) + ":" +
                               std::to_string(1200 * width / 1280) +
                               ",loop=loop=-1:size=1,crop=w=" + w + ":h=" + h + ":";
    if (kind == "pan")
    {
        // A forest panned slowly to the right and a little down.
        input = photo("Path");
        graph += "x='" + bounce("iw-ow", step(3)) + "':y='" + bounce("ih-oh", step(1)) + "'";
    }
    else
    {
        // Leaves panned slowly under heavy film grain.
        input = photo("FallenLeaf");
        graph += "x='" + bounce("iw-ow", step(2)) + "':y=" + std::to_string(400 * width / 1280) +
                 ",noise=c0s=14:c1s=5:c2s=5:allf=t";
    }
    graph += ",format=yuv420p";
    return qel_enc_test::RunBytes("ffmpeg -v error" + input + " -filter_complex \"" + graph +
                                  "\" -frames:v " + std::to_string(frames) +
                                  " -pix_fmt yuv420p -f rawvideo -");
}

class EncoderLowTarget : public testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264EncoderInitialize()); }
    static void TearDownTestSuite() { QelH264EncoderUninitialize(); }
};

TEST_F(EncoderLowTarget, PhotoClipsHoldTheRateAndCodeTheirFrames)
{
    // Windows of 10 s: a shorter one that starts after the first frame
    // shows the frames that pay its excess, not the rate.
    // Two layers as the camera codes them: only the base layer's QP range
    // is switched to automatic, and the layer above must follow it.
    constexpr uint32_t kWidth = 640, kHeight = 360, kFrames = 330, kKbps = 125;
    const struct
    {
        const char* kind;
        uint32_t layers;
    } clips[] = {{"pan", 1}, {"grain", 1}, {"pan", 2}};
    for (const auto& clip : clips)
    {
        const char* kind = clip.kind;
        SCOPED_TRACE(std::string(kind) + " " + std::to_string(clip.layers));
        const std::vector<uint8_t> yuv = PhotoClip(kind, kWidth, kHeight, kFrames);
        ASSERT_EQ(yuv.size(), size_t(kWidth) * kHeight * 3 / 2 * kFrames)
            << "ffmpeg and the plasma-workspace-wallpapers photographs";
        const std::vector<Frame> frames = Encode(yuv, kWidth, kHeight, clip.layers, 2, kKbps);
        ASSERT_EQ(frames.size(), kFrames);
        uint32_t skipped = 0;
        for (const Frame& f : frames)
            skipped += f.skipped;
        for (const Window& w : Windows(frames, kKbps, 10))
            EXPECT_NEAR(w.ratio, 1.0, 0.10) << "window from frame " << w.first;
        // The first frame's excess is paid at a coarser QP, not by
        // skipping frames the rate has room for.
        EXPECT_LE(skipped, 2u);
    }
}

std::vector<std::string> Split(const char* s)
{
    std::vector<std::string> out;
    std::string part;
    for (const char* p = s; p != nullptr && *p != '\0'; ++p)
        if (*p == ',')
        {
            if (!part.empty())
                out.push_back(part);
            part.clear();
        }
        else
            part += *p;
    if (!part.empty())
        out.push_back(part);
    return out;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

TEST_F(EncoderLowTarget, DISABLED_Table)
{
    const char* layersText = getenv("QEL_RATE_LAYERS");
    const uint32_t layers = layersText != nullptr ? uint32_t(atoi(layersText)) : 1;
    for (const std::string& clip : Split(getenv("QEL_RATE_CLIPS")))
    {
        const size_t colon = clip.rfind(':');
        uint32_t w = 0, h = 0;
        ASSERT_NE(colon, std::string::npos);
        ASSERT_EQ(sscanf(clip.c_str() + colon + 1, "%ux%u", &w, &h), 2);
        const std::vector<uint8_t> yuv = ReadFile(clip.substr(0, colon));
        ASSERT_FALSE(yuv.empty()) << clip;
        const uint32_t threads = size_t(w) * h > 480000 ? 3 : 2;
        for (const std::string& rate : Split(getenv("QEL_RATE_KBPS")))
        {
            const uint32_t kbps = uint32_t(atoi(rate.c_str()));
            if ((kbps < 400) != (h < 500))
                continue;
            const std::vector<Frame> frames = Encode(yuv, w, h, layers, threads, kbps);
            uint32_t skipped = 0;
            double psnr = 0, worst = 1;
            for (const Frame& f : frames)
            {
                skipped += f.skipped;
                psnr += f.psnrY / double(frames.size());
            }
            for (const Window& x : Windows(frames, kbps, 10))
            {
                worst = std::fabs(x.ratio - 1) > std::fabs(worst - 1) ? x.ratio : worst;
                printf("  %-28s %5u kbps L%u  window %2u s: %5.3f of target, %3u skipped, QP "
                       "%2d-%2d (max %2d), PSNR-Y %5.2f\n",
                       clip.c_str(), kbps, layers, x.first / kFps, x.ratio, x.skipped, x.qpLow,
                       x.qpHigh, x.qpMax, x.psnrY);
            }
            printf("%-30s %5u kbps L%u: worst window %5.3f, %3u of %zu skipped, mean PSNR-Y "
                   "%5.2f\n",
                   clip.c_str(), kbps, layers, worst, skipped, frames.size(), psnr);
        }
    }
}

} // namespace
