// The kernels' results on small hand-made pictures, and the behaviour at the
// edges (odd sizes, bottom-up sources, dither levels out of range).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "QelOptFnsTesting.h"
#include "QelOptFns_.h"
#include "QelVideoTestSupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;

class QelKernelVectorsTest : public QelVideoTest
{
};

// A plane as text rows of single characters, for readable expectations.
std::vector<std::string> Rows(const Bytes& plane, size_t pitch, size_t w, size_t h)
{
    std::vector<std::string> rows;
    for (size_t r = 0; r < h; ++r)
        rows.emplace_back(reinterpret_cast<const char*>(plane.data() + r * pitch), w);
    return rows;
}

TEST_F(QelKernelVectorsTest, PlaneRotation)
{
    const Bytes src = {'a', 'b', 'c', 'd', 'e', 'f'}; // 3 x 2
    struct Case
    {
        uint32_t angle;
        size_t w, h;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {0, 3, 2, {"abc", "def"}},
        {90, 2, 3, {"da", "eb", "fc"}},
        {180, 3, 2, {"fed", "cba"}},
        {270, 2, 3, {"cf", "be", "ad"}},
    };
    for (const Case& c : cases)
        for (QelPlanarRotationFn fn : {QelPlanarRotation_C_, QelPlanarRotation_SSE2_})
        {
            Bytes dst(c.w * c.h, '.');
            fn(src.data(), 3, dst.data(), uint32_t(c.w), 3, 2, c.angle);
            EXPECT_EQ(c.rows, Rows(dst, c.w, c.w, c.h)) << c.angle;
        }

    // In place at 0 degrees: untouched. A single pixel: copied at any angle.
    Bytes plane = src;
    QelPlanarRotation_C_(plane.data(), 3, plane.data(), 3, 3, 2, 0);
    EXPECT_EQ(src, plane);
    for (uint32_t angle : {0u, 90u, 180u, 270u})
    {
        uint8_t one = 'x', out = 0;
        QelPlanarRotation_C_(&one, 1, &out, 1, 1, 1, angle);
        EXPECT_EQ('x', out);
    }
}

TEST_F(QelKernelVectorsTest, FlipMirrorDeinterleaveAndReduce)
{
    // Height 5, width 8: luma rows 0/4 and 1/3 swap, chroma rows 0 and 1 swap.
    Bytes y(8 * 5), u(4 * 2), v(4 * 2);
    for (size_t r = 0; r < 5; ++r)
        std::fill_n(y.begin() + r * 8, 8, uint8_t('0' + r));
    std::iota(u.begin(), u.end(), uint8_t('a'));
    std::iota(v.begin(), v.end(), uint8_t('A'));
    QelI420FlipVertical_C_(y.data(), 8, u.data(), 4, v.data(), 4, 8, 5);
    EXPECT_EQ("43210",
              (std::string{char(y[0]), char(y[8]), char(y[16]), char(y[24]), char(y[32])}));
    EXPECT_EQ((std::vector<std::string>{"efgh", "abcd"}), Rows(u, 4, 4, 2));
    EXPECT_EQ((std::vector<std::string>{"EFGH", "ABCD"}), Rows(v, 4, 4, 2));

    const uint8_t pairs[] = {'u', 'v', 'U', 'V'};
    uint8_t outU[2], outV[2];
    QelPlanarUVDeinterlace_C_(pairs, 4, outU, 2, outV, 2, 2, 1);
    EXPECT_EQ("uU", std::string(outU, outU + 2));
    EXPECT_EQ("vV", std::string(outV, outV + 2));
    QelPlanarUVDeinterlaceMirror_C_(pairs, 4, outU, 2, outV, 2, 2, 1);
    EXPECT_EQ("Uu", std::string(outU, outU + 2));
    EXPECT_EQ("Vv", std::string(outV, outV + 2));

    const uint8_t rows422[] = {10, 10, 13, 12};
    uint8_t reduced[2];
    QelPlanarUV422To420_C_(rows422, 2, reduced, 2, 2, 1);
    EXPECT_EQ(12, reduced[0]);
    EXPECT_EQ(11, reduced[1]);
}

