// The RGB conversions on hand-made pictures: the colours of both matrices
// both ways, the averaging order, odd sizes and corners, bottom-up sources,
// the Bayer demosaic, the area written, alpha and the dither noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "QelOptFnsTesting.h"
#include "QelOptFns_.h"
#include "QelVideoTestSupport.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Colour = std::array<int, 3>; // R, G, B

class QelRgbKernelsTest : public QelVideoTest
{
};

// The source layouts: bytes per pixel, positions of R, G, B (and alpha,
// -1 for none) and the plain kernel.
struct Layout
{
    const char* name;
    int bytes, r, g, b, a;
    QelPackedToI420Fn toI420;
};
const Layout kLayouts[] = {
    {"RGBA", 4, 0, 1, 2, 3, QelRGBAToI420_C_}, {"BGRA", 4, 2, 1, 0, 3, QelBGRAToI420_C_},
    {"ARGB", 4, 1, 2, 3, 0, QelARGBToI420_C_}, {"ABGR", 4, 3, 2, 1, 0, QelABGRToI420_C_},
    {"raw", 3, 0, 1, 2, -1, QelRawToI420_C_},  {"24BG", 3, 2, 1, 0, -1, Qel24BGToI420_C_},
};

// A w x h picture of the layout from colours in row order (alpha bytes 0x77).
Bytes Picture(const Layout& l, const std::vector<Colour>& pixels)
{
    Bytes out;
    for (const Colour& c : pixels)
    {
        uint8_t p[4] = {0x77, 0x77, 0x77, 0x77};
        p[l.r] = uint8_t(c[0]);
        p[l.g] = uint8_t(c[1]);
        p[l.b] = uint8_t(c[2]);
        out.insert(out.end(), p, p + l.bytes);
    }
    return out;
}

// An I420 destination of a w x h source: luma with the storage column and
// row of odd sizes, chroma ceil(w/2) x ceil(h/2); pitches wider than rows.
struct Yuv
{
    size_t w, h, yPitch, cPitch;
    Bytes y, u, v;
    Yuv(size_t width, size_t height)
        : w(width), h(height), yPitch(width + 3), cPitch((width + 1) / 2 + 2),
          y(yPitch * (height + 2), 0xEE), u(cPitch * ((height + 1) / 2 + 1), 0xEE), v(u)
    {
    }
    uint8_t Y(size_t r, size_t c) const { return y[r * yPitch + c]; }
    uint8_t U(size_t r, size_t c) const { return u[r * cPitch + c]; }
    uint8_t V(size_t r, size_t c) const { return v[r * cPitch + c]; }
    bool operator==(const Yuv& o) const { return y == o.y && u == o.u && v == o.v; }
};

Yuv Convert(QelPackedToI420Fn fn, const Bytes& src, size_t pitch, size_t w, int32_t h)
{
    Yuv out(w, size_t(h < 0 ? -h : h));
    fn(out.y.data(), uint32_t(out.yPitch), out.u.data(), uint32_t(out.cPitch), out.v.data(),
       uint32_t(out.cPitch), src.data(), int32_t(pitch), uint32_t(w), h);
    return out;
}

// The BT.601 conversion of one colour, written out from the weights.
Colour Yuv601(const Colour& c)
{
    return {((66 * c[0] + 129 * c[1] + 25 * c[2]) >> 8) + 16,
            ((-38 * c[0] - 74 * c[1] + 112 * c[2]) >> 8) + 128,
            ((112 * c[0] - 94 * c[1] - 18 * c[2]) >> 8) + 128};
}

Colour Mean(const Colour& a, const Colour& b)
{
    return {(a[0] + b[0] + 1) >> 1, (a[1] + b[1] + 1) >> 1, (a[2] + b[2] + 1) >> 1};
}

