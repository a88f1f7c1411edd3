// Outside truth for the resizers on ffmpeg's test pictures at 1280 x 720:
// libyuv's box filter byte for byte, and per-plane PSNR against libyuv's
// I420Scale and swscale's Lanczos (the floors sit just under what a
// reference of the plain rules measured against the same peers).
#include <gtest/gtest.h>
#include <libyuv.h>

// The FFmpeg headers declare plain C functions without this wrapper of their own; without it the
// names would be mangled and not link.
extern "C"
{
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <string>
#include <vector>

#include "QelResize.h"
#include "QelVideoTestFrames.h"
#include "QelVideoTestSupport.h"

namespace
{

using namespace qel_test;

// An I420 picture in one block, chroma W/2 x H/2.
struct Picture
{
    int w, h;
    Bytes bytes;
    // The size_t cast comes first so that the product is not computed in int. At 1280 x 720 the
    // block is 1382400 bytes.
    Picture(int width, int height) : w(width), h(height), bytes(size_t(w) * h * 3 / 2, 0) {}
    // Plane 0 is luma, 1 and 2 are chroma. At 1280 x 720 they start at 0, 921600 and 921600 +
    // 230400 = 1152000. The sides are expected to be even, so that the three planes fill the block
    // exactly.
    uint8_t* Plane(int k)
    {
        return bytes.data() + (k == 0 ? 0 : size_t(w) * h + (k - 1) * size_t(w / 2) * (h / 2));
    }
    // The cast is harmless, since the other overload only computes an address and writes nothing.
    const uint8_t* Plane(int k) const { return const_cast<Picture*>(this)->Plane(k); }
    int Width(int k) const { return k == 0 ? w : w / 2; }
    int Height(int k) const { return k == 0 ? h : h / 2; }
};

// The pictures are rendered once, on the first call, and then shared read-only by the tests. Their
// order must match kNames, which is indexed alongside them.
const std::vector<Picture>& Sources()
{
    static const std::vector<Picture> pictures = []
    {
        std::vector<Picture> all;
        for (const char* name : {"testsrc2", "smptebars"})
        {
            const Frame f = Render(name, 1280, 720, {"yuv420p"});
            Picture p(1280, 720);
            // If rendering failed, the picture stays all zeros, which SetUp looks for.
            if (!f.layouts.empty())
                p.bytes = f.layouts.at("yuv420p");
            all.push_back(std::move(p));
        }
        return all;
    }();
    return pictures;
}
const char* const kNames[] = {"testsrc2", "smptebars"};

// Both pictures must have the same size, as only the first one's is used. If every byte is off by
// 1, the mean squared error is 1 and the result is 10 * log10(65025), about 48.1 dB. Identical
// planes would divide by zero, so they get 99, above all the floors used here.
double Psnr(const Picture& a, const Picture& b, int k)
{
    double squares = 0;
    const size_t n = size_t(a.Width(k)) * a.Height(k);
    for (size_t i = 0; i < n; ++i)
    {
        const double d = double(a.Plane(k)[i]) - double(b.Plane(k)[i]);
        squares += d * d;
    }
    return squares == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / squares);
}

Picture Fast(const Picture& s, int w, int h)
{
    Picture out(w, h);
    QelI420Resize(s.Plane(0), s.w, s.Plane(1), s.w / 2, s.Plane(2), s.w / 2, s.w, s.h, out.Plane(0),
                  w, out.Plane(1), w / 2, out.Plane(2), w / 2, w, h, QelMallocAllocatorGet());
    return out;
}

Picture Sinc(const Picture& s, int w, int h)
{
    Picture out(w, h);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(QelI420Resize_(s.Plane(0), s.w, s.Plane(1), s.w / 2, s.Plane(2), s.w / 2,
                               uint32_t(s.w), uint32_t(s.h), out.Plane(0), w, out.Plane(1), w / 2,
                               out.Plane(2), w / 2, uint32_t(w), uint32_t(h),
                               QelMallocAllocatorGet()));
    return out;
}

Picture Libyuv(const Picture& s, int w, int h, libyuv::FilterMode filter)
{
    Picture out(w, h);
    libyuv::I420Scale(s.Plane(0), s.w, s.Plane(1), s.w / 2, s.Plane(2), s.w / 2, s.w, s.h,
                      out.Plane(0), w, out.Plane(1), w / 2, out.Plane(2), w / 2, w, h, filter);
    return out;
}

Picture Lanczos(const Picture& s, int w, int h)
{
    Picture out(w, h);
    // Accurate rounding is requested so that the peer's own shortcuts cost less of the measured
    // PSNR.
    SwsContext* sws = sws_getContext(s.w, s.h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P,
                                     SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, sws);
    const uint8_t* in[3] = {s.Plane(0), s.Plane(1), s.Plane(2)};
    const int inStride[3] = {s.w, s.w / 2, s.w / 2};
    uint8_t* to[3] = {out.Plane(0), out.Plane(1), out.Plane(2)};
    const int toStride[3] = {w, w / 2, w / 2};
    // The whole picture goes in as one slice, from row 0 with all s.h rows.
    sws_scale(sws, in, inStride, 0, s.h, to, toStride);
    sws_freeContext(sws);
    return out;
}

class QelResizePeersTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        QelVideoTest::SetUp();
        QelResizeKernelsInit_();
        // Blank sources would resize to blank pictures on both sides and score 99 without testing
        // anything. A fatal failure in SetUp keeps the test body from running.
        for (const Picture& p : Sources())
            ASSERT_NE(Bytes(p.bytes.size(), 0), p.bytes) << "ffmpeg could not render";
    }
};

