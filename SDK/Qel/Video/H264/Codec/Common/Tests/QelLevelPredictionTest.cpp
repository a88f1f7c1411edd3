// Level prediction of quality layers: the rescaling by the QP difference at
// its ends and across the 16-bit wrap, the planes and DC positions it
// reaches, and the encoder's removal of dequantised base coefficients.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "QelLevelPrediction.h"

TEST(QelLevelPrediction, RescalingByTheQpDifference)
{
    struct Row
    {
        int16_t v;
        uint32_t qp, qpBl;
        int16_t expected;
    };
    const Row rows[] = {
        {100, 30, 30, 100},   // same QP: unchanged
        {-77, 0, 0, -77},     //
        {100, 20, 26, 200},   // six steps doubles
        {3, 26, 20, 1},       // and halves, rounding down
        {-3, 26, 20, -2},     //
        {100, 30, 31, 112},   // 2^(1/6) as 9/8
        {100, 30, 34, 162},   // 2^(4/6) as 13/8
        {100, 30, 35, 175},   // 2^(5/6) as 14/8
        {32767, 0, 51, -352}, // 32767 x 352, low 16 bits
        {-32768, 0, 51, 0},   //
        {32767, 51, 0, 87},   // the smallest factor, 11 / 4096
        {-1, 51, 0, -1},      //
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.expected, QelScaleLevelBl_(r.v, r.qp, r.qpBl))
            << r.v << " " << r.qp << " " << r.qpBl;
}

TEST(QelLevelPrediction, LevelsAndDcLevelsOfEveryPlane)
{
    // Base levels by position, pitches wider than the blocks; chroma with a
    // QP difference of its own.
    constexpr uint32_t pitchBlY = 19, pitchBlC = 11, pitchLevY = 17, pitchLevC = 9;
    std::vector<int16_t> blY(16 * pitchBlY), blU(8 * pitchBlC), blV(8 * pitchBlC);
    std::vector<int16_t> levY(16 * pitchLevY, 5), levU(8 * pitchLevC, 5), levV(8 * pitchLevC, 5);
    for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t c = 0; c < 16; ++c)
            blY[r * pitchBlY + c] = int16_t(16 * r + c);
    for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 8; ++c)
        {
            blU[r * pitchBlC + c] = int16_t(8 * r + c);
            blV[r * pitchBlC + c] = int16_t(-(8 * r + c));
        }
    levY[1] = 32767; // wraps
    QelAddScaledCoefsBl_(levY.data(), levU.data(), levV.data(), pitchLevY, pitchLevC, blY.data(),
                         blU.data(), blV.data(), pitchBlY, pitchBlC, 20, 30, 26, 24);
    for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t c = 0; c < 16; ++c)
        {
            if (r > 0 || c != 1)
            {
                ASSERT_EQ(5 + 2 * int(16 * r + c), levY[r * pitchLevY + c]) << r << "," << c;
            }
        }
    EXPECT_EQ(-32767, levY[1]);
    for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 8; ++c)
        {
            const int v = int(8 * r + c);
            ASSERT_EQ(5 + (v >> 1), levU[r * pitchLevC + c]);
            ASSERT_EQ(5 + ((-v) >> 1), levV[r * pitchLevC + c]);
        }

    // DC levels: block k's first base level into its raster address.
    auto slice = std::make_unique<QelSlice>();
    for (int k = 0; k < 16; ++k)
        slice->dcY[k] = int16_t(1000 * k);
    QelAddScaledCoefsDcBl_(slice.get(), blY.data(), blU.data(), blV.data(), pitchBlY, pitchBlC, 30,
                           30, 30, 36);
    for (uint32_t raster = 0; raster < 16; ++raster)
        EXPECT_EQ(int(1000 * raster + 16 * 4 * (raster / 4) + 4 * (raster % 4)), slice->dcY[raster])
            << raster;
    const int firsts[4] = {0, 4, 32, 36};
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ(2 * firsts[k], slice->dcU[k]);
        EXPECT_EQ(-2 * firsts[k], slice->dcV[k]);
    }
}

TEST(QelLevelPrediction, EncoderRemovesTheDequantisedBaseCoefficients)
{
    // A residue picture of 2 x 1 macroblocks; the base macroblock 1 holds a
    // few values, everything else is zero.
    constexpr uint32_t pitchY = 40, pitchC = 20;
    std::vector<int16_t> y(16 * pitchY), u(8 * pitchC), v(8 * pitchC);
    QelImage image{};
    image.resY[0] = y.data();
    image.resU = u.data();
    image.resV = v.data();
    image.pitchY = pitchY;
    image.pitchC = pitchC;
    image.isResPic = 1;
    std::vector<QelMb> mbs(2);
    mbs[1].reconOffsetY = 16;
    mbs[1].reconOffsetC = 8;
    y[16 + 0] = 64;                // block 0 (0, 0): weight 16
    y[16 + pitchY + 1] = 64;       // block 0 (1, 1): weight 25
    y[16 + 12 + pitchY * 1] = -64; // luma4x4BlkIdx 5 at (12, 0), position (0, 1): weight 20
    u[8 + 4] = 7;                  // Cb block 1's DC position
    v[8 + 4 * pitchC] = -2;        // Cr block 2's DC position
    auto slice = std::make_unique<QelSlice>();
    slice->mbAddr = 1;
    slice->coefEncY[0][0] = -32768; // wraps
    QelSubtractScaledCoefsDqBl_(&image, mbs.data(), slice.get());
    EXPECT_EQ(32752, slice->coefEncY[0][0]);
    EXPECT_EQ(-25, slice->coefEncY[0][9]);
    // 8x8 block 1, its 4x4 block 1 at column 4; row 1.
    EXPECT_EQ(20, slice->coefEncY[1][8 + 4]);
    EXPECT_EQ(-2, slice->coefEncU[1][0]);
    EXPECT_EQ(-4, slice->dcU[1]);
    EXPECT_EQ(0, slice->coefEncV[2][0]); // (-32 + 32) >> 6
    EXPECT_EQ(1, slice->dcV[2]);         // (-2 + 1) >> 1 = -1 removed
    int nonZero = 0;
    for (const auto& block : slice->coefEncY)
        for (int16_t c : block)
            nonZero += c != 0;
    EXPECT_EQ(3, nonZero);
}
