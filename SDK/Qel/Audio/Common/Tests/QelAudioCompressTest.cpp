/*
 * Checks the compressor against worked samples and the fixed-point helpers against libm. A
 * percentage picks a stepped gain and a knee, and the record carries a peak from one call to the
 * next that sets how hard samples above the knee are squeezed. Construct therefore comes before a
 * sequence of Execute calls, and Disable or Reset acts on that same record. The fixed-point tests
 * keep no state and sweep Q15 ranges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "QelAudioCompress.h"
#include "QelAudioFixedPoint.h"

namespace
{

TEST(QelAudioCompressTest, Examples)
{
    // The expected values fit a straight line that takes knee..peak to knee..limit. At 100 percent
    // 20000 becomes 16000 + 4000 * 8000 / 16767 = 17908. At 200 percent -32768 * 1.99 gives the
    // peak 65208, which lands just under the limit of 32000.
    const struct
    {
        const char* name;
        uint32_t percent;
        bool disabled;
        std::vector<int16_t> in, out;
        int64_t peakAfter;
    } cases[] = {
        {"unity gain passes the knee", 100, false, {16000, -16000, 5}, {16000, -16000, 5}, 32767},
        {"unity gain above the knee", 100, false, {20000, -20000}, {17908, -17908}, 32767},
        {"1.59 maps the new peak to the limit", 150, false, {30000}, {29999}, 47699},
        {"full scale at 1.99 stays below full scale",
         200,
         false,
         {32767, -32768},
         {31999, -31999},
         65208},
        {"disabled copies", 200, true, {30000, -7}, {30000, -7}, 32767},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelAudioCompress compressor;
        ASSERT_EQ(&compressor, QelAudioCompressConstruct(&compressor, c.percent, 2));
        if (c.disabled)
            QelAudioCompressDisable(&compressor);
        std::vector<int16_t> out(c.in.size());
        QelAudioCompressExecute(c.in.data(), out.data(), static_cast<uint32_t>(c.in.size()),
                                &compressor);
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(c.peakAfter, compressor.peak);
    }
}

TEST(QelAudioCompressTest, PeakFallsByATenthPerCall)
{
    QelAudioCompress compressor;
    QelAudioCompressConstruct(&compressor, 150, 1);
    int16_t loud = 30000, quiet = 100;
    QelAudioCompressExecute(&loud, &loud, 1, &compressor);
    EXPECT_EQ(47699, compressor.peak);
    QelAudioCompressExecute(&quiet, &quiet, 1, &compressor);
    // The fall is a tenth of the excess over 32767, not of the whole peak: 47699 - 14932 / 10 =
    // 46205 with the fraction dropped.
    EXPECT_EQ(46205, compressor.peak);
    // Reset restores the peak; a bad channel count or record is refused.
    EXPECT_EQ(&compressor, QelAudioCompressReset(&compressor, 100, 1));
    EXPECT_EQ(32767, compressor.peak);
    EXPECT_EQ(nullptr, QelAudioCompressReset(&compressor, 100, 3));
    EXPECT_EQ(nullptr, QelAudioCompressReset(nullptr, 100, 1));
    QelAudioCompressDisable(nullptr);
}

TEST(QelAudioCompressTest, GainSteps)
{
    // Gains are Q30, so 1073741824 is 1.0 and 1202590842 is 1.12. The pairs 100/101, 141/142 and
    // 177/178 sit on either side of a step, and 1000 shows that the last step holds.
    const struct
    {
        uint32_t percent;
        int64_t gain, knee;
    } cases[] = {{0, 0, 16000},
                 {50, 536870912, 16000},
                 {100, 1073741824, 16000},
                 {101, 1202590842, 18000},
                 {126, 1352914698, 20000},
                 {141, 1513975971, 21000},
                 {142, 1707249500, 22000},
                 {177, 1900523028, 23000},
                 {178, 2136746229, 24000},
                 {1000, 2136746229, 24000}};
    for (const auto& c : cases)
    {
        QelAudioCompress compressor;
        QelAudioCompressConstruct(&compressor, c.percent, 1);
        EXPECT_EQ(c.gain, compressor.gain) << c.percent;
        EXPECT_EQ(c.knee, compressor.knee) << c.percent;
        EXPECT_EQ(c.knee + 8000, compressor.limit) << c.percent;
    }
}

TEST(QelAudioFixedPointTest, Examples)
{
    // Q15 in and out: 2048 / 32768 is 2^-4, hence -4 * 32768.
    EXPECT_EQ(-4 * 32768, QelAudioTableLookupLog2(2048));
    EXPECT_EQ(-111904, QelAudioTableLookupLog2(3072));
    EXPECT_EQ(32767, QelAudioAbs_s(-32768));
    EXPECT_EQ(5, QelAudioAbs_s(-5));
    // Counts the left shifts up to full 16-bit scale: 1 << 14 is 0x4000, which itself needs none.
    EXPECT_EQ(14, QelAudioEtsiNorm_s(1));
    EXPECT_EQ(0, QelAudioEtsiNorm_s(0x4000));
    EXPECT_EQ(15, QelAudioEtsiNorm_s(-1));
    EXPECT_EQ(15, QelAudioEtsiNorm_s(0));
    EXPECT_EQ(0, QelAudioEtsiNorm_s(-32768));
    // 0.5 (Q31) x 0.5 (Q15) = 0.25 (Q15).
    EXPECT_EQ(8192, QelAudioFixMul32x16(0x40000000, 16384));
    EXPECT_EQ(-8192, QelAudioFixMul32x16(0x40000000, -16384));
}

TEST(QelAudioFixedPointTest, LogarithmsFollowLibm)
{
    for (int x = 1; x <= 32767; ++x)
    {
        const double exact = std::log2(x / 32768.0) * 32768.0;
        ASSERT_NEAR(exact, QelAudioTableLookupLog2(x), 2.0) << x;
        // Mitchell's approximation errs by at most 0.086 in log2.
        ASSERT_NEAR(exact, QelAudioMitchellLog2(x), 0.09 * 32768) << x;
    }
    for (int a = 0; a >= -15 * 32768; a -= 37)
    {
        const double exact = 32768.0 * std::exp2(a / 32768.0);
        // The absolute part of the bound matters at the low end, where exact falls to 1.
        ASSERT_NEAR(exact, QelAudioTableLookupAntilog2(a), 2.0 + exact * 1e-4) << a;
        ASSERT_NEAR(exact, QelAudioMitchellAntilog2(a), exact * 0.07 + 1) << a;
    }
}

} // namespace