TEST_F(QelRgbKernelsTest, ColoursToYuv)
{
    struct Case
    {
        Colour rgb;
        Colour bt601, bt709;
    };
    const Case cases[] = {
        {{255, 255, 255}, {235, 128, 128}, {235, 127, 128}},
        {{0, 0, 0}, {16, 128, 128}, {16, 128, 128}},
        {{128, 128, 128}, {126, 128, 128}, {126, 127, 128}},
        {{255, 0, 0}, {81, 90, 239}, {62, 102, 239}},
        {{0, 255, 0}, {144, 54, 34}, {172, 41, 26}},
        {{0, 0, 255}, {40, 239, 110}, {31, 239, 118}},
    };
    const QelRgbToYuvMatrix bt601 = {66, 129, 25, -38, -74, 112, 112, -94, -18};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rgb[0] << "," << c.rgb[1] << "," << c.rgb[2]);
        const std::vector<Colour> block(4, c.rgb);
        auto check = [&](const Yuv& out, const Colour& expected, const char* what)
        {
            EXPECT_EQ(expected[0], out.Y(0, 0)) << what;
            EXPECT_EQ(expected[0], out.Y(1, 1)) << what;
            EXPECT_EQ(expected[1], out.U(0, 0)) << what;
            EXPECT_EQ(expected[2], out.V(0, 0)) << what;
        };
        for (const Layout& l : kLayouts)
            check(Convert(l.toI420, Picture(l, block), 2 * l.bytes, 2, 2), c.bt601, l.name);
        const Bytes bgra = Picture(kLayouts[1], block);
        check(Convert(QelBGRAToI420UsingBT709_C_, bgra, 8, 2, 2), c.bt709, "BT.709");
        Yuv general(2, 2);
        QelBGRAToI420General_C_(general.y.data(), uint32_t(general.yPitch), general.u.data(),
                                uint32_t(general.cPitch), general.v.data(),
                                uint32_t(general.cPitch), bgra.data(), 8, 2, 2, &bt601);
        check(general, c.bt601, "caller matrix");
    }
}

// The caller-matrix kernel given the BT.601 weights writes the BGRA kernel's
// bytes, odd sizes and bottom-up included.
TEST_F(QelRgbKernelsTest, CallerMatrixWithBt601WeightsIsTheBgraKernel)
{
    const QelRgbToYuvMatrix bt601 = {66, 129, 25, -38, -74, 112, 112, -94, -18};
    for (auto [w, h] : {std::pair{7, 5}, {16, -9}, {33, 2}, {1, 1}})
    {
        const Bytes src = RandomBytes(size_t(w) * 4 * (h < 0 ? -h : h), uint32_t(w));
        Yuv general(w, size_t(h < 0 ? -h : h));
        QelBGRAToI420General_C_(general.y.data(), uint32_t(general.yPitch), general.u.data(),
                                uint32_t(general.cPitch), general.v.data(),
                                uint32_t(general.cPitch), src.data(), 4 * w, w, h, &bt601);
        EXPECT_TRUE(general == Convert(QelBGRAToI420_C_, src, 4 * w, w, h)) << w << "x" << h;
    }
}

TEST_F(QelRgbKernelsTest, AveragingOrderOfTheBlockMean)
{
    // R: 0 top-left, 1 bottom-left, 0 on the right: vertical means first
    // give 1 and 0, their mean 1 (a plain four-sample mean would give 0).
    // U = ((-38 x 1) >> 8) + 128 = 127 shows the mean of 1.
    for (int k = 0; k < 4; ++k)
    {
        const Layout& l = kLayouts[k];
        const Bytes src = Picture(l, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}});
        EXPECT_EQ(127, Convert(l.toI420, src, 2 * l.bytes, 2, 2).U(0, 0)) << l.name;
    }
}

// 3 x 3 pictures of distinct colours: where each sample of the storage
// column and row, the odd-size chroma and the corner comes from.
std::vector<Colour> Distinct3x3()
{
    std::vector<Colour> pixels;
    for (int i = 0; i < 9; ++i)
        pixels.push_back({20 + 25 * i, 230 - 20 * i, (70 * i) % 256});
    return pixels;
}

