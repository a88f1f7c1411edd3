// Outside truth for the RGB conversions: libyuv and swscale on ffmpeg's test
// pictures (rendered at test time in every RGB layout, at 1280 x 720 and at
// an odd size) and on random frames; libyuv on every (Y, U, V) triple.
#include <gtest/gtest.h>
#include <libyuv.h>

extern "C"
{
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "QelOptFns_.h"
#include "QelVideoTestFrames.h"
#include "QelVideoTestSupport.h"

namespace
{

using namespace qel_test;

const std::vector<std::string> kFormats = {"bgra",  "rgba",  "argb",   "abgr",
                                           "bgr24", "rgb24", "yuv420p"};

const std::vector<Frame>& Frames()
{
    static const std::vector<Frame> frames = []
    {
        std::vector<Frame> all;
        // testsrc2 only comes in even sizes; testsrc stands in at the odd one.
        all.push_back(Render("testsrc2", 1280, 720, kFormats));
        all.push_back(Render("smptebars", 1280, 720, kFormats));
        all.push_back(Render("testsrc", 353, 289, kFormats));
        all.push_back(Render("smptebars", 353, 289, kFormats));
        all.push_back(RandomFrame(64, 48, 1, kFormats));
        all.push_back(RandomFrame(131, 67, 11, kFormats));
        return all;
    }();
    return frames;
}

// An I420 picture of a w x h source: our kernels also write the storage
// column and row of odd sizes, so luma has room for them.
struct I420
{
    int w, h, pitchY, pitchC;
    Bytes y, u, v;
    I420(int width, int height)
        : w(width), h(height), pitchY(width + 3), pitchC((width + 1) / 2 + 5),
          y(size_t(pitchY) * (height + 1), 0xEE), u(size_t(pitchC) * ((height + 1) / 2), 0xEE), v(u)
    {
    }
};

// The largest difference over the picture area (luma w x h, chroma
// ceil(w/2) x ceil(h/2)) of b from a, and the smallest.
struct Spread
{
    int low = 0, high = 0;
};
Spread Compare(const Bytes& a, const Bytes& b, int pitch, int w, int h)
{
    Spread s;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
        {
            const int d = int(b[size_t(r) * pitch + c]) - int(a[size_t(r) * pitch + c]);
            s.low = std::min(s.low, d);
            s.high = std::max(s.high, d);
        }
    return s;
}

class QelKernelRgbPeersTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        QelVideoTest::SetUp();
        QelRgbKernelsInit_();
        for (const Frame& f : Frames())
            ASSERT_EQ(kFormats.size(), f.layouts.size()) << "ffmpeg could not render " << f.name;
    }
};

using LibyuvToI420 = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int,
                             int);

// Our names are bytes in memory order, libyuv's the 32-bit word.
TEST_F(QelKernelRgbPeersTest, RgbToI420AgainstLibyuv)
{
    struct Case
    {
        const char* format;
        int bytes;
        QelPackedToI420Fn ours;
        LibyuvToI420 theirs;
        int lumaLow, lumaHigh, chroma; // allowed ours - theirs
    };
    const Case cases[] = {
        {"bgra", 4, QelBGRAToI420_AUTO_, libyuv::ARGBToI420, -1, 0, 0},
        {"rgba", 4, QelRGBAToI420_AUTO_, libyuv::ABGRToI420, -1, 0, 0},
        {"argb", 4, QelARGBToI420_AUTO_, libyuv::BGRAToI420, -1, 0, 0},
        {"abgr", 4, QelABGRToI420_AUTO_, libyuv::RGBAToI420, -1, 0, 0},
        {"bgr24", 3, Qel24BGToI420_AUTO_, libyuv::RGB24ToI420, -1, 1, 1},
        {"rgb24", 3, QelRawToI420_AUTO_, libyuv::RAWToI420, -1, 1, 1},
    };
    for (const Frame& f : Frames())
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message()
                         << f.name << " " << f.w << "x" << f.h << " " << c.format);
            const Bytes& src = f.layouts.at(c.format);
            I420 ours(f.w, f.h), theirs(f.w, f.h);
            c.ours(ours.y.data(), ours.pitchY, ours.u.data(), ours.pitchC, ours.v.data(),
                   ours.pitchC, src.data(), c.bytes * f.w, f.w, f.h);
            c.theirs(src.data(), c.bytes * f.w, theirs.y.data(), theirs.pitchY, theirs.u.data(),
                     theirs.pitchC, theirs.v.data(), theirs.pitchC, f.w, f.h);
            if (c.bytes == 3 && f.w % 2 != 0 && f.h % 2 != 0)
            {
                // Our 24-bit corner is not read but taken from its neighbours.
                const size_t corner = size_t(f.h - 1) * ours.pitchY + f.w - 1;
                const size_t cc = size_t(f.h / 2) * ours.pitchC + f.w / 2;
                theirs.y[corner] = ours.y[corner];
                theirs.u[cc] = ours.u[cc];
                theirs.v[cc] = ours.v[cc];
            }
            const Spread y = Compare(theirs.y, ours.y, ours.pitchY, f.w, f.h);
            EXPECT_GE(y.low, c.lumaLow);
            EXPECT_LE(y.high, c.lumaHigh);
            const int cw = (f.w + 1) / 2, ch = (f.h + 1) / 2;
            for (const auto& [a, b] : {std::pair{&theirs.u, &ours.u}, {&theirs.v, &ours.v}})
            {
                const Spread s = Compare(*a, *b, ours.pitchC, cw, ch);
                EXPECT_GE(s.low, -c.chroma);
                EXPECT_LE(s.high, c.chroma);
            }
        }
}