TEST_F(QelKernelVectorsTest, I420MirrorRowCounts)
{
    // Rows are numbered in their first byte; a row the mirror does not cover
    // keeps its '.'.
    for (auto [height, lumaRows, chromaRows] : {std::tuple{-5, 5, 3}, {5, 5, 2}})
    {
        SCOPED_TRACE(height);
        Bytes y(4 * 5), u(2 * 3), v(2 * 3);
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = uint8_t(i);
        for (size_t i = 0; i < u.size(); ++i)
            u[i] = v[i] = uint8_t(100 + i);
        Bytes dy(4 * 5, '.'), du(2 * 3, '.'), dv(2 * 3, '.');
        QelI420Mirror(y.data(), 4, u.data(), 2, v.data(), 2, dy.data(), 4, du.data(), 2, dv.data(),
                      2, 4, height);
        int expectedLumaRow0 = height < 0 ? 4 * 4 + 3 : 3; // the mirrored first row
        EXPECT_EQ(expectedLumaRow0, dy[0]);
        EXPECT_NE('.', dy[4 * (lumaRows - 1)]);
        EXPECT_NE('.', du[2 * (chromaRows - 1)]);
        if (chromaRows < 3)
        {
            EXPECT_EQ('.', du[2 * chromaRows]);
        }
        EXPECT_EQ(height < 0 ? 100 + 2 * 2 + 1 : 101, du[0]);
    }
}

struct I420Out
{
    Bytes y, u, v;
    size_t pitch, chromaPitch;
    I420Out(size_t w, size_t h)
        : y(w * (h + 1), '.'), u(((w + 1) / 2) * ((h + 1) / 2), '.'),
          v(((w + 1) / 2) * ((h + 1) / 2), '.'), pitch(w), chromaPitch((w + 1) / 2)
    {
    }
};

void Packed(QelPackedToI420Fn fn, const Bytes& src, uint32_t w, int32_t h, I420Out& out)
{
    fn(out.y.data(), uint32_t(out.pitch), out.u.data(), uint32_t(out.chromaPitch), out.v.data(),
       uint32_t(out.chromaPitch), src.data(), int32_t(2 * (w & ~1u)), w, h);
}

TEST_F(QelKernelVectorsTest, PackedToI420)
{
    // 2 x 2: luma in place, chroma the rounded-up mean of the rows.
    I420Out o(2, 2);
    Packed(QelYUY2ToI420_C_, {1, 10, 2, 20, 3, 11, 4, 23}, 2, 2, o);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(o.y.begin(), o.y.begin() + 4));
    EXPECT_EQ(11, o.u[0]);
    EXPECT_EQ(22, o.v[0]);
    Packed(QelUYVYToI420_C_, {10, 1, 20, 2, 12, 3, 20, 4}, 2, 2, o);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(o.y.begin(), o.y.begin() + 4));
    EXPECT_EQ(11, o.u[0]);
    EXPECT_EQ(20, o.v[0]);

    // 4 x 3: the last row also fills the storage row, chroma row 1 from it alone.
    const Bytes rows3 = {1, 50, 2, 60, 3, 51, 4,  61, 5,  52, 6,  62,
                         7, 53, 8, 63, 9, 70, 10, 80, 11, 71, 12, 81};
    I420Out odd(4, 3);
    Packed(QelYUY2ToI420_C_, rows3, 4, 3, odd);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 9, 10, 11, 12}), odd.y);
    EXPECT_EQ((Bytes{51, 52, 70, 71}), odd.u);
    EXPECT_EQ((Bytes{61, 62, 80, 81}), odd.v);

    // Bottom-up: the same picture as the rows stored top-down.
    Bytes flipped(rows3.end() - 8, rows3.end());
    flipped.insert(flipped.end(), rows3.begin() + 8, rows3.begin() + 16);
    flipped.insert(flipped.end(), rows3.begin(), rows3.begin() + 8);
    I420Out up(4, 3);
    Packed(QelYUY2ToI420_C_, flipped, 4, -3, up);
    EXPECT_EQ(odd.y, up.y);
    EXPECT_EQ(odd.u, up.u);

    // 5 wide: 4 luma columns and 2 chroma columns.
    I420Out five(5, 2);
    Packed(QelYUY2ToI420_C_, Bytes(16, 7), 5, 2, five);
    EXPECT_EQ((Bytes{7, 7, 7, 7, '.'}), Bytes(five.y.begin(), five.y.begin() + 5));
    EXPECT_EQ((Bytes{7, 7, '.'}), five.u);

    // yuv2: full-range luma and signed chroma.
    I420Out yuv2(2, 2);
    Packed(QelYuv2ToI420_C_, {0, 0x80, 255, 0x00, 0, 0x80, 255, 0x7F}, 2, 2, yuv2);
    EXPECT_EQ((Bytes{16, 235, 16, 235}), Bytes(yuv2.y.begin(), yuv2.y.begin() + 4));
    EXPECT_EQ(15, yuv2.u[0]);
    EXPECT_EQ((128 + 240 + 1) / 2, yuv2.v[0]);
    I420Out single(2, 1);
    Packed(QelYuv2ToI420_C_, {0, 0x7F, 0, 0x00}, 2, 1, single);
    EXPECT_EQ(240, single.u[0]);
    EXPECT_EQ(128, single.v[0]);
}