TEST_F(QelRgbKernelsTest, OddSizesIn32BitLayouts)
{
    const std::vector<Colour> p = Distinct3x3();
    auto at = [&](int r, int c) { return p[size_t(3 * r + c)]; };
    for (int k = 0; k < 4; ++k)
    {
        const Layout& l = kLayouts[k];
        SCOPED_TRACE(l.name);
        const Yuv out = Convert(l.toI420, Picture(l, p), 3 * l.bytes, 3, 3);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(Yuv601(at(r, c))[0], out.Y(r, c)) << r << "," << c;
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(out.Y(r, 2), out.Y(r, 3)) << "storage column, row " << r;
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(out.Y(2, c), out.Y(3, c)) << "storage row, column " << c;
        EXPECT_EQ(Yuv601(at(2, 2))[0], out.Y(3, 3));
        const Colour block = Mean(Mean(at(0, 0), at(1, 0)), Mean(at(0, 1), at(1, 1)));
        const Colour column = Mean(at(0, 2), at(1, 2)), row = Mean(at(2, 0), at(2, 1));
        const std::pair<Colour, std::pair<int, int>> chroma[] = {
            {block, {0, 0}}, {column, {0, 1}}, {row, {1, 0}}, {at(2, 2), {1, 1}}};
        for (const auto& [colour, rc] : chroma)
        {
            EXPECT_EQ(Yuv601(colour)[1], out.U(rc.first, rc.second)) << rc.first << rc.second;
            EXPECT_EQ(Yuv601(colour)[2], out.V(rc.first, rc.second)) << rc.first << rc.second;
        }
        // A single pixel: four equal luma samples and its own chroma.
        const Yuv one = Convert(l.toI420, Picture(l, {at(1, 1)}), l.bytes, 1, 1);
        const Colour yuv = Yuv601(at(1, 1));
        EXPECT_EQ((std::vector<int>{yuv[0], yuv[0], yuv[0], yuv[0]}),
                  (std::vector<int>{one.Y(0, 0), one.Y(0, 1), one.Y(1, 0), one.Y(1, 1)}));
        EXPECT_EQ(yuv[1], one.U(0, 0));
        EXPECT_EQ(yuv[2], one.V(0, 0));
    }
}

TEST_F(QelRgbKernelsTest, OddSizesIn24BitLayouts)
{
    const std::vector<Colour> p = Distinct3x3();
    for (int k = 4; k < 6; ++k)
    {
        const Layout& l = kLayouts[k];
        SCOPED_TRACE(l.name);
        // The corner pixel is not read: a changed corner changes nothing.
        std::vector<Colour> q = p;
        q[8] = {255 - p[8][0], 255 - p[8][1], 255 - p[8][2]};
        const Yuv out = Convert(l.toI420, Picture(l, p), 3 * l.bytes, 3, 3);
        EXPECT_TRUE(out == Convert(l.toI420, Picture(l, q), 3 * l.bytes, 3, 3));
        const uint8_t above = Yuv601(p[5])[0]; // pixel (1, 2)
        for (int r : {1, 2, 3})
            for (int c : {2, 3})
                EXPECT_EQ(above, out.Y(r, c)) << r << "," << c;
        EXPECT_EQ((out.U(0, 1) + out.U(1, 0) + 1) >> 1, out.U(1, 1));
        EXPECT_EQ((out.V(0, 1) + out.V(1, 0) + 1) >> 1, out.V(1, 1));
        // The odd column and row: the rounded mean of two converted values.
        auto value = [](const Colour& c, int channel)
        {
            return channel == 1 ? (-38 * c[0] - 74 * c[1] + 112 * c[2]) >> 8
                                : (112 * c[0] - 94 * c[1] - 18 * c[2]) >> 8;
        };
        EXPECT_EQ((value(p[2], 1) + value(p[5], 1) + 257) >> 1, out.U(0, 1));
        EXPECT_EQ((value(p[6], 2) + value(p[7], 2) + 257) >> 1, out.V(1, 0));
        // One row or one column high: the corner pixel converts itself.
        for (auto [w, h, pixel] : {std::tuple{3, 1, 2}, {1, 3, 2}, {1, 1, 0}})
        {
            const std::vector<Colour> strip(p.begin(), p.begin() + w * h);
            const Yuv s = Convert(l.toI420, Picture(l, strip), size_t(w) * l.bytes, w, h);
            const Colour yuv = Yuv601(strip[size_t(pixel)]);
            EXPECT_EQ(yuv[0], s.Y(size_t(h), size_t(w))) << w << "x" << h;
            EXPECT_EQ(yuv[1], s.U(size_t(h / 2), size_t(w / 2))) << w << "x" << h;
            EXPECT_EQ(yuv[2], s.V(size_t(h / 2), size_t(w / 2))) << w << "x" << h;
        }
    }
}

