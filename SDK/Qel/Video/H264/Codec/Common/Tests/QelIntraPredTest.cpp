// Intra predictions and their helpers on small hand-filled planes: the
// availability rules, the 8x8 reference filter's ends, clipping, refused
// modes, the predicted 4x4 mode, the flag reordering and the copy and
// background helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QelIntraPred.h"

namespace
{
// A plane with a border wide enough for every reference read; the block
// sits at (16, 16).
struct Plane
{
    static constexpr uint32_t kPitch = 64;
    std::vector<uint8_t> samples = std::vector<uint8_t>(kPitch * 64, 0);
    uint8_t* Block() { return samples.data() + 16 * kPitch + 16; }
    // Row above (from x = -1) and column left (from y = 0).
    void Above(std::initializer_list<int> v, int from = -1)
    {
        int x = from;
        for (int s : v)
            Block()[-int(kPitch) + x++] = uint8_t(s);
    }
    void FillAbove(int count, uint8_t value, int from = 0)
    {
        for (int x = from; x < from + count; ++x)
            Block()[-int(kPitch) + x] = value;
    }
    void FillLeft(int count, uint8_t value)
    {
        for (int y = 0; y < count; ++y)
            Block()[y * int(kPitch) - 1] = value;
    }
};

using PredictFn = int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t, uint32_t);

TEST(QelIntraPredTest, DcWithoutNeighboursIs128)
{
    struct Case
    {
        PredictFn fn;
        uint32_t size, dcMode;
    } cases[] = {{QelIntraL16x16Compensate_, 16, 2},
                 {QelIntraL8x8Compensate_, 8, 2},
                 {QelIntraL4x4Compensate_, 4, 2},
                 {QelIntraC8x8Compensate_, 8, 0}};
    for (const Case& c : cases)
    {
        Plane p;
        p.FillAbove(17, 200, -1);
        p.FillLeft(16, 30);
        uint8_t out[256];
        memset(out, 0, sizeof out);
        EXPECT_EQ(c.fn(p.Block(), Plane::kPitch, out, 16, 0, c.dcMode), 0);
        for (uint32_t y = 0; y < c.size; ++y)
            for (uint32_t x = 0; x < c.size; ++x)
                ASSERT_EQ(out[y * 16 + x], 128) << c.size << " at " << x << "," << y;
    }
}

TEST(QelIntraPredTest, ChromaDcFromTheRowAboveOnly)
{
    Plane p;
    p.Above({0, 10, 10, 10, 10, 50, 50, 50, 54}); // corner, then 8 samples
    p.FillLeft(8, 200);                           // present but not available
    uint8_t out[64];
    ASSERT_EQ(QelIntraC8x8Compensate_(p.Block(), Plane::kPitch, out, 8, QEL_NB_B, 0), 0);
    // Every quarter takes the mean of the four samples above its column.
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[4], (50 + 50 + 50 + 54 + 2) >> 2);
    EXPECT_EQ(out[4 * 8], 10);
    EXPECT_EQ(out[4 * 8 + 4], 51);
    // With the left column only, the top-right quarter falls back to it.
    ASSERT_EQ(QelIntraC8x8Compensate_(p.Block(), Plane::kPitch, out, 8, QEL_NB_A, 0), 0);
    EXPECT_EQ(out[4], 200);
}

