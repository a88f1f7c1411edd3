/*
 * Constructs each encoder tuning record on the stack, reads its defaults through the getters, then
 * changes fields and reads them back. The rate controller test reuses one record throughout, so
 * its later steps build on the state that earlier ones left. Copies of that record are compared
 * with memcmp instead of field by field. The last test walks the edges of the QP bands that decide
 * the H.264 quality level.
 */
#include "QelEncoderTuning.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(QelEncoderTuningTest, RateControllerDefaultsAndQpRule)
{
    QelRateController rc;
    // The second argument is the QP limit that later calls are checked against: with 51, a maximum
    // of 51 passes and 52 is refused.
    QelRateControllerConstruct(&rc, 51);
    EXPECT_EQ(2u, QelRateControllerGetMethod(&rc));
    EXPECT_EQ(40u, QelRateControllerGetQpInit(&rc));
    EXPECT_EQ(15u, QelRateControllerGetQpMin(&rc));
    EXPECT_EQ(37u, QelRateControllerGetQpMax(&rc));
    EXPECT_EQ(60u, QelRateControllerGetAtbaMaxTl0Percentage(&rc));
    EXPECT_FALSE(QelRateControllerGetAutomaticMinMaxQpControl(&rc));
    EXPECT_EQ(0u, QelRateControllerGetBitRateRatio(&rc));
    EXPECT_EQ(0u, QelRateControllerGetMaxTargetLayerRate(&rc));
    EXPECT_EQ(1, rc.atbaOn);
    const uint32_t shares[4] = {60, 60, 20, 10};
    // Compares 4 x 4 = 16 bytes in place, so the field has to begin with these four 32-bit shares
    // in this order.
    EXPECT_EQ(0, memcmp(shares, rc.tlBitAllocationPercentage, sizeof shares));

    struct Case
    {
        uint32_t init, min, max;
        QelH264Status status;
    };
    const Case cases[] = {
        {30, 10, 45, QEL_H264_STATUS_Success},
        {30, 40, 35, QEL_H264_STATUS_GeneralError}, // minimum above maximum
        {52, 10, 45, QEL_H264_STATUS_GeneralError}, // above the limit
        {20, 52, 52, QEL_H264_STATUS_GeneralError},
        {51, 51, 51, QEL_H264_STATUS_Success},
        {5, 10, 45, QEL_H264_STATUS_Success}, // the initial QP may lie outside
    };
    for (const Case& c : cases)
    {
        // Puts the record in a known state that differs from every case, so a refused call that
        // still wrote one of its values shows up below.
        QelRateControllerSetQp(&rc, 1, 2, 3);
        EXPECT_EQ(c.status, QelRateControllerSetQp(&rc, c.init, c.min, c.max))
            << c.init << " " << c.min << " " << c.max;
        // The triple is taken whole or not at all: {52, 10, 45} fails on the initial QP alone, and
        // the getters must still return 1, 2 and 3.
        bool ok = c.status == QEL_H264_STATUS_Success;
        EXPECT_EQ(ok ? c.init : 1, QelRateControllerGetQpInit(&rc));
        EXPECT_EQ(ok ? c.min : 2, QelRateControllerGetQpMin(&rc));
        EXPECT_EQ(ok ? c.max : 3, QelRateControllerGetQpMax(&rc));
    }

    EXPECT_EQ(QEL_H264_STATUS_Success, QelRateControllerSetMode(&rc, 1));
    EXPECT_EQ(1u, QelRateControllerGetMethod(&rc));
    QelRateControllerSetAutomaticMinMaxQpControl(&rc, true);
    QelRateControllerSetBitRateRatio(&rc, 7);
    QelRateController copy;
    QelRateControllerConstructCopy(&copy, &rc);
    // The copy was uninitialised before, and memcmp looks at all its bytes, so a field left out of
    // the copy shows even if it has no getter. The three setters above move the record away from
    // its defaults first.
    EXPECT_EQ(0, memcmp(&rc, &copy, sizeof rc));

    QelRateControllerH263Construct(&rc, 31);
    EXPECT_EQ(1u, QelRateControllerGetMode(&rc));
    EXPECT_EQ(25u, QelRateControllerGetQpInit(&rc));
    EXPECT_EQ(2u, QelRateControllerGetQpMin(&rc));
    EXPECT_EQ(25u, QelRateControllerGetQpMax(&rc));
    // The limit is now 31, so 32 is refused although 2 and 25 are in order and in range.
    EXPECT_EQ(QEL_H264_STATUS_GeneralError, QelRateControllerSetQp(&rc, 32, 2, 25));
    // Assigning works on a live record: the copy still holds the earlier settings, and each byte
    // of them has to give way.
    QelRateControllerAssign(&copy, &rc);
    EXPECT_EQ(0, memcmp(&rc, &copy, sizeof rc));
}