TEST_F(QelRgbKernelsTest, BottomUpEqualsTopDown)
{
    for (const Layout& l : kLayouts)
        for (auto [w, h] : {std::pair{5, 3}, {6, 4}, {1, 7}, {37, 6}})
        {
            const size_t pitch = size_t(w) * l.bytes + 5;
            const Bytes src = RandomBytes(pitch * h, uint32_t(w * h));
            Bytes flipped(src.size());
            for (int r = 0; r < h; ++r)
                std::copy_n(src.begin() + r * pitch, pitch, flipped.begin() + (h - 1 - r) * pitch);
            EXPECT_TRUE(Convert(l.toI420, src, pitch, w, h) ==
                        Convert(l.toI420, flipped, pitch, w, -h))
                << l.name << " " << w << "x" << h;
        }
}

TEST_F(QelRgbKernelsTest, NothingForAnEmptyPicture)
{
    const Bytes src(64, 9);
    for (const Layout& l : kLayouts)
        for (auto [w, h] : {std::pair{0, 4}, {4, 0}})
            EXPECT_TRUE(Yuv(w, h) == Convert(l.toI420, src, 16, w, h)) << l.name;
}

TEST_F(QelRgbKernelsTest, BayerMosaic)
{
    // 2 x 2: b g1 / g2 r. At the top-left B site every neighbour is clamped.
    const int b = 40, g1 = 200, g2 = 100, r = 250;
    const Bytes mosaic = {uint8_t(b), uint8_t(g1), uint8_t(g2), uint8_t(r)};
    const Yuv out = Convert(QelByr1ToI420, mosaic, 2, 2, 2);
    const Colour topLeft = {(b + g1 + g2 + r) >> 2, (g1 + b + g2 + b) >> 2, b};
    EXPECT_EQ(Yuv601(topLeft)[0], out.Y(0, 0));
    // The bottom-right R site: G from its clamped cross, B from the diagonal.
    const Colour bottomRight = {r, (g2 + r + g1 + r) >> 2, (b + g1 + g2 + r) >> 2};
    EXPECT_EQ(Yuv601(bottomRight)[0], out.Y(1, 1));

    // A larger mosaic equals its demosaiced picture through the BGRA kernel,
    // written here from the rules; the row step is the given pitch, and a
    // negative height reads the stored rows bottom-up.
    const int w = 7, h = 5, pitch = 9;
    const Bytes m = RandomBytes(size_t(pitch) * h, 3);
    auto s = [&](int y, int x)
    { return int(m[size_t(std::clamp(y, 0, h - 1) * pitch + std::clamp(x, 0, w - 1))]); };
    Bytes bgra;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const int cross = (s(y, x - 1) + s(y, x + 1) + s(y - 1, x) + s(y + 1, x)) >> 2;
            const int diagonal =
                (s(y - 1, x - 1) + s(y - 1, x + 1) + s(y + 1, x - 1) + s(y + 1, x + 1)) >> 2;
            const int across = (s(y, x - 1) + s(y, x + 1)) >> 1;
            const int vertical = (s(y - 1, x) + s(y + 1, x)) >> 1;
            int bb, gg, rr;
            if (y % 2 == 0 && x % 2 == 0)
                bb = s(y, x), gg = cross, rr = diagonal;
            else if (y % 2 == 1 && x % 2 == 1)
                rr = s(y, x), gg = cross, bb = diagonal;
            else if (y % 2 == 0)
                gg = s(y, x), bb = across, rr = vertical;
            else
                gg = s(y, x), rr = across, bb = vertical;
            for (int c : {bb, gg, rr, 255})
                bgra.push_back(uint8_t(c));
        }
    for (int sign : {1, -1})
        EXPECT_TRUE(Convert(QelByr1ToI420, m, pitch, w, sign * h) ==
                    Convert(QelBGRAToI420_C_, bgra, 4 * w, w, sign * h))
            << sign;
}

