// The resizers on hand-made pictures: the filter banks and anchors of the
// resampler, the path each I420 resizer takes, the block resizers' vectors,
// constant planes, and the faults of the sizes the paths leave open.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

#include "QelResize.h"
#include "QelVideoTestSupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Taps = std::vector<int>;

class QelResizeTest : public QelVideoTest
{
  protected:
    QelAllocator* Allocator() { return QelMallocAllocatorGet(); }
};

// The rows of a filter bank, or nothing when it cannot be built.
std::vector<Taps> Bank(uint32_t s, uint32_t d, uint32_t c, QelAllocator* allocator)
{
    QelAlignedAllocator aligned;
    QelAlignedAllocatorConstruct(&aligned, 16, allocator);
    QelPlaneResamplerFilter bank;
    std::vector<Taps> rows;
    if (QelPlaneResamplerFilterConstruct(&bank, s, d, c, &aligned))
    {
        for (uint32_t i = 0; i < bank.phases; ++i)
            rows.emplace_back(bank.taps + i * 2 * c, bank.taps + (i + 1) * 2 * c);
        QelPlaneResamplerFilterDestruct(&bank);
    }
    QelAlignedAllocatorDestruct(&aligned);
    return rows;
}

TEST_F(QelResizeTest, FilterBanks)
{
    const std::vector<Taps> threeToFour = Bank(3, 4, 4, Allocator());
    ASSERT_EQ(4u, threeToFour.size());
    EXPECT_EQ((Taps{-4, 5, -10, 8, 59, 11, -10, 5}), threeToFour[0]);
    EXPECT_EQ((std::vector<Taps>{{-4, -4, 5, 17, 28, 21, 5, -4}}), Bank(2, 1, 4, Allocator()));
    EXPECT_EQ((std::vector<Taps>{{-6, 16, 37, 17}, {7, 31, 26, 0}, {0, 24, 33, 7}}),
              Bank(640, 480, 2, Allocator()));
    EXPECT_EQ(3u, Bank(4, 3, 4, Allocator()).size());
    // Every row of every bank sums to 64.
    for (auto [s, d] : {std::pair{3u, 4u}, {1280u, 720u}, {720u, 1280u}, {854u, 480u}, {7u, 5u}})
        for (uint32_t c : {2u, 4u})
            for (const Taps& row : Bank(s, d, c, Allocator()))
                EXPECT_EQ(64, std::accumulate(row.begin(), row.end(), 0)) << s << " to " << d;
    // More than 1024 phases, no memory: no bank.
    EXPECT_TRUE(Bank(1280, 1279, 4, Allocator()).empty());
    QelTestAllocator failing;
    failing.FailOnCall(1);
    EXPECT_TRUE(Bank(4, 3, 4, failing.Get()).empty());
}

// The kernel table is built once, by whichever thread needs it first; every
// thread sees it complete.
TEST_F(QelResizeTest, BanksFromManyThreads)
{
    const std::vector<Taps> expected = {{-4, -4, 5, 17, 28, 21, 5, -4}};
    std::vector<std::vector<Taps>> banks(4);
    std::vector<std::thread> threads;
    for (auto& bank : banks)
        threads.emplace_back([&bank, this] { bank = Bank(2, 1, 4, Allocator()); });
    for (std::thread& t : threads)
        t.join();
    for (const auto& bank : banks)
        EXPECT_EQ(expected, bank);
}