TEST(QelIntraPredTest, EightByEightFilterEnds)
{
    Plane p;
    p.Above({90, 10, 20, 30, 40, 50, 60, 70, 80, 200, 200, 200, 200, 200, 200, 200, 200});
    for (int y = 0; y < 8; ++y)
        p.Block()[y * int(Plane::kPitch) - 1] = uint8_t(100 + 10 * y);
    const uint8_t* corner = p.Block() - Plane::kPitch - 1;
    uint8_t top[16], left[8];
    // Without C the samples 8..15 above are p[7, -1] (80): the last
    // filtered one equals it. Without D the first uses 3 p[0, -1].
    QelIntra8x8FilterTop_(corner, top, QEL_NB_B);
    EXPECT_EQ(top[15], 80);
    EXPECT_EQ(top[0], (3 * 10 + 20 + 2) >> 2);
    EXPECT_EQ(top[7], (70 + 2 * 80 + 80 + 2) >> 2);
    QelIntra8x8FilterTop_(corner, top, QEL_NB_B | QEL_NB_C | QEL_NB_D);
    EXPECT_EQ(top[0], (90 + 2 * 10 + 20 + 2) >> 2);
    EXPECT_EQ(top[7], (70 + 2 * 80 + 200 + 2) >> 2);
    EXPECT_EQ(top[15], 200);
    QelIntra8x8FilterLeft_(corner, Plane::kPitch, left, QEL_NB_A);
    EXPECT_EQ(left[0], (3 * 100 + 110 + 2) >> 2);
    EXPECT_EQ(left[7], (160 + 3 * 170 + 2) >> 2);
    QelIntra8x8FilterLeft_(corner, Plane::kPitch, left, QEL_NB_A | QEL_NB_D);
    EXPECT_EQ(left[0], (90 + 2 * 100 + 110 + 2) >> 2);

    // Vertical prediction is the filtered row; DC of both sides uses the
    // filtered samples too.
    uint8_t out[64];
    ASSERT_EQ(QelIntraL8x8Compensate_(p.Block(), Plane::kPitch, out, 8, QEL_NB_B, 0), 0);
    QelIntra8x8FilterTop_(corner, top, QEL_NB_B);
    EXPECT_EQ(0, memcmp(out + 56, top, 8));
}

TEST(QelIntraPredTest, PlaneIsClipped)
{
    for (bool chroma : {false, true})
    {
        const int n = chroma ? 8 : 16;
        // A step up along the row above and down along the left column.
        Plane p;
        p.FillAbove(n / 2, 255, n / 2);
        p.FillLeft(n / 2, 255);
        uint8_t out[256];
        const int32_t s =
            chroma ? QelIntraC8x8Compensate_(p.Block(), Plane::kPitch, out, 16, 0x0F, 3)
                   : QelIntraL16x16Compensate_(p.Block(), Plane::kPitch, out, 16, 0x0F, 3);
        ASSERT_EQ(s, 0);
        // Rising to the right, falling downwards: both clip points reached.
        EXPECT_EQ(out[n - 1], 255) << n;
        EXPECT_EQ(out[(n - 1) * 16], 0) << n;
    }
}

TEST(QelIntraPredTest, FourByFourModesOnARamp)
{
    Plane p;
    // Corner 5, above 10, 20, ..., 80 (4..7 only with C), left 15, 25, 35, 45.
    p.Above({5, 10, 20, 30, 40, 50, 60, 70, 80});
    for (int y = 0; y < 4; ++y)
        p.Block()[y * int(Plane::kPitch) - 1] = uint8_t(15 + 10 * y);
    struct Case
    {
        uint32_t mode;
        uint8_t availability;
        int x, y;
        int expected;
    } cases[] = {
        {0, 0x0F, 2, 3, 30},
        {1, 0x0F, 3, 2, 35},
        {2, 0x0F, 0, 0, (100 + 120 + 4) >> 3},
        {2, QEL_NB_A, 1, 1, (120 + 2) >> 2},
        {3, 0x0F, 0, 0, (10 + 40 + 30 + 2) >> 2},
        {3, 0x0F, 3, 3, (70 + 3 * 80 + 2) >> 2},
        {3, QEL_NB_A | QEL_NB_B, 3, 3, 40}, // no C: p[3, -1] four times
        {4, 0x0F, 0, 0, (10 + 10 + 15 + 2) >> 2},
        {4, 0x0F, 0, 3, (25 + 70 + 45 + 2) >> 2},
        {5, 0x0F, 0, 0, (5 + 10 + 1) >> 1},
        {5, 0x0F, 0, 3, (35 + 50 + 15 + 2) >> 2},
        {6, 0x0F, 3, 0, (10 + 40 + 30 + 2) >> 2},
        {7, 0x0F, 3, 3, (50 + 120 + 70 + 2) >> 2},
        {8, 0x0F, 0, 0, (15 + 25 + 1) >> 1},
        {8, 0x0F, 1, 2, (35 + 135 + 2) >> 2},
        {8, 0x0F, 3, 3, 45},
    };
    for (const Case& c : cases)
    {
        uint8_t out[16];
        ASSERT_EQ(QelIntraL4x4Compensate_(p.Block(), Plane::kPitch, out, 4, c.availability, c.mode),
                  0);
        EXPECT_EQ(out[c.y * 4 + c.x], c.expected)
            << "mode " << c.mode << " at " << c.x << "," << c.y;
    }
}