// Without memory for the demosaiced picture nothing is written and a
// warning goes to the pipeline's category.
TEST_F(QelRgbKernelsTest, BayerWithoutMemoryWritesNothing)
{
    // The category, whether or not the module has registered it yet.
    QelLogRegisterCategory("QelVideoCommon", "");
    qeltest::LogCapture capture("QelVideoCommon", {QEL_LOG_LEVEL_WARNING});
    QelTestAllocator allocator;
    allocator.FailOnCall(1);
    QelByr1SetAllocatorForTesting(allocator.Get());
    const Bytes mosaic = RandomBytes(16, 1);
    EXPECT_TRUE(Yuv(4, 4) == Convert(QelByr1ToI420, mosaic, 4, 4, 4));
    EXPECT_EQ(1u, capture.Lines().size());
    // The next call gets its memory and gives it back.
    EXPECT_FALSE(Yuv(4, 4) == Convert(QelByr1ToI420, mosaic, 4, 4, 4));
    QelByr1SetAllocatorForTesting(nullptr);
}

// ---------------------------------------------------------------- I420 to RGB
struct Output
{
    const char* name;
    int r, g, b, a;
    QelI420ToPackedFn fn;
};
const Output kOutputs[] = {
    {"RGBA", 0, 1, 2, 3, QelI420ToRGBA_C_},
    {"BGRA", 2, 1, 0, 3, QelI420ToBGRA_C_},
    {"ARGB", 1, 2, 3, 0, QelI420ToARGB_C_},
    {"ABGR", 3, 2, 1, 0, QelI420ToABGR_C_},
};

// Converts a flat w x h picture (or the given planes) to 32-bit pixels in a
// destination of pitch 4w + 4 filled with 0xEE.
Bytes ToRgb(QelI420ToPackedFn fn, const Bytes& y, const Bytes& u, const Bytes& v, uint32_t w,
            uint32_t h, int32_t level = 0)
{
    Bytes dst(size_t(4 * w + 4) * h, 0xEE);
    fn(y.data(), w, u.data(), w / 2, v.data(), w / 2, dst.data(), 4 * w + 4, w, h, level);
    return dst;
}
Bytes ToRgb(QelI420ToPackedFn fn, const Colour& yuv, uint32_t w, uint32_t h, int32_t level = 0)
{
    const Bytes y(size_t(w) * h, uint8_t(yuv[0]));
    const Bytes u(size_t(w / 2) * (h / 2), uint8_t(yuv[1]));
    const Bytes v(size_t(w / 2) * (h / 2), uint8_t(yuv[2]));
    return ToRgb(fn, y, u, v, w, h, level);
}