// A tap row that picks one sample shows the anchors and the edge clamping:
// tap t weighs the sample at anchor - 4 + t.
TEST_F(QelResizeTest, AnchorsPhasesAndEdges)
{
    const Bytes source = {10, 20, 30, 40};
    auto pick = [&](uint32_t s, uint32_t d, int t, std::vector<int8_t> extraRows = {})
    {
        std::vector<int8_t> taps(8, 0);
        taps[size_t(t)] = 64;
        taps.insert(taps.end(), extraRows.begin(), extraRows.end());
        const uint32_t phases = uint32_t(taps.size() / 8);
        Bytes h(d), v(d);
        QelResampleGeneralHorizontal_C_(source.data(), 4, s, 1, h.data(), d, d, taps.data(), phases,
                                        32, 6);
        QelResampleGeneralVertical_C_(source.data(), 1, 1, s, v.data(), 1, d, taps.data(), phases,
                                      32, 6);
        EXPECT_EQ(h, v);
        return h;
    };
    // Anchors ceil(i S / D): 3 to 4 gives 0, 1, 2, 3 (output 1 at sample 1);
    // 4 to 3 gives 0, 2, 3 (output 1 at sample 2).
    EXPECT_EQ((Bytes{10, 20, 30, 30}), pick(3, 4, 4));
    EXPECT_EQ((Bytes{10, 30, 40}), pick(4, 3, 4));
    // Taps past the edges read the edge samples.
    EXPECT_EQ((Bytes{10, 10, 10}), pick(4, 3, 0));
    EXPECT_EQ((Bytes{40, 40, 40}), pick(4, 3, 7));
    // Rows are used cyclically from row 0: a second row picking the sample
    // after the anchor serves the odd outputs.
    EXPECT_EQ((Bytes{10, 30, 30, 30}), pick(3, 4, 4, {0, 0, 0, 0, 0, 64, 0, 0}));
    // The result: (rounding + sum) >> shift, its low 16 bits as signed, clamped.
    std::vector<int8_t> big(8, 0);
    big[4] = 127;
    Bytes out(2);
    QelResampleGeneralHorizontal_C_(source.data(), 4, 4, 1, out.data(), 2, 2, big.data(), 1, 0, 0);
    EXPECT_EQ((Bytes{255, 255}), out);
    QelResampleGeneralHorizontal_C_(source.data(), 4, 4, 1, out.data(), 2, 2, big.data(), 1, -32768,
                                    0);
    EXPECT_EQ((Bytes{0, 0}), out);
}

// A plane of one value stays that value through every resizer.
TEST_F(QelResizeTest, ConstantPlanesStayConstant)
{
    for (uint8_t value : {0, 77, 255})
    {
        SCOPED_TRACE(int(value));
        const Bytes plane(64 * 48, value);
        for (auto [dw, dh] : {std::pair{40u, 30u}, {100u, 76u}, {30u, 64u}, {64u, 24u}})
            for (uint32_t c : {2u, 4u})
            {
                QelPlaneResampler resampler;
                ASSERT_NE(nullptr,
                          QelPlaneResamplerConstruct(&resampler, 64, 48, dw, dh, c, Allocator()));
                Bytes out(size_t(dw) * dh, 1);
                EXPECT_TRUE(QelPlaneResamplerResample(&resampler, plane.data(), 64, 64, 48,
                                                      out.data(), dw, dw, dh));
                QelPlaneResamplerDestruct(&resampler);
                EXPECT_EQ(Bytes(out.size(), value), out) << dw << "x" << dh << " c " << c;
            }
        Bytes out(32 * 24, 1), scratch(4 * 16 * 12);
        QelLpfResizeBlk4To1_C_(plane.data(), 64, out.data(), 32, 32, 24, 0, 0);
        EXPECT_EQ(Bytes(32 * 24, value), out);
        QelResizeBlk4To1_C_(plane.data(), 64, out.data(), 32, 32, 24);
        EXPECT_EQ(Bytes(32 * 24, value), out);
        Bytes quarter(16 * 12);
        QelResizeBlk16To1_C_(plane.data(), 64, quarter.data(), 16, scratch.data(), 16, 12);
        EXPECT_EQ(Bytes(16 * 12, value), quarter);
        Bytes threeQuarters(48 * 36);
        QelResizeBlk16To9_C_(plane.data(), 64, threeQuarters.data(), 48, 48, 36);
        EXPECT_EQ(Bytes(48 * 36, value), threeQuarters);
    }
}