TEST_F(QelKernelVectorsTest, M420AndSemiPlanar)
{
    // Width 4, height 2: one group of two luma lines and a chroma line.
    Bytes group(12);
    std::iota(group.begin(), group.end(), uint8_t(0));
    I420Out o(4, 2);
    QelM420ToI420_C_(o.y.data(), 4, o.u.data(), 2, o.v.data(), 2, group.data(), 12, 4, 2);
    EXPECT_EQ((Bytes{0, 1, 2, 3, 4, 5, 6, 7}), Bytes(o.y.begin(), o.y.begin() + 8));
    EXPECT_EQ((Bytes{8, 10}), o.u);
    EXPECT_EQ((Bytes{9, 11}), o.v);

    // Bottom-up groups: the picture rows 0..3 stored as rows 3, 2 (group 0)
    // and 1, 0 (group 1). The buffer holds only its two groups.
    Bytes groups = {30, 30, 30, 30, 20, 20, 20, 20, 'x', 'y', 'x', 'y',
                    10, 10, 10, 10, 0,  0,  0,  0,  'u', 'v', 'u', 'v'};
    I420Out up(4, 4);
    QelM420ToI420_C_(up.y.data(), 4, up.u.data(), 2, up.v.data(), 2, groups.data(), 12, 4, -4);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(10 * r, up.y[4 * r]) << "row " << r;
    EXPECT_EQ((Bytes{'u', 'u', 'x', 'x'}), up.u);

    // NV21 is NV12 with U and V swapped.
    Bytes luma(4 * 2, 9), chroma = {1, 2, 3, 4};
    I420Out nv12(4, 2), nv21(4, 2);
    QelNV12ToI420_(nv12.y.data(), 4, nv12.u.data(), 2, nv12.v.data(), 2, luma.data(), chroma.data(),
                   4, 4, 2);
    QelNV21ToI420_(nv21.y.data(), 4, nv21.u.data(), 2, nv21.v.data(), 2, luma.data(), chroma.data(),
                   4, 4, 2);
    EXPECT_EQ((Bytes{1, 3}), Bytes(nv12.u.begin(), nv12.u.begin() + 2));
    EXPECT_EQ(Bytes(nv12.u.begin(), nv12.u.begin() + 2), Bytes(nv21.v.begin(), nv21.v.begin() + 2));
    EXPECT_EQ(Bytes(nv12.v.begin(), nv12.v.begin() + 2), Bytes(nv21.u.begin(), nv21.u.begin() + 2));
    QelNV12ToI420WithMirror_(nv12.y.data(), 4, nv12.u.data(), 2, nv12.v.data(), 2, luma.data(),
                             chroma.data(), 4, 4, 2);
    EXPECT_EQ((Bytes{3, 1}), Bytes(nv12.u.begin(), nv12.u.begin() + 2));

    // Planar 4:2:2 with an odd height: the last rows go to the storage rows.
    Bytes y422(2 * 3), u422 = {10, 13, 40}, v422 = {20, 23, 50};
    std::iota(y422.begin(), y422.end(), uint8_t(1));
    I420Out o422(2, 3);
    QelI422ToI420(y422.data(), 2, u422.data(), 1, v422.data(), 1, o422.y.data(), 2, o422.u.data(),
                  1, o422.v.data(), 1, 2, 3);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 5, 6}), o422.y);
    EXPECT_EQ((Bytes{12, 40}), o422.u);
    EXPECT_EQ((Bytes{22, 50}), o422.v);
}