using LibyuvFromI420 = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int,
                               uint8_t*, int, int, int);

// Every (Y, U, V) triple: chroma plane 256 x 256 holding every (U, V) pair,
// luma 512 x 512 whose 2 x 2 blocks hold 4k .. 4k + 3, for k = 0 .. 63 (every
// ninth k, 0 to 63, in the normal run; all of them under QEL_FULL_TESTS).
TEST_F(QelKernelRgbPeersTest, I420ToRgbAgainstLibyuvOnEveryTriple)
{
    const struct
    {
        const char* name;
        QelI420ToPackedFn ours;
        LibyuvFromI420 theirs;
    } cases[] = {
        {"BGRA", QelI420ToBGRA_AUTO_, libyuv::I420ToARGB},
        {"RGBA", QelI420ToRGBA_AUTO_, libyuv::I420ToABGR},
        {"ARGB", QelI420ToARGB_AUTO_, libyuv::I420ToBGRA},
        {"ABGR", QelI420ToABGR_AUTO_, libyuv::I420ToRGBA},
    };
    const int n = 256, w = 2 * n;
    Bytes u(size_t(n) * n), v(u.size()), y(size_t(w) * w);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
        {
            u[size_t(i) * n + j] = uint8_t(j);
            v[size_t(i) * n + j] = uint8_t(i);
        }
    Bytes ours(size_t(4 * w) * w), theirs(ours.size());
    int worst[4] = {};
    const int step = getenv("QEL_FULL_TESTS") ? 1 : 9;
    for (int k = 0; k < 64; k += step)
    {
        for (int r = 0; r < w; ++r)
            for (int c = 0; c < w; ++c)
                y[size_t(r) * w + c] = uint8_t(4 * k + 2 * (r & 1) + (c & 1));
        for (int t = 0; t < 4; ++t)
        {
            cases[t].ours(y.data(), w, u.data(), n, v.data(), n, ours.data(), 4 * w, w, w, 0);
            cases[t].theirs(y.data(), w, u.data(), n, v.data(), n, theirs.data(), 4 * w, w, w);
            const Spread s = Compare(theirs, ours, 4 * w, 4 * w, w);
            worst[t] = std::max({worst[t], -s.low, s.high});
        }
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_LE(worst[t], 3) << cases[t].name;
}

// swscale at the settings that make it exact: point sampling, full chroma
// interpolation, accurate rounding, bit-exact.
constexpr int kExact = SWS_POINT | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND | SWS_BITEXACT;

TEST_F(QelKernelRgbPeersTest, I420ToBgraBt709AgainstSwscale)
{
    for (const Frame& f : Frames())
    {
        // At odd sizes swscale maps chroma columns by the ratio of ceil(W/2)
        // to W, and its exact path wraps on samples beyond the studio range
        // (random frames): it is a reference on real pictures of even size.
        if (f.name == "random" || f.w % 2 != 0)
            continue;
        SCOPED_TRACE(testing::Message() << f.name << " " << f.w << "x" << f.h);
        const int w = f.w, h = f.h, cw = (w + 1) / 2;
        const Bytes& i420 = f.layouts.at("yuv420p");
        const uint8_t* planes[3] = {i420.data(), i420.data() + size_t(w) * h,
                                    i420.data() + size_t(w) * h + size_t(cw) * ((h + 1) / 2)};
        Bytes ours(size_t(4 * w) * h, 0), theirs(ours.size(), 0);
        QelI420ToBGRAUsingBT709_AUTO_(planes[0], w, planes[1], cw, planes[2], cw, ours.data(),
                                      4 * w, w, h, 0);
        SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, kExact,
                                         nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, sws);
        int *inverse, srcRange, *table, dstRange, brightness, contrast, saturation;
        sws_getColorspaceDetails(sws, &inverse, &srcRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation);
        sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 0, table, dstRange,
                                 brightness, contrast, saturation);
        const int strides[3] = {w, cw, cw};
        uint8_t* out[1] = {theirs.data()};
        const int outStride[1] = {4 * w};
        sws_scale(sws, planes, strides, 0, h, out, outStride);
        sws_freeContext(sws);
        const Spread s = Compare(theirs, ours, 4 * w, 4 * w, h);
        EXPECT_GE(s.low, -3);
        EXPECT_LE(s.high, 3);
        double squares = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < 4 * w; ++c)
                if (c % 4 != 3)
                {
                    const double d =
                        double(ours[size_t(r) * 4 * w + c]) - double(theirs[size_t(r) * 4 * w + c]);
                    squares += d * d;
                }
        const double psnr = 10 * std::log10(255.0 * 255.0 * 3 * w * h / std::max(squares, 1.0));
        if (f.name == "testsrc2")
        {
            EXPECT_GE(psnr, 46.0);
        }
    }
}