TEST_F(QelResizeTest, BlockResizerVectors)
{
    // Low-pass 2:1, both flags clear: 64 at (0, 0) weighs 16 / 64 in output
    // (0, 0) only.
    Bytes src(16, 0), out(4, 9);
    src[0] = 64;
    QelLpfResizeBlk4To1_C_(src.data(), 4, out.data(), 2, 2, 2, 0, 0);
    EXPECT_EQ((Bytes{16, 0, 0, 0}), out);
    // With the row-above flag the row above is read: changing it changes
    // the first output row and nothing else.
    Bytes padded = RandomBytes(4 * 5, 3);
    Bytes a(4), b(4);
    QelLpfResizeBlk4To1_C_(padded.data() + 4, 4, a.data(), 2, 2, 2, 1, 0);
    std::fill_n(padded.begin(), 4, 255);
    QelLpfResizeBlk4To1_C_(padded.data() + 4, 4, b.data(), 2, 2, 2, 1, 0);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 2), Bytes(b.begin(), b.begin() + 2));
    EXPECT_EQ(Bytes(a.begin() + 2, a.end()), Bytes(b.begin() + 2, b.end()));

    // 2 x 2 mean: (1 + 2 + 2 + 2 + 2) >> 2 = 2. Nearest: the top-left sample.
    const Bytes square = {1, 2, 2, 2};
    uint8_t one = 0;
    QelResizeBlk4To1_C_(square.data(), 2, &one, 1, 1, 1);
    EXPECT_EQ(2, one);
    const Bytes grid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes nearest(4);
    QelResizeBlk4To1Nn(grid.data(), 4, nearest.data(), 2, 2, 2);
    EXPECT_EQ((Bytes{1, 3, 9, 11}), nearest);

    // 16 to 1: a first row of 255 gives 32 in every scratch column, then 32.
    Bytes tile(16, 0), scratch(4);
    std::fill_n(tile.begin(), 4, 255);
    QelResizeBlk16To1_C_(tile.data(), 4, &one, 1, scratch.data(), 1, 1);
    EXPECT_EQ(Bytes(4, 32), scratch);
    EXPECT_EQ(32, one);

    // 16 to 9: a0 alone gives 176 at (0, 0); a1 alone 36 at (0, 0), 107 at (1, 0).
    for (auto [at, expected] : {std::pair{0, Bytes{176, 0, 0, 0, 0, 0, 0, 0, 0}},
                                {1, Bytes{36, 107, 0, 0, 0, 0, 0, 0, 0}}})
    {
        Bytes t(16, 0), nine(9, 9);
        t[size_t(at)] = 255;
        QelResizeBlk16To9_C_(t.data(), 4, nine.data(), 3, 3, 3);
        EXPECT_EQ(expected, nine) << at;
    }
}

// Sizes the Part leaves open: the low-pass 2:1 with an output width or
// height of 1, and 16 to 9 with sizes that are not multiples of 3 (a window
// 644 pixels wide has 241 chroma columns at 75 %), read exactly their
// source (exact-size buffers, ASan) and replicate its edges.
TEST_F(QelResizeTest, OpenSizesStayInsideTheirPlanes)
{
    for (auto [w, h] : {std::pair{1u, 1u}, {1u, 3u}, {5u, 1u}})
    {
        const Bytes src = RandomBytes(size_t(4) * w * h, w + h);
        std::vector<uint8_t> out(size_t(w) * h);
        QelLpfResizeBlk4To1_C_(src.data(), 2 * w, out.data(), w, w, h, 0, 0);
        // A constant source stays constant: every weight lands inside.
        const Bytes flat(src.size(), 90);
        QelLpfResizeBlk4To1_C_(flat.data(), 2 * w, out.data(), w, w, h, 0, 0);
        EXPECT_EQ(Bytes(out.size(), 90), out) << w << "x" << h;
    }
    for (auto [sw, w] : {std::pair{322u, 241u}, {7u, 5u}, {2u, 1u}})
    {
        const uint32_t sh = sw, h = w;
        std::unique_ptr<uint8_t[]> src(new uint8_t[size_t(sw) * sh]);
        std::fill_n(src.get(), size_t(sw) * sh, 200);
        Bytes out(size_t(w) * h);
        QelResizeBlk16To9_C_(src.get(), sw, out.data(), w, w, h);
        EXPECT_EQ(Bytes(out.size(), 200), out) << w;
    }
}

// An I420 picture in exact-size planes (ASan stops any access beyond them).
struct Picture
{
    uint32_t w, h;
    Bytes y, u, v;
    Picture(uint32_t width, uint32_t height, uint32_t seed)
        : w(width), h(height), y(RandomBytes(size_t(w) * h, seed)),
          u(RandomBytes(size_t(w / 2) * (h / 2), seed + 1)),
          v(RandomBytes(size_t(w / 2) * (h / 2), seed + 2))
    {
    }
    bool operator==(const Picture& o) const { return y == o.y && u == o.u && v == o.v; }
};

bool ResizeSinc(const Picture& src, Picture& dst, QelAllocator* allocator)
{
    return QelI420Resize_(src.y.data(), src.w, src.u.data(), src.w / 2, src.v.data(), src.w / 2,
                          src.w, src.h, dst.y.data(), dst.w, dst.u.data(), dst.w / 2, dst.v.data(),
                          dst.w / 2, dst.w, dst.h, allocator);
}

void ResizeFast(const Picture& src, Picture& dst, QelAllocator* allocator)
{
    QelI420Resize(src.y.data(), src.w, src.u.data(), src.w / 2, src.v.data(), src.w / 2,
                  int32_t(src.w), int32_t(src.h), dst.y.data(), dst.w, dst.u.data(), dst.w / 2,
                  dst.v.data(), dst.w / 2, int32_t(dst.w), int32_t(dst.h), allocator);
}