TEST(QelIntraPredTest, ModesOutOfRangeWriteNothing)
{
    Plane p;
    struct Case
    {
        PredictFn fn;
        uint32_t mode;
    } cases[] = {{QelIntraL16x16Compensate_, 4},
                 {QelIntraL8x8Compensate_, 9},
                 {QelIntraL4x4Compensate_, 9},
                 {QelIntraC8x8Compensate_, 4}};
    for (const Case& c : cases)
    {
        uint8_t out[256];
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(c.fn(p.Block(), Plane::kPitch, out, 16, 0x0F, c.mode), 32);
        for (uint8_t v : out)
            ASSERT_EQ(v, 0x5A);
    }
}

TEST(QelIntraPredTest, PredictedFourByFourMode)
{
    // Two columns; the current macroblock is record 1, its left one 0, and
    // an upper row does not exist (width 1 used for the "above" case).
    QelMb mbs[2]{};
    auto blocks = [](QelMb& mb, uint16_t mode, uint8_t value)
    {
        mb.mode = mode;
        memset(mb.intraPredModeCode, value, 16);
    };
    struct Case
    {
        const char* name;
        uint16_t leftMode;
        uint8_t leftValue;
        uint16_t currentMode;
        uint8_t currentValue;
        uint32_t blk;
        uint8_t availability;
        uint32_t expected;
    } cases[] = {
        {"no left", QEL_CODEC_MB_INTRA4x4, 0, QEL_CODEC_MB_INTRA4x4, 0, 1, QEL_NB_B, 2},
        {"inside", QEL_CODEC_MB_INTRA4x4, 8, QEL_CODEC_MB_INTRA4x4, 5, 3, 0x0F, 5},
        {"left 4x4 smaller", QEL_CODEC_MB_INTRA4x4, 1, QEL_CODEC_MB_INTRA4x4, 7, 2, 0x0F, 1},
        {"left I_16x16", QEL_CODEC_MB_INTRA16x16, 0, QEL_CODEC_MB_INTRA4x4, 7, 2, 0x0F, 2},
        {"left I_PCM", QEL_CODEC_MB_IPCM, 0, QEL_CODEC_MB_INTRA4x4, 7, 2, 0x0F, 2},
        {"left inter", QEL_CODEC_MB_P, 0, QEL_CODEC_MB_INTRA4x4, 7, 2, 0x0F, 2},
        {"left 8x8 quadrant", QEL_CODEC_MB_INTRA8x8, 0, QEL_CODEC_MB_INTRA4x4, 7, 8, 0x0F, 6},
    };
    for (const Case& c : cases)
    {
        blocks(mbs[0], c.leftMode, c.leftValue);
        blocks(mbs[1], c.currentMode, c.currentValue);
        if (c.leftMode == QEL_CODEC_MB_INTRA8x8)
        {
            // Block 8's left neighbour is block 13, quadrant 3.
            mbs[0].intraPredModeCode[3] = 6;
        }
        EXPECT_EQ(QelIntraPredMode4x4_(&mbs[1], c.blk, 1, c.availability), c.expected) << c.name;
    }
}