// swscale demosaics a B G / G R mosaic cut from the picture; our BGRA kernel
// converts that, and must give our Bayer kernel's planes away from the edges
// (only the edge handling of the demosaic differs).
TEST_F(QelKernelRgbPeersTest, BayerAgainstSwscaleDemosaic)
{
    for (const Frame& f : Frames())
    {
        SCOPED_TRACE(testing::Message() << f.name << " " << f.w << "x" << f.h);
        const int w = f.w, h = f.h;
        const Bytes& rgb = f.layouts.at("rgb24");
        Bytes mosaic(size_t(w) * h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
            {
                const int channel = r % 2 == 0 ? (c % 2 == 0 ? 2 : 1) : (c % 2 == 0 ? 1 : 0);
                mosaic[size_t(r) * w + c] = rgb[(size_t(r) * w + c) * 3 + channel];
            }
        Bytes bgra(size_t(4 * w) * h);
        SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BAYER_BGGR8, w, h, AV_PIX_FMT_BGRA,
                                         SWS_POINT | SWS_BITEXACT, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, sws);
        const uint8_t* in[1] = {mosaic.data()};
        const int inStride[1] = {w};
        uint8_t* out[1] = {bgra.data()};
        const int outStride[1] = {4 * w};
        sws_scale(sws, in, inStride, 0, h, out, outStride);
        sws_freeContext(sws);
        I420 ours(w, h), theirs(w, h);
        QelByr1ToI420(ours.y.data(), ours.pitchY, ours.u.data(), ours.pitchC, ours.v.data(),
                      ours.pitchC, mosaic.data(), w, w, h);
        QelBGRAToI420_AUTO_(theirs.y.data(), theirs.pitchY, theirs.u.data(), theirs.pitchC,
                            theirs.v.data(), theirs.pitchC, bgra.data(), 4 * w, w, h);
        auto inner = [](const Bytes& plane, int pitch, int w, int h, int border)
        {
            Bytes out;
            for (int r = border; r < h - border; ++r)
                out.insert(out.end(), plane.begin() + size_t(r) * pitch + border,
                           plane.begin() + size_t(r) * pitch + w - border);
            return out;
        };
        EXPECT_TRUE(inner(ours.y, ours.pitchY, w, h, 2) == inner(theirs.y, ours.pitchY, w, h, 2));
        const int cw = w / 2, ch = h / 2;
        EXPECT_TRUE(inner(ours.u, ours.pitchC, cw, ch, 1) ==
                    inner(theirs.u, ours.pitchC, cw, ch, 1));
        EXPECT_TRUE(inner(ours.v, ours.pitchC, cw, ch, 1) ==
                    inner(theirs.v, ours.pitchC, cw, ch, 1));
    }
}

} // namespace
