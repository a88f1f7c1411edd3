// Configuration records: defaults, construction failures, the range checks
// of the setters (a refused value leaves the field as it was) and copies that
// keep the encoder-written sizes of the destination.
#include <gtest/gtest.h>

#include <functional>

#include "QelH264EncCfg.h"

namespace
{

// A refused construction returns null but still fills the record, so the getters can be checked in
// the failing rows as well. Only the bad argument is replaced: 33 or 0 threads reads back as 1,
// and a zero width or height reads back as 16, while the other two arguments are stored as passed.
TEST(QelH264EncCfg, ConstructionRefusesBadThreadCountsAndSizes)
{
    struct Case
    {
        uint32_t threads, width, height;
        bool ok;
        // These are the expected getter values for accepted and refused rows alike. For example, 2
        // threads at 0x480 is refused, yet reads back as 2 threads at 16x480.
        uint32_t storedThreads, storedWidth, storedHeight;
    } cases[] = {
        {4, 640, 480, true, 4, 640, 480},   {32, 640, 480, true, 32, 640, 480},
        {33, 640, 480, false, 1, 640, 480}, {0, 640, 480, false, 1, 640, 480},
        {2, 0, 480, false, 2, 16, 480},     {2, 640, 0, false, 2, 640, 16},
    };
    for (const Case& c : cases)
    {
        // The record is local to the iteration, so a value stored by one row cannot satisfy the
        // checks of the next.
        QelH264EncCfg cfg;
        const bool ok = QelH264EncCfgConstruct(&cfg, c.threads, c.width, c.height) != nullptr;
        EXPECT_EQ(c.ok, ok) << c.threads << " " << c.width << "x" << c.height;
        EXPECT_EQ(c.storedThreads, QelH264EncCfgGetMaxThreads(&cfg));
        EXPECT_EQ(c.storedWidth, QelH264EncCfgGetWidth(&cfg));
        EXPECT_EQ(c.storedHeight, QelH264EncCfgGetHeight(&cfg));
    }
}

// Pins the values a caller gets without setting anything. The refused rows of the setter test
// below expect these same numbers, so a changed default has to be changed there too.
TEST(QelH264EncCfg, DefaultStreamRecord)
{
    QelH264EncCfg cfg;
    QelH264EncCfgConstructDefault(&cfg);
    EXPECT_EQ(352u, cfg.width);
    EXPECT_EQ(288u, cfg.height);
    EXPECT_EQ(1, cfg.autoConfigureSynthetic);
    EXPECT_EQ(1, cfg.tailSliceAggregationOn);
    EXPECT_EQ(1u, QelH264EncCfgGetCpuProfile(&cfg));
    EXPECT_EQ(4, cfg.computeLevelCounter);
    EXPECT_EQ(2u, QelH264EncCfgGetActiveCodecVersion(&cfg));
    EXPECT_EQ(1, QelH264EncCfgGetSpatialFilter(&cfg));
    EXPECT_EQ(1u, QelH264EncCfgGetBkgRefreshQpStep(&cfg));
    EXPECT_EQ(25u, QelH264EncCfgGetBkgRefreshMinQp(&cfg));
    EXPECT_TRUE(QelH264EncCfgGetBkgRefreshFlatBkgCleanup(&cfg));
    EXPECT_TRUE(QelH264EncCfgTFilterIsOn(&cfg));
    const QelOperatingMode* mode = QelH264EncCfgGetOperatingModeConst(&cfg);
    // The check is on the sum of the three modes, which has to be 3, as with three ones: 1 + 1 + 1
    // - 2 = 1.
    EXPECT_EQ(1u, mode->complexity + mode->bitrate + mode->scalability - 2);
    // The stream record switches both on; their own constructors do not.
    EXPECT_TRUE(QelH264EncCfgGetGdOn(&cfg));
    // The stream record's constructor has to set both flags itself, because the two sub-records
    // are off after their own constructors, as the separate objects below show.
    EXPECT_TRUE(QelH264EncCfgGetAfrOn(&cfg));
    QelGdCfg gd;
    QelAfrCfg afr;
    // The constructors return the record they were given, so the flag can be read straight through
    // the returned pointer.
    EXPECT_EQ(0, QelGdCfgConstruct(&gd)->on);
    EXPECT_EQ(0, QelAfrCfgConstruct(&afr)->on);
    EXPECT_EQ(120u, afr.lowFps);
    EXPECT_EQ(3u, gd.lowestTemporalLevel);
    // The thresholds are indexed by temporal level. At each level the two-level drop needs a
    // higher QP than the one-level drop, for example 37 against 44 at level 0 and 40 against 48 at
    // level 3.
    const uint32_t one[4] = {37, 37, 39, 40}, two[4] = {44, 44, 46, 48};
    for (uint32_t t = 0; t < 4; t++)
    {
        EXPECT_EQ(one[t], QelH264EncCfgGetGdDropOneLevelQpThresh(&cfg, t));
        EXPECT_EQ(two[t], QelH264EncCfgGetGdDropTwoLevelsQpThresh(&cfg, t));
        EXPECT_EQ(30u, QelH264EncCfgGetGdQpLowerThresh(&cfg, t));
    }
    // Both outputs start at 0, so a getter that left them alone on a null record would give a
    // product of 0. A product of 1 is possible only when both are 1, the square sample aspect
    // ratio.
    uint16_t w = 0, h = 0;
    QelH264EncCfgGetSar(nullptr, &w, &h);
    EXPECT_EQ(1, w * h);
}

// A setter on a fresh record, its status, and the value its getter then reads.
struct SetterCase
{
    const char* name;
    // Takes the record as its argument, so that each row can be applied to a record built just
    // before the call.
    std::function<QelH264Status(QelH264EncCfg*)> set;
    // Held as a plain int so that the rows can give the status as a number; different refusals
    // return different codes, such as 1 for a bad range and 2 for the aspect ratio 0:1.
    int status;
    std::function<uint32_t(const QelH264EncCfg*)> get;
    // For a refused call this is normally the default from the test above, which shows that the
    // setter did not write before it checked.
    uint32_t expected;
};

// Runs each row on a new default record, so rows do not depend on their order. Limits are tested
// in pairs on either side: QP step 20 and 21, minimum QP 50 and 51, low frame rate 120 and 121 as
// well as 1 and 0.
TEST(QelH264EncCfg, SettersCheckTheirRanges)
{
    const auto lowFps = [](const QelH264EncCfg* c) { return QelH264EncCfgGetAfrLowFps(c); };
    const auto step = [](const QelH264EncCfg* c) { return QelH264EncCfgGetBkgRefreshQpStep(c); };
    const auto minQp = [](const QelH264EncCfg* c) { return QelH264EncCfgGetBkgRefreshMinQp(c); };
    // The valid temporal levels are 0 to 3, so 3 is accepted and 4 is refused with the field still
    // at its default of 3.
    const auto lowest = [](const QelH264EncCfg* c)
    { return QelH264EncCfgGetGdLowestTemporalLevel(c); };
    // Packs both dimensions into one number so that a single getter covers them: 640x16 becomes
    // 640 * 1000 + 16 = 640016. The height has to stay below 1000 for the two parts to remain
    // separate.
    const auto size = [](const QelH264EncCfg* c) { return c->width * 1000 + c->height; };
    // The resolution is the exception to refused values leaving the field alone. Setting 640x0
    // returns 1 but stores 640 and puts 16 in place of the zero, so the old 352x288 is gone. A
    // refused temporal index reads a valid neighbour instead: after index 4 the two-level
    // threshold at 3 is still 48 and the lower threshold at 0 is still 30.
    const SetterCase cases[] = {
        {"resolution 0x0", [](QelH264EncCfg* c) { return QelH264EncCfgSetResolution(c, 0, 0); }, 1,
         size, 16016},
        {"resolution 640x0", [](QelH264EncCfg* c) { return QelH264EncCfgSetResolution(c, 640, 0); },
         1, size, 640016},
        {"threads 33", [](QelH264EncCfg* c) { return QelH264EncCfgSetMaxThreads(c, 33); }, 1,
         [](const QelH264EncCfg* c) { return c->maxThreads; }, 1},
        {"QP step 20", [](QelH264EncCfg* c) { return QelH264EncCfgSetBkgRefreshQPStep(c, 20); }, 0,
         step, 20},
        {"QP step 21", [](QelH264EncCfg* c) { return QelH264EncCfgSetBkgRefreshQPStep(c, 21); }, 1,
         step, 1},
        {"min QP 50", [](QelH264EncCfg* c) { return QelH264EncCfgSetBkgRefreshMinQp(c, 50); }, 0,
         minQp, 50},
        {"min QP 51", [](QelH264EncCfg* c) { return QelH264EncCfgSetBkgRefreshMinQp(c, 51); }, 1,
         minQp, 25},
        {"low fps 120", [](QelH264EncCfg* c) { return QelH264EncCfgSetAfrLowFps(c, 120); }, 0,
         lowFps, 120},
        {"low fps 1", [](QelH264EncCfg* c) { return QelH264EncCfgSetAfrLowFps(c, 1); }, 0, lowFps,
         1},
        {"low fps 121", [](QelH264EncCfg* c) { return QelH264EncCfgSetAfrLowFps(c, 121); }, 1,
         lowFps, 120},
        // The adaptive frame rate divides the input rate by it.
        {"low fps 0", [](QelH264EncCfg* c) { return QelH264EncCfgSetAfrLowFps(c, 0); }, 1, lowFps,
         120},
        {"lowest level 3",
         [](QelH264EncCfg* c) { return QelH264EncCfgSetGdLowestTemporalLevel(c, 3); }, 0, lowest,
         3},
        {"lowest level 4",
         [](QelH264EncCfg* c) { return QelH264EncCfgSetGdLowestTemporalLevel(c, 4); }, 1, lowest,
         3},
        {"drop one t3",
         [](QelH264EncCfg* c) { return QelH264EncCfgSetGdDropOneLevelQpThresh(c, 3, 99); }, 0,
         [](const QelH264EncCfg* c) { return QelH264EncCfgGetGdDropOneLevelQpThresh(c, 3); }, 99},
        {"drop two t4",
         [](QelH264EncCfg* c) { return QelH264EncCfgSetGdDropTwoLevelsQpThresh(c, 4, 99); }, 1,
         [](const QelH264EncCfg* c) { return QelH264EncCfgGetGdDropTwoLevelsQpThresh(c, 3); }, 48},
        {"lower t4", [](QelH264EncCfg* c) { return QelH264EncCfgSetGdQpLowerThresh(c, 4, 1); }, 1,
         [](const QelH264EncCfg* c) { return QelH264EncCfgGetGdQpLowerThresh(c, 0); }, 30},
        {"SAR 0:1", [](QelH264EncCfg* c) { return QelH264EncCfgSetSar(c, 0, 1); }, 2,
         [](const QelH264EncCfg* c) { return uint32_t(c->sarWidth * 100 + c->sarHeight); }, 101},
        {"SAR 16:11", [](QelH264EncCfg* c) { return QelH264EncCfgSetSar(c, 16, 11); }, 0,
         [](const QelH264EncCfg* c) { return uint32_t(c->sarWidth * 100 + c->sarHeight); }, 1611},
        {"codec version 7",
         [](QelH264EncCfg* c) { return QelH264EncCfgSetActiveCodecVersion(c, 7); }, 0,
         [](const QelH264EncCfg* c) { return QelH264EncCfgGetActiveCodecVersion(c); }, 7},
        {"dynamic range",
         [](QelH264EncCfg* c)
         { return QelH264EncCfgSetDynamicRangeParameters(c, 16, 235, 3, 140); },
         0,
         [](const QelH264EncCfg* c)
         {
             // Each field gets its own decimal places, so one comparison checks all four: 16 + 235
             // * 1000 + 3 * 1000000 + 140 * 10000000 = 1403235016. That still fits in 32 unsigned
             // bits; a slope of 430 or more would wrap.
             return uint32_t(QelH264EncCfgGetdynamicRangeMinY(c) +
                             QelH264EncCfgGetdynamicRangeMaxY(c) * 1000u +
                             QelH264EncCfgGetdynamicRangeOffsetY(c) * 1000000u +
                             QelH264EncCfgGetdynamicRangeBase128SlopeY(c) * 10000000u);
         },
         16 + 235000 + 3000000 + 1400000000u},
    };
    for (const SetterCase& c : cases)
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstructDefault(&cfg);
        // The setter has to run before the getter, since the getter reads what the setter left in
        // the record. Both are non-fatal checks, so one bad row does not hide the rows after it.
        EXPECT_EQ(c.status, c.set(&cfg)) << c.name;
        EXPECT_EQ(c.expected, c.get(&cfg)) << c.name;
    }
}