TEST_F(QelResizeTest, WindowedSincResizerPaths)
{
    const Picture src(64, 48, 1);
    // Exactly 2:1: the low-pass block resizer, no flags.
    Picture half(32, 24, 9), expected = half;
    ASSERT_TRUE(ResizeSinc(src, half, Allocator()));
    QelLpfResizeBlk4To1_C_(src.y.data(), 64, expected.y.data(), 32, 32, 24, 0, 0);
    QelLpfResizeBlk4To1_C_(src.u.data(), 32, expected.u.data(), 16, 16, 12, 0, 0);
    QelLpfResizeBlk4To1_C_(src.v.data(), 32, expected.v.data(), 16, 16, 12, 0, 0);
    EXPECT_TRUE(half == expected);
    // Other sizes, portrait ones too: the plane resampler, one for all planes.
    for (auto [w, h] : {std::pair{40u, 30u}, {24u, 64u}, {128u, 96u}})
    {
        Picture out(w, h, 9), plain = out;
        ASSERT_TRUE(ResizeSinc(src, out, Allocator()));
        QelPlaneResampler r;
        ASSERT_NE(nullptr, QelPlaneResamplerConstruct(&r, 64, 48, w, h, 4, Allocator()));
        QelPlaneResamplerResample(&r, src.y.data(), 64, 64, 48, plain.y.data(), w, w, h);
        QelPlaneResamplerResample(&r, src.u.data(), 32, 32, 24, plain.u.data(), w / 2, w / 2,
                                  h / 2);
        QelPlaneResamplerResample(&r, src.v.data(), 32, 32, 24, plain.v.data(), w / 2, w / 2,
                                  h / 2);
        QelPlaneResamplerDestruct(&r);
        EXPECT_TRUE(out == plain) << w << "x" << h;
    }
    // Equal sizes are copied.
    Picture same(64, 48, 9);
    ASSERT_TRUE(ResizeSinc(src, same, Allocator()));
    EXPECT_TRUE(same == src);
    // Zero or odd sizes, too many phases, no memory: false, nothing written.
    for (auto [sw, sh, dw, dh] : {std::tuple{63u, 48u, 32u, 24u},
                                  {64u, 48u, 0u, 24u},
                                  {64u, 48u, 40u, 31u},
                                  {2052u, 2u, 2050u, 2u}})
    {
        const Picture in(sw, sh, 2);
        Picture out(dw, dh, 3);
        const Picture before = out;
        EXPECT_FALSE(ResizeSinc(in, out, Allocator())) << sw << " to " << dw;
        EXPECT_TRUE(out == before);
    }
    QelTestAllocator failing;
    ForEachAllocationFailure(failing,
                             [&]
                             {
                                 Picture out(40, 30, 3);
                                 const Picture before = out;
                                 const bool ok = ResizeSinc(src, out, failing.Get());
                                 EXPECT_TRUE(ok || out == before);
                                 return ok;
                             });
}

TEST_F(QelResizeTest, FastResizerPaths)
{
    const Picture src(64, 48, 1);
    Picture quarter(16, 12, 9), expected = quarter;
    ResizeFast(src, quarter, Allocator());
    Bytes scratch(64 * 12);
    QelResizeBlk16To1_C_(src.y.data(), 64, expected.y.data(), 16, scratch.data(), 16, 12);
    QelResizeBlk16To1_C_(src.u.data(), 32, expected.u.data(), 8, scratch.data(), 8, 6);
    QelResizeBlk16To1_C_(src.v.data(), 32, expected.v.data(), 8, scratch.data(), 8, 6);
    EXPECT_TRUE(quarter == expected);

    Picture threeQuarters(48, 36, 9), expected34 = threeQuarters;
    ResizeFast(src, threeQuarters, Allocator());
    QelResizeBlk16To9_C_(src.y.data(), 64, expected34.y.data(), 48, 48, 36);
    QelResizeBlk16To9_C_(src.u.data(), 32, expected34.u.data(), 24, 24, 18);
    QelResizeBlk16To9_C_(src.v.data(), 32, expected34.v.data(), 24, 24, 18);
    EXPECT_TRUE(threeQuarters == expected34);

    Picture half(32, 24, 9), expected2 = half;
    ResizeFast(src, half, Allocator());
    QelLpfResizeBlk4To1_C_(src.y.data(), 64, expected2.y.data(), 32, 32, 24, 0, 0);
    EXPECT_EQ(expected2.y, half.y);

    // Bilinear (4 x 4 to 2 x 2 would be the 2:1 path): 4 x 4 to 2 x 4 steps
    // by 512 across and 256 down, so output (r, c) is source (r, 2c), in
    // luma and chroma alike.
    const Picture small(4, 4, 5);
    Picture out(2, 4, 6);
    ResizeFast(small, out, Allocator());
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 2; ++c)
            EXPECT_EQ(small.y[r * 4 + 2 * c], out.y[r * 2 + c]) << r << "," << c;
    EXPECT_EQ(small.u[0], out.u[0]);
    EXPECT_EQ(small.v[2], out.v[1]);

    // Without memory nothing is written.
    QelTestAllocator failing;
    for (auto [w, h] : {std::pair{40u, 30u}, {16u, 12u}})
    {
        Picture none(w, h, 7);
        const Picture before = none;
        failing.FailOnCall(1);
        ResizeFast(src, none, failing.Get());
        failing.Heal();
        EXPECT_TRUE(none == before) << w;
    }
}