TEST_F(QelKernelVectorsTest, I420ToPackedAndDither)
{
    const uint32_t w = 16, h = 4;
    Bytes y(w * h), u(w / 2 * h / 2), v(w / 2 * h / 2);
    std::mt19937 rng(5);
    for (Bytes* plane : {&y, &u, &v})
        for (auto& b : *plane)
            b = uint8_t(rng());
    auto toYuy2 = [&](int32_t level)
    {
        Bytes out(2 * w * h);
        QelI420ToYUY2_C_(y.data(), w, u.data(), w / 2, v.data(), w / 2, out.data(), 2 * w, w, h,
                         level);
        return out;
    };
    // Level 0 and back: the same picture.
    Bytes packed = toYuy2(0);
    I420Out back(w, h);
    Packed(QelYUY2ToI420_C_, packed, w, int32_t(h), back);
    EXPECT_EQ(y, Bytes(back.y.begin(), back.y.begin() + w * h));
    EXPECT_EQ(u, back.u);
    EXPECT_EQ(v, back.v);

    // Level 3: luma moves by at most 16 and a flat grey spreads; two calls differ.
    std::fill(y.begin(), y.end(), 128);
    Bytes first = toYuy2(3), second = toYuy2(3);
    EXPECT_NE(first, second);
    std::set<uint8_t> lumaValues;
    for (size_t i = 0; i < first.size(); i += 2)
    {
        EXPECT_LE(std::abs(int(first[i]) - 128), 16);
        lumaValues.insert(first[i]);
    }
    EXPECT_GT(lumaValues.size(), 5u);

    // Out-of-range levels are clamped: above 3 dithers like 3, below 0 not at all.
    const uint32_t offsets[3] = {64, 128, 256};
    QelDitherSetStartOffsetsForTesting(offsets);
    EXPECT_EQ(toYuy2(3), toYuy2(7));
    EXPECT_EQ(toYuy2(3), toYuy2(1000));
    EXPECT_EQ(toYuy2(0), toYuy2(-1));
    EXPECT_NE(toYuy2(0), toYuy2(1));
    QelDitherSetStartOffsetsForTesting(nullptr);

    // yuv2 output: luma unchanged, chroma signed.
    const uint8_t gy[4] = {1, 2, 3, 4}, gu[1] = {0}, gv[1] = {255};
    uint8_t out[8];
    QelI420toYuv2_C_(gy, 2, gu, 1, gv, 1, out, 4, 2, 2);
    EXPECT_EQ((Bytes{1, 0x6F, 2, 0x8F, 3, 0x6F, 4, 0x8F}), Bytes(out, out + 8));
}

void Rotate(QelPackedToI420WithRotationFn fn, const Bytes& src, uint32_t w, int32_t h,
            uint32_t angle, Bytes& y, size_t yPitch, Bytes& u, size_t uPitch)
{
    Bytes v(u.size());
    fn(y.data(), uint32_t(yPitch), u.data(), uint32_t(uPitch), v.data(), uint32_t(uPitch),
       src.data(), int32_t(2 * w), w, h, angle);
}

TEST_F(QelKernelVectorsTest, PackedRotation)
{
    for (QelPackedToI420WithRotationFn fn :
         {QelYUY2ToI420WithRotation_C_, QelYUY2ToI420WithRotation_SSE2_})
    {
        // 4 x 2 at 90 degrees: a 2 x 4 luma plane whose first row is (row 1,
        // column 0; row 0, column 0) and 1 x 2 chroma.
        const Bytes two = {'a', 10, 'b', 20, 'c', 30, 'd', 40, 'e', 12, 'f', 22, 'g', 32, 'h', 42};
        Bytes y(2 * 4, '.'), u(1 * 2, '.');
        Rotate(fn, two, 4, 2, 90, y, 2, u, 1);
        EXPECT_EQ((std::vector<std::string>{"ea", "fb", "gc", "hd"}), Rows(y, 2, 2, 4));
        EXPECT_EQ((Bytes{11, 31}), u);

        // Odd heights: every source row visible; the repeated row goes to
        // the storage column or row beyond the picture, and the chroma pairs
        // follow the rows next to each other in the turned picture.
        const Bytes three = {'a', 10, 'b', 0, 'c', 20, 'd', 0, 'e', 30, 'f', 0,
                             'g', 40, 'h', 0, 'i', 50, 'j', 0, 'k', 60, 'l', 0};
        struct Case
        {
            uint32_t angle;
            size_t w, h;
            std::vector<std::string> luma;
            Bytes chroma; // U plane, rows of w/2
        };
        const Case cases[] = {
            {270, 4, 4, {"dhll", "cgkk", "bfjj", "aeii"}, {30, 60, 20, 50}},
            {90, 4, 4, {"ieaa", "jfbb", "kgcc", "lhdd"}, {40, 10, 50, 20}},
            {180, 4, 4, {"lkji", "hgfe", "dcba", "dcba"}, {50, 40, 20, 10}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.angle);
            Bytes yo(c.w * c.h, '.'), uo(c.w / 2 * c.h / 2, '.');
            Rotate(fn, three, 4, 3, c.angle, yo, c.w, uo, c.w / 2);
            EXPECT_EQ(c.luma, Rows(yo, c.w, c.w, c.h));
            EXPECT_EQ(c.chroma, uo);
        }
    }
}

} // namespace