TEST(QelEncoderTuningTest, MotionAndRefreshRecords)
{
    QelBasicMeCfg me;
    QelBasicMeCfgConstruct(&me);
    EXPECT_EQ(1u, QelBasicMeCfgGetMethod(&me));
    EXPECT_EQ(2u, QelBasicMeCfgGetAccuracyMode(&me));
    EXPECT_EQ(8u, QelBasicMeCfgGetSearchRangeX(&me));
    EXPECT_EQ(8u, QelBasicMeCfgGetSearchRangeY(&me));
    EXPECT_EQ(1u, QelBasicMeCfgGetNonSqrBlkMode(&me));
    EXPECT_FALSE(QelBasicMeCfgIsEarlyExitOn(&me) || QelBasicMeCfgIsEarlySkipOn(&me) ||
                 QelBasicMeCfgGetIsSearchBackgroundOn(&me) ||
                 QelBasicMeCfgGetIsCoeffZeroingOn(&me));
    // Unequal ranges, so that swapped X and Y would be noticed in the copy.
    EXPECT_EQ(QEL_H264_STATUS_Success, QelBasicMeCfgSetSearchRange(&me, 16, 12));
    EXPECT_EQ(QEL_H264_STATUS_Success, QelBasicMeCfgSetEarlySkipOn(&me, true));
    QelBasicMeCfg meCopy;
    QelBasicMeCfgConstructCopy(&meCopy, &me);
    EXPECT_EQ(16u, QelBasicMeCfgGetSearchRangeX(&meCopy));
    EXPECT_EQ(12u, QelBasicMeCfgGetSearchRangeY(&meCopy));
    EXPECT_TRUE(QelBasicMeCfgIsEarlySkipOn(&meCopy));

    QelHMeCfg hme;
    QelHMeCfgConstruct(&hme);
    EXPECT_EQ(1u, QelHMeCfgGetSparseX(&hme));
    EXPECT_EQ(1u, QelHMeCfgGetSparseY(&hme));
    EXPECT_EQ(8u, QelHMeCfgGetSrX(&hme));
    EXPECT_EQ(8u, QelHMeCfgGetSrY(&hme));
    EXPECT_EQ(2u, QelHMeCfgGetHmeNumLyrs(&hme));

    QelNewBlockQualityEnhancer nbq;
    QelNewBlockQualityEnhancerConstruct(&nbq, true, 100, 16);
    EXPECT_TRUE(QelNewBlockQualityEnhancerEnabled(&nbq));
    EXPECT_EQ(100u, QelNewBlockQualityEnhancerGetQpDelta(&nbq));
    EXPECT_EQ(16u, QelNewBlockQualityEnhancerGetThresh(&nbq));

    QelBkgRefresh bkg;
    QelBkgRefreshConstruct(&bkg);
    EXPECT_EQ(1u, QelBkgRefreshGetQpStep(&bkg));
    EXPECT_EQ(25u, QelBkgRefreshGetMinQp(&bkg));
    EXPECT_TRUE(QelBkgRefreshGetFlatBkgCleanup(&bkg));
    QelBkgRefreshSetQpStep(&bkg, 30); // stored unchecked
    EXPECT_EQ(30u, QelBkgRefreshGetQpStep(&bkg));
}

TEST(QelEncoderTuningTest, QpToQualityLevel)
{
    // Each pair of entries is the first and last QP of a band: 0 to 17 gives 4, 18 to 22 gives 3,
    // 23 to 32 gives 2 and 33 to 51 gives 1. A bound moved by one breaks an entry.
    const uint32_t table[][2] = {{0, 4},  {17, 4}, {18, 3}, {22, 3},
                                 {23, 2}, {32, 2}, {33, 1}, {51, 1}};
    for (auto [qp, quality] : table)
    {
        EXPECT_EQ(quality, QelVideoQualityGetH264VideoQuality(qp)) << "QP " << qp;
        EXPECT_EQ(0u, QelVideoQualityGetH263VideoQuality(qp));
    }
}

} // namespace