// The quarter path walks the planes a band of rows at a time through a small
// scratch: it gives the bytes of the plain kernel over each whole plane, at
// picture sizes with odd and vector-unfriendly output widths and heights and
// a short last band.
TEST_F(QelResizeTest, QuarterPathMatchesWholePlaneKernel)
{
    for (auto [w, h] :
         {std::pair{1920u, 1080u}, {1364u, 768u}, {644u, 364u}, {68u, 44u}, {8u, 8u}, {4u, 4u}})
    {
        const Picture src(w, h, w + h);
        Picture ours(w / 4, h / 4, 3), expected = ours;
        ResizeFast(src, ours, Allocator());
        Bytes scratch(size_t(w) * h / 4 + 1);
        QelResizeBlk16To1_C_(src.y.data(), w, expected.y.data(), w / 4, scratch.data(), w / 4,
                             h / 4);
        QelResizeBlk16To1_C_(src.u.data(), w / 2, expected.u.data(), w / 8, scratch.data(), w / 8,
                             h / 8);
        QelResizeBlk16To1_C_(src.v.data(), w / 2, expected.v.data(), w / 8, scratch.data(), w / 8,
                             h / 8);
        EXPECT_TRUE(ours == expected) << w << "x" << h;
    }
}

// The neighbours right of the last column and below the last row are the
// edge samples themselves (they lie outside the planes, which are exactly
// as large as the picture here), and a size of zero writes nothing.
TEST_F(QelResizeTest, FastResizerEdgesAndEmptySizes)
{
    const Picture src(4, 4, 5);
    Picture out(6, 6, 6);
    ResizeFast(src, out, Allocator());
    // Column 5 of the output sits at 850 / 256 = 3.32: source column 3 only.
    for (uint32_t r : {0u, 5u})
    {
        const uint32_t y0 = r * 170 >> 8, fy = r * 170 & 255;
        const uint32_t y1 = std::min(y0 + 1, 3u);
        const int expected = (src.y[y0 * 4 + 3] * (256 - fy) + src.y[y1 * 4 + 3] * fy + 128) >> 8;
        EXPECT_EQ(expected, out.y[r * 6 + 5]) << r;
    }
    EXPECT_EQ(src.u[3], out.u[2 * 3 + 2]);

    // 64 rows (no padding rows remain in a plane whose height is a multiple
    // of 64): the last output rows read the last source row only.
    const Picture tall(8, 64, 3);
    Picture up(8, 128, 4);
    ResizeFast(tall, up, Allocator());
    EXPECT_TRUE(std::equal(up.y.end() - 8, up.y.end(), tall.y.end() - 8));

    // A 2-pixel picture at 25 % is 0 x 0: nothing to write, nothing to divide.
    const Picture tiny(2, 2, 1);
    Picture empty(0, 0, 1);
    ResizeFast(tiny, empty, Allocator());
    QelI420Resize(tiny.y.data(), 2, tiny.u.data(), 1, tiny.v.data(), 1, 2, 2, nullptr, 0, nullptr,
                  0, nullptr, 0, 0, 1, Allocator());
    QelI420Resize(tiny.y.data(), 2, tiny.u.data(), 1, tiny.v.data(), 1, 2, 2, nullptr, 0, nullptr,
                  0, nullptr, 0, -2, 2, Allocator());
}

} // namespace