TEST(QelIntraPredTest, FlagsAndCoefficientHelpers)
{
    int16_t raster[64];
    for (int i = 0; i < 64; ++i)
        raster[i] = int16_t(i);
    int16_t dc[4];
    QelGetDcCoefs2x2_(dc, raster, 8);
    EXPECT_EQ(dc[0], 0);
    EXPECT_EQ(dc[1], 4);
    EXPECT_EQ(dc[2], 32);
    EXPECT_EQ(dc[3], 36);

    uint8_t src[16] = {}, dst[16];
    src[6] = 9;
    QelCoeffRasterToScanOrderConversion_8x8(dst, src, true);
    const uint8_t merged[16] = {0, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(dst, merged, 16));
    uint8_t inPlace[16] = {};
    inPlace[6] = 9;
    QelCoeffRasterToScanOrderConversion_8x8(inPlace, inPlace, false);
    const uint8_t rasterMerged[16] = {0, 0, 9, 9, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(inPlace, rasterMerged, 16));

    for (int i = 0; i < 16; ++i)
        src[i] = uint8_t(i);
    QelCoeffRasterToScanOrderConversion_4x4(dst, src, true);
    const uint8_t order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    EXPECT_EQ(0, memcmp(dst, order, 16));
    QelCoeffRasterToScanOrderConversion_4x4(src, src, true); // in place
    EXPECT_EQ(0, memcmp(src, order, 16));
    EXPECT_DEATH(QelCoeffRasterToScanOrderConversion_4x4(dst, src, false), "src == dst");
}

TEST(QelIntraPredTest, CopyIntraMacroblocksSkipsInterKinds)
{
    // Two pictures of 2 x 1 macroblocks with different pitches.
    std::vector<uint8_t> srcY(40 * 16, 7), srcU(24 * 8, 8), srcV(24 * 8, 9);
    std::vector<uint8_t> dstY(32 * 16, 0), dstU(16 * 8, 0), dstV(16 * 8, 0);
    QelImage src{}, dst{};
    src.y = srcY.data(), src.u = srcU.data(), src.v = srcV.data(), src.pitchY = 40, src.pitchC = 24;
    dst.y = dstY.data(), dst.u = dstU.data(), dst.v = dstV.data(), dst.pitchY = 32, dst.pitchC = 16;
    QelMb mbs[2]{};
    mbs[0].mode = QEL_CODEC_MB_I_BL;
    mbs[1].mode = QEL_CODEC_MB_P_SKIP;
    mbs[1].reconOffsetY = 16;
    mbs[1].reconOffsetC = 8;
    QelCopyIntraMbs_(&dst, &src, mbs, 2);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(dstY[y * 32 + x], x < 16 ? 7 : 0) << x << "," << y;
    EXPECT_EQ(dstU[7 * 16 + 7], 8);
    EXPECT_EQ(dstV[7 * 16 + 8], 0);
    QelCopyIntraMbs_(&dst, &src, mbs, 0);
}

TEST(QelIntraPredTest, NewlyExposedBackground)
{
    // 3 x 3 macroblocks, the current one in the middle (record 4).
    QelMb mbs[9]{};
    for (QelMb& mb : mbs)
        mb.mode = QEL_CODEC_MB_P;
    const uint8_t all = QEL_NB_A | QEL_NB_B | QEL_NB_RIGHT | QEL_NB_BELOW;
    QelMb* mb = &mbs[4];
    for (QelMv& v : mb->mv)
        v = QelMv{40, 0};
    // Neighbours still: the difference reaches the threshold and they have
    // zero vectors.
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, all, 40, false), 1u);
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, all, 41, false), 0u);
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, 0, 1, false), 0u);
    mbs[3].mode = mbs[5].mode = mbs[1].mode = mbs[7].mode = QEL_CODEC_MB_INTRA4x4;
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, all, 1, false), 0u);
    mb->mode = QEL_CODEC_MB_INTRA16x16;
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, all, 0, true), 0u);

    // Divergence: the left neighbour moves right faster than the current
    // macroblock while the right one moves left.
    for (QelMb& m : mbs)
        m.mode = QEL_CODEC_MB_P;
    for (QelMv& v : mb->mv)
        v = QelMv{0, 0};
    for (QelMv& v : mbs[3].mv)
        v = QelMv{20, 0};
    for (QelMv& v : mbs[5].mv)
        v = QelMv{-20, 0};
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, all, 10, true), 1u);
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, all, 20, true), 0u);
    EXPECT_EQ(QelDetectNewlyExposedBackground_(mb, 3, QEL_NB_A, 10, true), 0u);
}
} // namespace
