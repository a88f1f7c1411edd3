/*
 * Recomputes the audio lookup tables from their formulas in double precision and compares them
 * entry by entry, within a tolerance set for each table. The tests only read the tables, so they
 * share no changing state and can run in any order. Each formula also records the scale and index
 * layout that a reader of the table depends on.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "QelAudioFixedPoint.h"
#include "QelAudioTables.h"

namespace
{

// Every generated entry against the C library's functions.

TEST(QelAudioTablesTest, SineAndSincTablesWithinTwoOfTheFormula)
{
    for (int i = 0; i <= 256; ++i)
        EXPECT_NEAR(32767.0 * std::sin(M_PI * i / 256), SineTable[i], 2.0) << i;
    for (int i = 257; i < 264; ++i)
        EXPECT_EQ(0, SineTable[i]);
    const int16_t* tables[16] = {
        SincTable1zc,  SincTable2zc,  SincTable3zc,  SincTable4zc,  SincTable5zc,  SincTable6zc,
        SincTable7zc,  SincTable8zc,  SincTable9zc,  SincTable10zc, SincTable11zc, SincTable12zc,
        SincTable13zc, SincTable14zc, SincTable15zc, SincTable16zc,
    };
    for (int z = 1; z <= 16; ++z)
    {
        const int size = 512 * z;
        for (int k = 0; k < size; ++k)
        {
            const double x = k / 512.0;
            const double sinc = k == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            // t runs from 0.5 to just below 1, the falling half of the window, whose terms add up
            // to 1 at 0.5. Entry 256 of the first table has x = 0.5, sinc 0.6366 and window
            // 0.2175, so about 4536.
            const double t = 0.5 + 0.5 * k / size;
            const double bh = 0.35875 - 0.48829 * std::cos(2 * M_PI * t) +
                              0.14128 * std::cos(4 * M_PI * t) - 0.01168 * std::cos(6 * M_PI * t);
            ASSERT_NEAR(32767.0 * sinc * bh, tables[z - 1][k], 2.0)
                << z << " zero crossings, " << k;
        }
    }
}

TEST(QelAudioTablesTest, FixedPointTablesWithinOneOfLibm)
{
    // Unsigned, because the last entry is 32768. The antilog table would start with that value and
    // is capped at 32767 to stay signed.
    uint16_t log2Table[257];
    int16_t antilog2Table[257];
    QelAudioInitLog2Table(log2Table);
    QelAudioInitAntilog2Table(antilog2Table);
    for (int k = 0; k <= 256; ++k)
    {
        EXPECT_NEAR(std::log2(1.0 + k / 256.0) * 32768.0, log2domain1to2[k], 1.0) << k;
        EXPECT_NEAR(std::min(32767.0, std::exp2(-k / 256.0) * 32768.0), antilog2domain0toNeg1[k],
                    1.0)
            << k;
        EXPECT_EQ(log2Table[k], log2domain1to2[k]) << k;
        EXPECT_EQ(antilog2Table[k], antilog2domain0toNeg1[k]) << k;
    }
    EXPECT_EQ(32768, log2domain1to2[256]);
    EXPECT_EQ(16384, antilog2domain0toNeg1[256]);
    // __builtin_clz is undefined for 0, hence the separate 8. It counts in 32 bits, so 1 gives 31
    // - 24 = 7.
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(v == 0 ? 8 : __builtin_clz(v) - 24, byteLeadingZeros[v]) << v;
}

TEST(QelAudioTablesTest, SmoothCurvesRiseFromZeroToUnity)
{
    // Each length is 5 ms of its rate, rounded down: 220.5 becomes 220 at 44100.
    const struct
    {
        const int64_t* table;
        int length;
    } curves[] = {{smoothCurve_8000, 40},   {smoothCurve_11025, 55},  {smoothCurve_16000, 80},
                  {smoothCurve_22050, 110}, {smoothCurve_24000, 120}, {smoothCurve_32000, 160},
                  {smoothCurve_44100, 220}, {smoothCurve_48000, 240}};
    for (const auto& c : curves)
    {
        for (int k = 0; k < c.length; ++k)
            ASSERT_NEAR(8388608.0 * (0.5 - 0.5 * std::cos(M_PI * k / (c.length - 1))), c.table[k],
                        1.0)
                << c.length << ": " << k;
    }
    const int64_t start[] = {0, 13601, 54315, 121879};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(start[k], smoothCurve_8000[k]);
    EXPECT_EQ(8375007, smoothCurve_8000[38]);
    EXPECT_EQ(8388608, smoothCurve_8000[39]);
}

TEST(QelAudioTablesTest, DetectorWindowAndGainControlTables)
{
    // Kaiser window, beta 6, 161 points: within 3.2e-7 of the exact value.
    for (int n = 0; n <= 160; ++n)
    {
        const double u = (n - 80) / 80.0;
        const double w =
            std::cyl_bessel_i(0.0, 6.0 * std::sqrt(1 - u * u)) / std::cyl_bessel_i(0.0, 6.0);
        ASSERT_NEAR(w, vadAnalysisWindow[n] / 1073741824.0, 3.2e-7) << n;
    }
    EXPECT_EQ(int64_t(1) << 30, vadAnalysisWindow[80]);
    // Gain steps: entry k slews 40 (k/16)^3 dB per second at its rate.
    const double rates[8] = {48000, 44100, 32000, 24000, 22050, 16000, 11025, 8000};
    // The table is flat, 17 entries per rate in the order of rates. An entry is the gain per
    // sample times 2^30; k = 8 gives 5 dB per second.
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k <= 16; ++k)
        {
            const double dbPerSecond =
                20 * std::log10(agcGainTable[r * 17 + k] / 1073741824.0) * rates[r];
            ASSERT_NEAR(40 * std::pow(k / 16.0, 3), dbPerSecond, 0.002) << r << ", " << k;
        }
    for (int d = 0; d <= 90; ++d)
        ASSERT_NEAR(65536 * std::pow(10, d / 20.0), agcTargetLevelLinear[d], 0.5) << d;
    // Each step is half a dB, so entry 16 stands for 8 dB.
    for (int k = 0; k <= 16; ++k)
        ASSERT_NEAR(8388608 * std::pow(10, k / 40.0), agcDistanceToTargetIndex[k], 5) << k;
}

} // namespace