TEST_F(QelRgbKernelsTest, ColoursToRgb)
{
    struct Case
    {
        Colour yuv;
        Colour bt601, bt709;
    };
    const Case cases[] = {
        {{16, 128, 128}, {0, 0, 0}, {0, 0, 0}},
        {{235, 128, 128}, {254, 254, 254}, {254, 255, 254}},
        {{128, 128, 128}, {130, 130, 130}, {130, 131, 130}},
        {{255, 255, 255}, {255, 125, 255}, {255, 183, 255}},
        {{0, 0, 0}, {0, 135, 0}, {0, 78, 0}},
        {{81, 90, 239}, {251, 0, 0}, {255, 26, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.yuv[0] << "," << c.yuv[1] << "," << c.yuv[2]);
        for (const Output& o : kOutputs)
        {
            const Bytes px = ToRgb(o.fn, c.yuv, 2, 2);
            EXPECT_EQ(c.bt601, (Colour{px[size_t(o.r)], px[size_t(o.g)], px[size_t(o.b)]}))
                << o.name;
        }
        const Bytes px = ToRgb(QelI420ToBGRAUsingBT709_C_, c.yuv, 2, 2);
        EXPECT_EQ(c.bt709, (Colour{px[2], px[1], px[0]})) << "BT.709";
    }
}

TEST_F(QelRgbKernelsTest, AreaWrittenAndAlpha)
{
    for (const Output& o : kOutputs)
    {
        // 5 x 5: the 4 x 4 pixels at the top left, opaque; column 4 and row 4
        // keep their bytes.
        const Bytes px = ToRgb(o.fn, {128, 100, 150}, 5, 5);
        const size_t pitch = 24;
        for (size_t r = 0; r < 5; ++r)
            for (size_t c = 0; c < 6; ++c)
            {
                const uint8_t* p = px.data() + r * pitch + 4 * c;
                if (r < 4 && c < 4)
                    EXPECT_EQ(255, p[o.a]) << o.name << " " << r << "," << c;
                else
                    EXPECT_EQ((std::vector<uint8_t>(4, 0xEE)), Bytes(p, p + 4))
                        << o.name << " " << r << "," << c;
            }
        for (auto [w, h] : {std::pair{1u, 4u}, {4u, 1u}, {0u, 0u}})
            EXPECT_EQ(Bytes(size_t(4 * w + 4) * h, 0xEE), ToRgb(o.fn, {128, 128, 128}, w, h))
                << o.name << " " << w << "x" << h;
    }
}

// A caller matrix that passes the samples through: R = Y - 16, G = Y + U -
// 128, B = Y + V - 128; on a flat picture of 128 the output shows the noise
// added to every sample.
const QelYuvToRgbMatrix kPassThrough = {256, 0, 0, 0, 256, 0, 0, 0, 256};

struct Noise
{
    std::set<int> luma, chroma;
};
// 128 x 128 luma samples take every table entry once.
Bytes PassThrough(int32_t level, uint32_t w = 128, uint32_t h = 128)
{
    const Bytes y(size_t(w) * h, 128), c(size_t(w / 2) * (h / 2), 128);
    Bytes dst(size_t(4 * w) * h);
    QelI420ToBGRAGeneral_C_(y.data(), w, c.data(), w / 2, c.data(), w / 2, dst.data(), 4 * w, w, h,
                            &kPassThrough, level);
    return dst;
}
Noise MeasureNoise(int32_t level)
{
    const Bytes dst = PassThrough(level);
    Noise noise;
    for (size_t i = 0; i < dst.size(); i += 4)
    {
        const int ny = dst[i + 2] - 112;
        noise.luma.insert(ny);
        noise.chroma.insert(dst[i + 1] - 128 - ny);
        noise.chroma.insert(dst[i] - 128 - ny);
    }
    return noise;
}

TEST_F(QelRgbKernelsTest, DitherMovesSamplesWithinTheLevelBounds)
{
    const int tmin = *std::min_element(QelTblDitherStd4, QelTblDitherStd4 + 16384);
    const int tmax = *std::max_element(QelTblDitherStd4, QelTblDitherStd4 + 16384);
    struct Case
    {
        int32_t level;
        int lumaMin, lumaMax, chromaMin, chromaMax;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0}, {1, -4, 4, -2, 2}, {2, -8, 8, -4, 4}, {3, -16, 15, -8, 8}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.level);
        const Noise n = MeasureNoise(c.level);
        EXPECT_LE(c.lumaMin, *n.luma.begin());
        EXPECT_GE(c.lumaMax, *n.luma.rbegin());
        EXPECT_LE(c.chromaMin, *n.chroma.begin());
        EXPECT_GE(c.chromaMax, *n.chroma.rbegin());
        if (c.level == 0)
            continue;
        // Every table entry reached the luma: its extremes, scaled.
        const int shift = 3 - c.level, round = (1 << shift) >> 1;
        EXPECT_EQ((tmin + round) >> shift, *n.luma.begin());
        EXPECT_EQ((tmax + round) >> shift, *n.luma.rbegin());
    }
    // Levels outside 0..3 are clamped into it (above 3 the noise shifts
    // would be negative).
    const uint32_t offsets[3] = {8, 100, 16383};
    QelDitherSetStartOffsetsForTesting(offsets);
    EXPECT_EQ(PassThrough(3), PassThrough(4));
    EXPECT_EQ(PassThrough(3), PassThrough(1000));
    EXPECT_EQ(PassThrough(0), PassThrough(-2));
    const Bytes y = RandomBytes(64 * 16, 5), c = RandomBytes(32 * 8, 6);
    EXPECT_EQ(ToRgb(QelI420ToBGRA_C_, y, c, c, 64, 16, 3),
              ToRgb(QelI420ToBGRA_C_, y, c, c, 64, 16, 9));
    QelDitherSetStartOffsetsForTesting(nullptr);
    // Random start offsets: two conversions of one picture differ.
    EXPECT_NE(ToRgb(QelI420ToBGRA_C_, y, c, c, 64, 16, 2),
              ToRgb(QelI420ToBGRA_C_, y, c, c, 64, 16, 2));
}

