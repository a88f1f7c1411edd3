// The nominal and maximum rate curves against the published reference
// values, and the split of a total rate over layers.
#include <gtest/gtest.h>

#include <memory>

#include "QelH264EncRate.h"

namespace
{

struct CurveCase
{
    uint32_t width, height, fps;
    uint32_t nominal[3], maximum[3]; // for 1, 2 and 3 layers
};

// Reference table of the rate curve (kbps).
const CurveCase kReference[] = {
    {352, 288, 30, {174, 200, 230}, {582, 670, 770}},
    {640, 480, 30, {278, 320, 368}, {826, 950, 1092}},
    {1280, 720, 30, {870, 1000, 1150}, {1740, 2000, 2300}},
    {1280, 720, 15, {609, 700, 805}, {1218, 1400, 1610}},
    {1920, 1080, 60, {2479, 2850, 3277}, {5220, 6000, 6900}},
    {176, 144, 30, {50, 57, 66}, {225, 258, 297}},
};

TEST(QelH264EncRate, ReferenceTable)
{
    for (const CurveCase& c : kReference)
        for (uint32_t layers = 1; layers <= 3; layers++)
        {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps << " "
                                            << layers << " layers");
            EXPECT_EQ(QelGetNominalBitrate(c.width, c.height, c.fps, layers),
                      c.nominal[layers - 1]);
            EXPECT_EQ(QelH264EncoderCheckNominalBitrate(c.width, c.height, c.fps, layers),
                      c.nominal[layers - 1]);
            EXPECT_EQ(QelGetMaxBitrate(c.width, c.height, c.fps, layers), c.maximum[layers - 1]);
        }
}

TEST(QelH264EncRate, EdgesOfTheCurve)
{
    struct Case
    {
        uint32_t width, height, fps, layers, nominal, maximum;
    };
    const Case cases[] = {
        // e = 1687: the first row's quotient is 0.
        {160, 90, 30, 1, 50, 200},
        {160, 90, 60, 3, 86, 396},
        // e = 562 and below: 10000 / 190000 bit/s before the corrections,
        // then the floors of 50 and 110.
        {64, 64, 30, 2, 50, 190},
        {64, 64, 5, 1, 50, 110},
        // fps 0 keeps 40 % of the base rate (1000000 / 2000000 at 720p).
        {1280, 720, 0, 2, 400, 800},
        // Above the last row the line extends upwards (e = 486000).
        {3840, 1080, 30, 2, 3358, 7402},
        // Zero size: the first row, floored.
        {0, 0, 30, 2, 50, 190},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps);
        EXPECT_EQ(QelGetNominalBitrate(c.width, c.height, c.fps, c.layers), c.nominal);
        EXPECT_EQ(QelGetMaxBitrate(c.width, c.height, c.fps, c.layers), c.maximum);
    }
}

class QelH264EncRateSplit : public testing::Test
{
  protected:
    void SetUp() override
    {
        enc_ = std::make_unique<QelH264Encoder>();
        ASSERT_TRUE(QelH264EncoderSyncConstruct_(enc_.get()));
    }
    void TearDown() override { QelH264EncoderSyncDestruct_(enc_.get()); }

    void Layers(uint32_t numSLyrs, uint32_t numQLyrs, uint32_t baseRatio, uint32_t ratio)
    {
        enc_->numSLyrs = numSLyrs;
        for (uint32_t s = 0; s < QEL_H264_ENC_MAX_SLYRS; s++)
        {
            enc_->sLyrCfg[s].numQLyrs = uint8_t(numQLyrs);
            for (uint32_t q = 0; q < QEL_H264_ENC_MAX_QLYRS; q++)
            {
                enc_->sLyrCfg[s].qLyrCfg[q].rateController.bitRateRatio =
                    s == 0 && q == 0 ? baseRatio : ratio;
                enc_->sqLyrRate[s][q] = 9999;
            }
        }
    }

    std::unique_ptr<QelH264Encoder> enc_;
};

TEST_F(QelH264EncRateSplit, SharesChainThePercentages)
{
    struct Case
    {
        uint32_t numQLyrs, sFirst, qFirst, sLast, qLast, total, baseRatio, ratio;
        uint32_t rates[3][2]; // 9999: not visited
    };
    const Case cases[] = {
        // Default ratios: 100, then 200 % of the layer below.
        {1, 0, 0, 2, 0, 700, 100, 200, {{100, 9999}, {200, 9999}, {400, 9999}}},
        {1, 0, 0, 2, 0, 0, 100, 200, {{0, 9999}, {0, 9999}, {0, 9999}}},
        // The first visited layer's share is its own ratio: 200 : 400.
        {1, 1, 0, 2, 0, 900, 100, 200, {{9999, 9999}, {300, 9999}, {600, 9999}}},
        // Two quality layers: (0,1), (1,0), (1,1), (2,0) at 200, 400, 800, 1600.
        {2, 0, 1, 2, 0, 1500, 100, 200, {{9999, 100}, {200, 400}, {800, 9999}}},
        // One spatial layer: from qFirst to qLast.
        {2, 0, 0, 0, 1, 300, 100, 200, {{100, 200}, {9999, 9999}, {9999, 9999}}},
        // Truncating division.
        {1, 0, 0, 2, 0, 100, 100, 150, {{21, 9999}, {31, 9999}, {47, 9999}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "total " << c.total << " from " << c.sFirst << "/" << c.qFirst);
        Layers(3, c.numQLyrs, c.baseRatio, c.ratio);
        QelH264EncoderCalculateBitrateForTargetLayer(enc_.get(), c.sFirst, c.qFirst, c.sLast,
                                                     c.qLast, c.total);
        for (uint32_t s = 0; s < 3; s++)
            for (uint32_t q = 0; q < 2; q++)
                EXPECT_EQ(enc_->sqLyrRate[s][q], c.rates[s][q]) << s << "/" << q;
    }
}

TEST_F(QelH264EncRateSplit, EmptyRangeChangesNothing)
{
    Layers(3, 1, 100, 200);
    QelH264EncoderCalculateBitrateForTargetLayer(enc_.get(), 2, 0, 1, 0, 700);
    for (const auto& row : enc_->sqLyrRate)
        for (uint32_t rate : row)
            EXPECT_EQ(rate, 9999u);
}

TEST_F(QelH264EncRateSplit, EncoderRatesFollowSizeFrameRateAndLayers)
{
    enc_->cfg.width = 1280;
    enc_->cfg.height = 720;
    enc_->fps = 15;
    enc_->numSLyrs = 3;
    EXPECT_EQ(QelH264EncoderGetNominalBitrate(enc_.get()), 805u);
    EXPECT_EQ(QelH264EncoderGetPreferredBitrate(enc_.get()), 1610u);
    enc_->numSLyrs = 1;
    enc_->fps = 30;
    EXPECT_EQ(QelH264EncoderGetNominalBitrate(enc_.get()), 870u);
    EXPECT_EQ(QelH264EncoderGetPreferredBitrate(enc_.get()), 1740u);
}

} // namespace