// A null record has to be reported through the status instead of being written to. This covers
// setters of the degradation, frame rate, aspect ratio, version and dynamic range fields.
TEST(QelH264EncCfg, NullRecordsGiveGeneralError)
{
    // The range-checked arguments lie within the limits tested above, such as level 1 and a low
    // frame rate of 30, so the null record is what causes the error.
    const std::function<QelH264Status()> calls[] = {
        [] { return QelH264EncCfgSetGdOn(nullptr, true); },
        [] { return QelH264EncCfgSetGdLowestTemporalLevel(nullptr, 1); },
        [] { return QelH264EncCfgSetGdQpLowerThresh(nullptr, 0, 1); },
        [] { return QelH264EncCfgSetAfrLowFps(nullptr, 30); },
        [] { return QelH264EncCfgSetAfrOn(nullptr, true); },
        [] { return QelH264EncCfgSetSar(nullptr, 1, 1); },
        [] { return QelH264EncCfgSetActiveCodecVersion(nullptr, 1); },
        [] { return QelH264EncCfgSetDynamicRangeParametersDefault(nullptr); },
        [] { return QelH264EncCfgSetEfficientEnhLyrCoding(nullptr, 1); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(QEL_H264_STATUS_GeneralError, call());
}

// Assignment copies the settings, but the sizes in the destination belong to the encoder that
// wrote them and must survive. The test gives source and destination different sizes, so a plain
// structure copy would fail it.
TEST(QelH264EncCfg, AssignmentKeepsTheDerivedSizes)
{
    QelH264EncCfg src, dst;
    QelH264EncCfgConstruct(&src, 8, 1280, 720);
    // Written directly into the fields, as the encoder would do it: 1280 / 16 = 80 and 720 / 16 =
    // 45 macroblocks.
    src.widthInMbs = 80;
    src.heightInMbs = 45;
    QelH264EncCfgSetAfrLowFps(&src, 5);
    QelOperatingModeSetComplexity(&src.operatingMode, 2);
    QelH264EncCfgConstructDefault(&dst);
    // The macroblock counts of the default 352x288 picture, 22 and 18. They must not match the
    // source's 80 and 45, or the checks after the assignment would prove nothing.
    dst.widthInMbs = 22;
    dst.heightInMbs = 18;
    QelH264EncCfgAssign(&dst, &src);
    EXPECT_EQ(1280u, dst.width);
    EXPECT_EQ(8u, dst.maxThreads);
    EXPECT_EQ(5u, dst.afr.lowFps);
    EXPECT_EQ(2u, QelOperatingModeGetComplexity(&dst.operatingMode));
    // The destination now has a width of 1280 but still 22 macroblocks across. The two disagree
    // after an assignment until the macroblock counts are written again.
    EXPECT_EQ(22, dst.widthInMbs);
    EXPECT_EQ(18, dst.heightInMbs);
    // A copy-constructed record has no earlier sizes to keep, so its macroblock counts start at 0
    // and do not take over the 80 and 45 of the source.
    QelH264EncCfg copy;
    QelH264EncCfgConstructCopy(&copy, &src);
    EXPECT_EQ(0, copy.widthInMbs);
    EXPECT_EQ(720u, copy.height);

    // Spatial layer records follow the same rule, but here the kept fields are the width and
    // height themselves: the temporal mode moves from a to b while b stays 320x180.
    QelH264EncSLyrCfg a, b;
    QelH264EncSLyrCfgConstructDefault(&a);
    QelH264EncSLyrCfgConstructDefault(&b);
    a.width = 640;
    a.height = 360;
    QelH264EncSLyrCfgSetTMode(&a, 2);
    b.width = 320;
    b.height = 180;
    // Assignment returns its destination, which lets null stand for failure in the two calls at
    // the end.
    ASSERT_EQ(&b, QelH264EncSLyrCfgAssign(&b, &a));
    EXPECT_EQ(2u, QelH264EncSLyrCfgGetTMode(&b));
    EXPECT_EQ(320u, b.width);
    EXPECT_EQ(180u, b.height);
    EXPECT_EQ(nullptr, QelH264EncSLyrCfgAssign(nullptr, &a));
    // A null source is refused as well, so both the assignment and the copy constructor report a
    // missing record by returning null.
    EXPECT_EQ(nullptr, QelH264EncSLyrCfgConstructCopy(&b, nullptr));
}

// Checks the defaults of a spatial layer with its temporal and quality layers, then runs the layer
// setters through a table like the one for the stream record.
TEST(QelH264EncCfg, SpatialLayerDefaultsAndSetters)
{
    QelH264EncSLyrCfg cfg;
    EXPECT_EQ(nullptr, QelH264EncSLyrCfgConstructDefault(nullptr));
    ASSERT_NE(nullptr, QelH264EncSLyrCfgConstruct(&cfg, 0));
    EXPECT_EQ(1u, QelH264EncSLyrCfgGetSMode(&cfg));
    EXPECT_EQ(1, QelH264EncSLyrCfgGetNumQLyrs(&cfg));
    EXPECT_EQ(4u, QelH264EncSLyrCfgGetTMode(&cfg));
    EXPECT_EQ(1u, QelH264EncSLyrCfgGetPreprocess(&cfg));

    // One row per temporal layer. The search ranges shrink towards the higher layers, from 16 to 8
    // and from 16 to 4 for hmeRange, and each value is expected for both X and Y.
    struct TRow
    {
        uint32_t iSkip, iCoding, accuracy, range, hmeRange;
    } rows[4] = {{1, 1, 2, 16, 16}, {1, 1, 2, 16, 8}, {2, 1, 2, 8, 8}, {2, 1, 1, 8, 4}};
    for (uint32_t t = 0; t < 4; t++)
    {
        const QelH264EncTLyrCfg* tl = QelH264EncSLyrCfgGetEncTLyrCfg(&cfg, t);
        EXPECT_EQ(rows[t].iSkip, QelH264EncTLyrCfgGetISkipMode(tl)) << t;
        EXPECT_EQ(rows[t].iCoding, QelH264EncTLyrCfgGetICodingMode(tl)) << t;
        EXPECT_EQ(rows[t].accuracy, QelH264EncTLyrCfgMeCfgGetAccuracyMode(tl)) << t;
        EXPECT_EQ(rows[t].range, QelH264EncTLyrCfgMeCfgGetSearchRangeX(tl)) << t;
        EXPECT_EQ(rows[t].range, QelH264EncTLyrCfgMeCfgGetSearchRangeY(tl)) << t;
        EXPECT_EQ(rows[t].hmeRange, QelH264EncTLyrCfgMeCfgGetHmeSrX(tl)) << t;
        EXPECT_EQ(rows[t].hmeRange, QelH264EncTLyrCfgMeCfgGetHmeSrY(tl)) << t;
        EXPECT_EQ(2u, QelH264EncTLyrCfgMeCfgGetHmeNumLyrs(tl));
        EXPECT_EQ(2u, tl->meCfg.basic.method);
        EXPECT_EQ(1u, QelH264EncTLyrCfgMeCfgGetNonSqrBlkMode(tl));
        EXPECT_TRUE(QelH264EncTLyrCfgMeCfgIs8x8(tl));
        EXPECT_FALSE(QelH264EncTLyrCfgMeCfgIs4x4(tl));
        EXPECT_TRUE(QelH264EncTLyrCfgMeCfgIsEarlySkipOn(tl));
    }
    // The record at index 1 is filled with defaults although the layer count is only 1, so raising
    // the count later finds a usable record there.
    const QelH264EncQLyrCfg* q = QelH264EncSLyrCfgGetEncQLyrCfg(&cfg, 1);
    EXPECT_EQ(40u, q->rateController.qpInit);
    EXPECT_EQ(15u, q->rateController.qpMin);
    EXPECT_EQ(37u, q->rateController.qpMax);
    // 51 is the highest QP that H.264 allows for 8-bit video.
    EXPECT_EQ(51u, q->rateController.qpLimit);
    EXPECT_EQ(100u, q->newBlockQualityEnhancer.qpDelta);
    EXPECT_EQ(16u, q->newBlockQualityEnhancer.thresh);
    EXPECT_TRUE(QelH264EncQLyrCfgIsDblkOffsetEnabled(q));

    // An index past the end has its own status: 7 for quality layer 2 and 8 for temporal layer 4,
    // while a null record gives 1. The refused rows read the last valid slot to show it was not
    // touched. Quality slot 1 has a bit rate ratio of 0 until the constant record is stored there,
    // which makes it 100; temporal slot 3 goes from skip mode 2 to 0 in the same way.
    struct Case
    {
        const char* name;
        std::function<QelH264Status(QelH264EncSLyrCfg*)> set;
        int status;
        std::function<uint32_t(QelH264EncSLyrCfg*)> get;
        uint32_t expected;
    } cases[] = {
        {"sMode 0", [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetSMode(c, 0); }, 1,
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgGetSMode(c); }, 1},
        {"0 quality layers",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetNumQLyrs(c, 0); }, 0,
         [](QelH264EncSLyrCfg* c) { return uint32_t(QelH264EncSLyrCfgGetNumQLyrs(c)); }, 0},
        {"3 quality layers",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetNumQLyrs(c, 3); }, 1,
         [](QelH264EncSLyrCfg* c) { return uint32_t(QelH264EncSLyrCfgGetNumQLyrs(c)); }, 1},
        {"tMode 5", [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetTMode(c, 5); }, 1,
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgGetTMode(c); }, 4},
        {"tMode 0 counts 0 layers",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetTMode(c, 0); }, 0,
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgGetNumTLyrs(c); }, 0},
        {"tMode 3 counts 3 layers",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetTMode(c, 3); }, 0,
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgGetNumTLyrs(c); }, 3},
        {"quality layer 2",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetEncQLyrCfg(c, 2, &defaultQLyrCfg); },
         7, [](QelH264EncSLyrCfg* c) { return c->qLyrCfg[1].rateController.bitRateRatio; }, 0},
        {"quality layer NULL",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetEncQLyrCfg(c, 1, nullptr); }, 1,
         [](QelH264EncSLyrCfg* c) { return c->qLyrCfg[1].rateController.bitRateRatio; }, 0},
        {"quality layer 1",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetEncQLyrCfg(c, 1, &defaultQLyrCfg); },
         0, [](QelH264EncSLyrCfg* c) { return c->qLyrCfg[1].rateController.bitRateRatio; }, 100},
        {"temporal layer 4",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetEncTLyrCfg(c, 4, &defaultTLyrCfg); },
         8, [](QelH264EncSLyrCfg* c) { return c->tLyrCfg[3].iSkipMode; }, 2},
        {"temporal layer 3",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetEncTLyrCfg(c, 3, &defaultTLyrCfg); },
         0, [](QelH264EncSLyrCfg* c) { return c->tLyrCfg[3].iSkipMode; }, 0},
        {"max target rate",
         [](QelH264EncSLyrCfg* c) { return QelH264EncSLyrCfgSetMaxTargetLayerRate(c, 900); }, 0,
         [](QelH264EncSLyrCfg* c) { return c->qLyrCfg[0].rateController.maxTargetLayerRate; }, 900},
        {"CABAC",
         [](QelH264EncSLyrCfg* c) { return QelH264EncQLyrCfgSetEcMode(&c->qLyrCfg[0], 1); }, 0,
         [](QelH264EncSLyrCfg* c) { return QelH264EncQLyrCfgGetEcMode(&c->qLyrCfg[0]); }, 1},
        {"ec mode 2",
         [](QelH264EncSLyrCfg* c) { return QelH264EncQLyrCfgSetEcMode(&c->qLyrCfg[0], 2); }, 1,
         [](QelH264EncSLyrCfg* c) { return QelH264EncQLyrCfgGetEcMode(&c->qLyrCfg[0]); }, 0},
    };
    for (const Case& c : cases)
    {
        // Built anew for each row, because several rows change the same slot and expect to start
        // from its default.
        QelH264EncSLyrCfg rec;
        QelH264EncSLyrCfgConstructDefault(&rec);
        EXPECT_EQ(c.status, c.set(&rec)) << c.name;
        EXPECT_EQ(c.expected, c.get(&rec)) << c.name;
    }
}