// The noise of sample (r, c) is table entry (start + r x stride + c) mod
// 16384 with the luma stride rounded up to 8 and the chroma stride W / 2;
// chroma starts at any offset, luma at a multiple of 8.
TEST_F(QelRgbKernelsTest, DitherNoiseIndices)
{
    const uint32_t w = 10, h = 4;
    const uint32_t offsets[3] = {16383, 16383, 16378};
    QelDitherSetStartOffsetsForTesting(offsets);
    const Bytes y(w * h, 128), c(size_t(w / 2) * (h / 2), 128);
    Bytes dst(size_t(4 * w) * h);
    const int32_t level = 3;
    QelI420ToBGRAGeneral_C_(y.data(), w, c.data(), w / 2, c.data(), w / 2, dst.data(), 4 * w, w, h,
                            &kPassThrough, level);
    QelDitherSetStartOffsetsForTesting(nullptr);
    auto table = [](uint32_t i) { return int(QelTblDitherStd4[i % 16384]); };
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t col = 0; col < w; ++col)
        {
            const uint8_t* p = dst.data() + (r * w + col) * 4;
            const int ny = p[2] - 112;
            EXPECT_EQ(table(16376 + r * 16 + col), ny) << r << "," << col;
            const uint32_t ci = 16383 + (r / 2) * (w / 2) + col / 2;
            EXPECT_EQ((table(ci) + 1) >> 1, p[1] - 128 - ny) << r << "," << col;
            const uint32_t vi = 16378 + (r / 2) * (w / 2) + col / 2;
            EXPECT_EQ((table(vi) + 1) >> 1, p[0] - 128 - ny) << r << "," << col;
        }
}

} // namespace