TEST_F(QelResizePeersTest, MeanOfFourIsLibyuvBox)
{
    for (size_t n = 0; n < Sources().size(); ++n)
    {
        const Picture& s = Sources()[n];
        for (int k = 0; k < 3; ++k)
        {
            // Each plane is halved on its own: 1280 x 720 luma to 640 x 360, 640 x 360 chroma to
            // 320 x 180. Equality includes the rounding: a block of 1, 1, 2, 2 sums to 6 and must
            // become 2 in both.
            const int w = s.Width(k) / 2, h = s.Height(k) / 2;
            Bytes ours(size_t(w) * h), theirs(ours.size());
            QelResizeBlk4To1_AUTO_(s.Plane(k), s.Width(k), ours.data(), w, w, h);
            libyuv::ScalePlane(s.Plane(k), s.Width(k), s.Width(k), s.Height(k), theirs.data(), w, w,
                               h, libyuv::kFilterBox);
            EXPECT_TRUE(ours == theirs) << kNames[n] << " plane " << k;
        }
    }
}

// The lowest accepted PSNR in dB; U and V share one floor. A floor of 43 allows a mean squared
// error of about 3.3, one of 37 about 13.
struct Floor
{
    const char* what;
    int w, h;
    double luma, chroma;
};

void ExpectPsnr(const Picture& ours, const Picture& peer, const Floor& f, const char* source)
{
    SCOPED_TRACE(testing::Message() << f.what << " " << f.w << "x" << f.h << " " << source);
    EXPECT_GE(Psnr(ours, peer, 0), f.luma);
    EXPECT_GE(Psnr(ours, peer, 1), f.chroma);
    EXPECT_GE(Psnr(ours, peer, 2), f.chroma);
}

TEST_F(QelResizePeersTest, FastResizerAgainstLibyuv)
{
    // The ratios are per side, so 4:1 turns 1280 x 720 into 320 x 180.
    const Floor floors[] = {
        {"2:1", 640, 360, 43, 39.5}, {"4:3", 960, 540, 55, 44.5}, {"4:1", 320, 180, 51, 37}};
    for (size_t n = 0; n < Sources().size(); ++n)
        for (const Floor& f : floors)
            ExpectPsnr(Fast(Sources()[n], f.w, f.h),
                       Libyuv(Sources()[n], f.w, f.h, libyuv::kFilterBox), f, kNames[n]);
}

TEST_F(QelResizePeersTest, WindowedSincAgainstSwscaleLanczos)
{
    for (size_t n = 0; n < Sources().size(); ++n)
    {
        const Picture& s = Sources()[n];
        // 854 is not exactly two thirds of 1280, so this case also covers an uneven horizontal
        // ratio, with chroma planes 427 wide.
        for (const Floor& f : {Floor{"down", 960, 540, 43, 37}, Floor{"down", 854, 480, 41, 34.5}})
            ExpectPsnr(Sinc(s, f.w, f.h), Lanczos(s, f.w, f.h), f, kNames[n]);
        // Up from the 2:1 picture of the same resizer.
        const Picture small = Sinc(s, 640, 360);
        // Both resizers start from the same small picture, so the difference comes from the
        // enlargement alone.
        ExpectPsnr(Sinc(small, 1280, 720), Lanczos(small, 1280, 720),
                   Floor{"up", 1280, 720, 38, 31.5}, kNames[n]);
    }
}

} // namespace