// Pins the two constant records which the setter table above copies into layers. They are not what
// the layer constructor produces: here the skip mode is 0 and 4x4 search is on, whereas a
// constructed layer has skip mode 1 or 2 and 4x4 search off.
TEST(QelH264EncCfg, ConstantLayerRecords)
{
    const QelH264EncTLyrCfg& t = defaultTLyrCfg;
    EXPECT_EQ(0, t.qpDelta);
    EXPECT_EQ(0u, t.iSkipMode + t.iCodingMode);
    EXPECT_EQ(2u, t.meCfg.basic.method);
    EXPECT_EQ(2u, t.meCfg.basic.accuracyMode);
    EXPECT_EQ(16u, t.meCfg.basic.searchRangeX);
    EXPECT_EQ(16u, t.meCfg.basic.searchRangeY);
    EXPECT_EQ(0u, t.meCfg.basic.nonSqrBlkMode);
    EXPECT_EQ(1, t.meCfg.basic.earlySkip);
    EXPECT_EQ(0, t.meCfg.basic.earlyExit + t.meCfg.basic.searchBackground +
                     t.meCfg.basic.coeffZeroing);
    EXPECT_EQ(2u, t.meCfg.hme.sparseX);
    EXPECT_EQ(8u, t.meCfg.hme.srY);
    // The bitwise AND is 1 only if both flags have their lowest bit set.
    EXPECT_EQ(1, t.meCfg.me8x8 & t.meCfg.me4x4);

    const QelRateController& rc = defaultQLyrCfg.rateController;
    EXPECT_EQ(0u, defaultQLyrCfg.ecMode);
    EXPECT_EQ(2u, rc.method);
    EXPECT_EQ(40u, rc.qpInit);
    EXPECT_EQ(1, rc.atbaOn);
    EXPECT_EQ(0, rc.automaticMinMaxQpControl);
    // Index 0 takes the largest checked share, 60 percent, against 10 percent at index 3.
    EXPECT_EQ(60u, rc.tlBitAllocationPercentage[0]);
    EXPECT_EQ(10u, rc.tlBitAllocationPercentage[3]);
    EXPECT_EQ(60u, rc.atbaMaxTl0Percentage);
    EXPECT_EQ(100u, rc.bitRateRatio);
    EXPECT_EQ(0u, rc.maxTargetLayerRate);
    EXPECT_EQ(1, defaultQLyrCfg.dblkOffsetEnabled);
}

// Restoring the filter defaults resets the thresholds but not the switch, so a caller who turned
// the filter off does not get it back by accident.
TEST(QelH264EncCfg, FilterSettersKeepWhatTheyShould)
{
    QelH264EncCfg cfg;
    QelH264EncCfgConstructDefault(&cfg);
    // The default record has the filter on, so it is switched off first; otherwise the final check
    // could not tell a kept flag from a reset one.
    QelH264EncCfgTFilterSetOn(&cfg, false);
    // Six different values show where the arguments land: the first goes to blkThreshY and the
    // last to threshNonBkgC.
    QelH264EncCfgTFilterSetThresh(&cfg, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(1, cfg.tFilter.blkThreshY);
    EXPECT_EQ(6, cfg.tFilter.threshNonBkgC);
    QelH264EncCfgSetTFilterDefault(&cfg);
    // A separately constructed filter supplies the expected threshold, so this test need not
    // change when the default value does.
    QelTFilter fresh;
    QelTFilterConstruct(&fresh);
    EXPECT_EQ(fresh.blkThreshY, cfg.tFilter.blkThreshY);
    EXPECT_FALSE(QelH264EncCfgTFilterIsOn(&cfg)); // the on flag stays
    // 7 is inside the accepted range and differs from the default of 1, so reading 1 afterwards
    // shows that the reset took effect.
    QelH264EncCfgSetBkgRefreshQPStep(&cfg, 7);
    QelH264EncCfgSetBkgRefreshDefault(&cfg);
    EXPECT_EQ(1u, QelH264EncCfgGetBkgRefreshQpStep(&cfg));
}

} // namespace
