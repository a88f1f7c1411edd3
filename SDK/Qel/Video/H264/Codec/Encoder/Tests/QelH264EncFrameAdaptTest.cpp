// Frame-level adaptation on constructed encoders: the split of the rate over
// the layers with their limits, the QP range and GD thresholds, the compute
// level, the shared-window rules with scene changes and TL0 conversion, the
// background threshold and the settings dump with its log lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QelH264EncFrameAdaptInternal.h"
#include "QelH264EncFrameSetup.h"
#include "QelH264EncGd.h"
#include "QelH264EncMe.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncoderTesting.h"
#include "QelH264EncRate.h"
#include "QelH264EncRc.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameListEnc.h"

namespace
{

// The default picture of 352x288 is 22x18, or 396, macroblocks. The background threshold tests
// below fill exactly that many blocks, so changing these defaults breaks their counts.
struct Shape
{
    uint32_t width = 352, height = 288;
    uint32_t layers = 1;
    uint32_t tMode = 4;
    uint32_t threads = 1;
};

// Holds one encoder built in place in enc_. Tests set fields of the encoder directly, call one
// adaptation step by hand and read back what it left, so no picture has to be coded.
class QelH264EncFrameAdapt : public ::testing::Test
{
  protected:
    // GoogleTest runs this pair once per suite. The derived conversion fixture below is a suite of
    // its own, so the initialization and its counterpart run again for it.
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264EncoderInitialize()); }
    static void TearDownTestSuite() { QelH264EncoderUninitialize(); }
    // The storage belongs to enc_, so this ends the encoder's contents and leaves the memory to
    // the unique_ptr. built_ guards the case where construction returned null.
    void TearDown() override
    {
        if (built_)
            QelH264EncoderDestruct(enc_.get());
    }

    // Constructs the encoder inside enc_ from default layer configurations that differ from the
    // defaults in tMode alone. A failure is recorded with EXPECT, as ASSERT cannot be used in a
    // function that returns a value; callers therefore assert on the returned pointer themselves.
    QelH264Encoder* Build(const Shape& s)
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstruct(&cfg, s.threads, s.width, s.height);
        // Sized up front, because the list below stores the addresses of these elements and a
        // later reallocation would leave them dangling.
        std::vector<QelH264EncSLyrCfg> layers(s.layers);
        std::vector<const QelH264EncSLyrCfg*> list;
        for (QelH264EncSLyrCfg& l : layers)
        {
            QelH264EncSLyrCfgConstructDefault(&l);
            l.tMode = s.tMode;
            list.push_back(&l);
        }
        // No layer count is passed to the constructor, so the null entry marks the end of the
        // list.
        list.push_back(nullptr);
        QelH264Encoder* e = QelH264EncoderConstruct(enc_.get(), &cfg, list.data(), alloc_.Get());
        // The local configurations end here, before any test runs. Tests that change a setting
        // write to the encoder's own e->sLyrCfg instead.
        for (QelH264EncSLyrCfg& l : layers)
            QelH264EncSLyrCfgDestruct(&l);
        QelH264EncCfgDestruct(&cfg);
        built_ = e != nullptr;
        EXPECT_NE(e, nullptr);
        return e;
    }

    // 352x288 below 704x576.
    QelH264Encoder* BuildTwoLayers()
    {
        Shape s;
        s.layers = 2;
        s.width = 704;
        s.height = 576;
        return Build(s);
    }

    // Returns a reference into the encoder's own configuration, so a value written through it is
    // seen by the next call under test, without rebuilding.
    static QelRateController& RcCfg(QelH264Encoder* e, uint32_t s)
    {
        return e->sLyrCfg[s].qLyrCfg[0].rateController;
    }

    QelTestAllocator alloc_;
    std::unique_ptr<QelH264Encoder> enc_ = std::make_unique<QelH264Encoder>();
    bool built_ = false;
};

// ---- layer rates -------------------------------------------------------------------------------

TEST_F(QelH264EncFrameAdapt, UnsetRatiosSplitTheRateOneToTwoPerLayer)
{
    // With ratios unset, each layer weighs twice the one below. Three layers share 1:2:4, so 1000
    // gives 1000/7 = 142, 2000/7 = 285 and 4000/7 = 571. Each share is truncated, and the missing
    // 2 kbit/s are not handed to any layer.
    struct Case
    {
        uint32_t layers, rate;
        std::vector<uint32_t> expected;
    };
    for (const Case& c : {Case{2, 600, {200, 400}}, Case{3, 700, {100, 200, 400}},
                          Case{3, 1000, {142, 285, 571}}, Case{1, 512, {512}}})
    {
        SCOPED_TRACE(c.layers * 10000 + c.rate);
        QelH264EncoderDestruct(enc_.get());
        built_ = false;
        Shape s;
        s.layers = c.layers;
        // The input size doubles with each added layer: 352x288 for one, 704x576 for two and
        // 1408x1152 for three.
        s.width = 176u << c.layers;
        s.height = 144u << c.layers;
        QelH264Encoder* e = Build(s);
        ASSERT_NE(e, nullptr);
        e->rate = c.rate;
        QelH264EncoderCalculateBitrate_(e);
        for (uint32_t k = 0; k < c.layers; ++k)
        {
            // Checked against the weights 100, 200, 200 that the ratios below show: a ratio is a
            // percentage of the layer underneath, so the third layer ends at four times the first.
            EXPECT_EQ(e->sqLyrRate[k][0], c.expected[k]) << k;
            // Written back, so that the configuration shows them.
            EXPECT_EQ(RcCfg(e, k).bitRateRatio, k == 0 ? 100u : 200u);
            const QelH264EncSLyrData* l = e->sqLyrData[k];
            // The curve's plain value. The 30 % added to it below is rounded to the nearest
            // integer by the + 5: a nominal 255 gives 770 / 10 = 77 more, where truncation would
            // give 76.
            const uint32_t nominal = QelGetNominalBitrate(l->width, l->height, e->fps, 1);
            // Frame-rate preference 0 (the default) asks for 30 % more.
            EXPECT_EQ(l->nominalRate, nominal + (3 * nominal + 5) / 10);
            EXPECT_EQ(l->maxRate, QelGetMaxBitrate(l->width, l->height, e->fps, 1));
        }
    }
}

// The four stages run on the same encoder and each sets the limits it needs, so the order matters:
// a limit left over from one stage would change the next. A limit of 0 means no limit.
TEST_F(QelH264EncFrameAdapt, LayerLimitsCapTheLayersAndPassTheRestUp)
{
    QelH264Encoder* e = BuildTwoLayers();
    ASSERT_NE(e, nullptr);
    e->cfg.gd.frameRatePreference = 1; // nominal rates as the curve gives them
    const uint32_t baseNominal = QelGetNominalBitrate(352, 288, e->fps, 1);
    const uint32_t topNominal = QelGetNominalBitrate(704, 576, e->fps, 1);
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_INFO});

    // The base layer's share (1000) above its limit: the limit, the rest up.
    e->rate = 3000;
    // Of 3000 the base's third is 1000. When the limit cuts it, the top layer gets the whole
    // remainder, not twice the reduced base rate, so the two still add up to 3000.
    RcCfg(e, 0).maxTargetLayerRate = baseNominal + 10;
    QelH264EncoderCalculateBitrate_(e);
    EXPECT_EQ(e->sqLyrRate[0][0], baseNominal + 10);
    EXPECT_EQ(e->sqLyrRate[1][0], 3000 - (baseNominal + 10));
    EXPECT_EQ(log.Lines().size(), 0u);

    // A limit below the nominal rate acts as the nominal rate, said once a frame.
    RcCfg(e, 0).maxTargetLayerRate = baseNominal - 1;
    // The limit is one below the nominal rate, the nearest value that has to be raised. The
    // configured number stays visible in the log line, while the rate follows the raised one.
    QelH264EncoderCalculateBitrate_(e);
    EXPECT_EQ(e->sqLyrRate[0][0], baseNominal);
    EXPECT_EQ(e->sqLyrRate[1][0], 3000 - baseNominal);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].message,
              "Target layer (sLyr 0) rate being limited to a bitrate value (" +
                  std::to_string(baseNominal - 1) + "kbps) lower than the nominal rate (" +
                  std::to_string(baseNominal) + "kbps), limit being increased to the nominal rate");
    EXPECT_EQ(log.FunctionOf("Target layer"), "QelH264EncoderCalculateBitrate_");

    // The top layer's limit below the rate is the budget of both layers.
    RcCfg(e, 0).maxTargetLayerRate = 0;
    // The sum itself is capped first and then split 1:2, each share truncated. A sum of 1000 would
    // give 333 and 666, which is why the top is not checked as the remainder here.
    RcCfg(e, 1).maxTargetLayerRate = topNominal + 300;
    QelH264EncoderCalculateBitrate_(e);
    EXPECT_EQ(e->sqLyrRate[0][0], (topNominal + 300) / 3);
    EXPECT_EQ(e->sqLyrRate[1][0], (topNominal + 300) * 2 / 3);

    // A limit that the layers never reach changes nothing.
    RcCfg(e, 1).maxTargetLayerRate = 0;
    // The base's share is 1000, half of this limit, so the plain 1:2 split of 3000 must come back
    // unchanged.
    RcCfg(e, 0).maxTargetLayerRate = 2000;
    QelH264EncoderCalculateBitrate_(e);
    EXPECT_EQ(e->sqLyrRate[0][0], 1000u);
    EXPECT_EQ(e->sqLyrRate[1][0], 2000u);
}

// The capturer's base-layer ceiling (93 kbit/s) on a stream of one layer,
// which is also the top: below the layer's nominal rate it acts as the
// nominal rate for the budget too, so the stream gets its whole target.
TEST_F(QelH264EncFrameAdapt, OneLayerLimitBelowItsNominalRateKeepsTheTarget)
{
    Shape s;
    s.width = 640;
    s.height = 360;
    QelH264Encoder* e = Build(s);
    ASSERT_NE(e, nullptr);
    const QelH264EncSLyrData* l = e->sqLyrData[0];
    const uint32_t nominal = QelGetNominalBitrate(640, 360, e->fps, 1);
    struct Case
    {
        uint32_t limit, rate, expected;
    };
    // The limit 93 is raised to the nominal rate plus 30 %, so 125 passes whole and 2000 is cut to
    // that raised value. Twice the nominal rate lies above the raised value and is used as it
    // stands: 125 passes and 5000 is cut to it. Without a limit 125 passes too.
    for (const Case& c :
         {Case{93, 125, 125}, Case{93, 2000, nominal + (3 * nominal + 5) / 10},
          Case{nominal * 2, 125, 125}, Case{nominal * 2, 5000, nominal * 2}, Case{0, 125, 125}})
    {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.rate));
        RcCfg(e, 0).maxTargetLayerRate = c.limit;
        e->rate = c.rate;
        QelH264EncoderCalculateBitrate_(e);
        EXPECT_EQ(e->sqLyrRate[0][0], c.expected);
        EXPECT_EQ(l->nominalRate, nominal + (3 * nominal + 5) / 10);
    }
}

// ---- QP bounds ---------------------------------------------------------------------------------

TEST(QelH264EncBaseMaxQp, WhereTheTargetLiesBetweenNominalAndMaximum)
{
    // The result depends on p, the target's place between a low end and the maximum in percent.
    // For 900 between 500 and 1500, p is 400 * 100 / 1000 = 40 and the answer 38. Past 40 it is
    // 37, and below the low end it is 48, which ignores the caps of 45 and 41.
    struct Case
    {
        uint32_t target, nominal, maximum, preference, maxQp;
    };
    // With preference 0 the low end is a margin under the nominal rate. For nominal 100 it is 76,
    // so a target of 144 gives 68 * 100 / 224 = 30. For nominal 60 it is 50: target 49 gives -100
    // / 250, which truncates to 0 and still yields 41, while 40 gives -4 and so 48.
    for (const Case& c :
         {                             // Preference 1: from the nominal rate, capped at 45.
          Case{500, 500, 1500, 1, 45}, // p 0: every entry counts
          Case{900, 500, 1500, 1, 38}, // p 40: a = 88, one entry
          Case{910, 500, 1500, 1, 37}, // above 40 %
          Case{480, 500, 1500, 1, 48}, // below the nominal rate
          Case{499, 500, 1500, 1, 45}, // p -0.1 truncates to 0
          Case{700, 500, 1500, 1,
               44}, // p 20: a = 38, seven entries
                    // Preference 0: from a margin below the nominal rate, capped at 41.
          Case{76, 100, 300, 0, 41},  // margin 76, p 0
          Case{144, 100, 300, 0, 40}, // p 30: a = 63, three entries
          Case{50, 60, 300, 0, 41},   // 10 x 60 < 663: margin 50
          Case{40, 60, 300, 0, 48}, Case{49, 60, 300, 0, 41},
          // No range between the low end and the maximum: no division.
          Case{600, 500, 500, 1, 37}, Case{400, 500, 500, 1, 48}})
    {
        SCOPED_TRACE(std::to_string(c.target) + "/" + std::to_string(c.nominal));
        EXPECT_EQ(QelH264EncBaseMaxQp_(c.target, c.nominal, c.maximum, c.preference), c.maxQp);
    }
}

// Checks two things that come from the same QP maximum: the range given to the rate control of
// each layer, and the GD thresholds, one value per temporal layer.
TEST_F(QelH264EncFrameAdapt, QpBoundsPerLayerAndGdThresholds)
{
    QelH264Encoder* e = BuildTwoLayers();
    ASSERT_NE(e, nullptr);
    e->cfg.gd.frameRatePreference = 1;
    QelH264EncSLyrData* base = e->sqLyrData[0];
    // Fixed by hand so that the percentages are easy to follow. Between 500 and 1500 a target of
    // 900 lies at 40 %, 1200 at 70 % and 100 below the nominal rate.
    base->nominalRate = 500;
    base->maxRate = 1500;
    struct Case
    {
        const char* name;
        bool automatic, afrLow, gdAuto;
        uint32_t target, qpLimit;
        int32_t qpMin0, qpMax0, qpMin1, qpMax1;
        // The thresholds follow the maximum QP. For 38, dropping one level starts at 38, 38, 40,
        // 41, dropping two levels 7 higher at 45, 45, 47, 48, and the lower threshold is 38 - 7 =
        // 31. The qpLimit caps the drop thresholds but not the range: with limit 46 the range
        // still reaches 48 and the lower threshold is 41.
        uint32_t dropOne[4], dropTwo[4], lower[4];
    };
    // clang-format off
    const Case cases[] = {
        {"configured", false, false, false, 500, 51, 15, 37, 15, 37,
         {37, 37, 39, 40}, {44, 44, 46, 48}, {30, 30, 30, 30}},
        {"configured, limit 45", false, false, false, 500, 45, 15, 37, 15, 37,
         {37, 37, 39, 40}, {44, 44, 45, 45}, {30, 30, 30, 30}},
        {"automatic at 40 %", true, false, true, 900, 51, 15, 38, 15, 38,
         {38, 38, 40, 41}, {45, 45, 47, 48}, {31, 31, 31, 31}},
        {"automatic above 40 %", true, false, true, 1200, 51, 15, 37, 15, 37,
         {37, 37, 39, 40}, {44, 44, 46, 47}, {30, 30, 30, 30}},
        {"automatic at nominal", true, false, true, 500, 51, 15, 45, 15, 45,
         {45, 45, 47, 48}, {51, 51, 51, 51}, {38, 38, 38, 38}},
        {"automatic below nominal, limit 46", true, false, true, 100, 46, 15, 48, 15, 48,
         {46, 46, 46, 46}, {46, 46, 46, 46}, {41, 41, 41, 41}},
        // A shared window at its low frame rate keeps the configured range.
        {"low-rate sharing", true, true, true, 100, 51, 15, 37, 15, 37,
         {37, 37, 39, 40}, {44, 44, 46, 47}, {30, 30, 30, 30}},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (uint32_t sl = 0; sl < 2; ++sl)
        {
            // Both layers get the same switches here, so the table shows the upper layer ending
            // with the base's range. Mixed switches are tried after the table.
            RcCfg(e, sl).automaticMinMaxQpControl = c.automatic;
            RcCfg(e, sl).qpLimit = c.qpLimit;
            e->sqLyrData[sl]->afrLow = c.afrLow;
        }
        e->cfg.gd.automaticParameterControl = c.gdAuto;
        base->targetRate = c.target;
        // The base comes first, because the upper layer copies the range that this call leaves in
        // rc[0]. In the opposite order it would pick up the previous case's values.
        QelH264EncoderSetQpBounds_(e, 0);
        QelH264EncoderSetQpBounds_(e, 1);
        EXPECT_EQ(e->rc[0]->qpMin, c.qpMin0);
        EXPECT_EQ(e->rc[0]->qpMax, c.qpMax0);
        EXPECT_EQ(e->rc[1]->qpMin, c.qpMin1);
        EXPECT_EQ(e->rc[1]->qpMax, c.qpMax1);
        for (uint32_t t = 0; t < 4; ++t)
        {
            EXPECT_EQ(e->gd->dropOneLevelQpThresh[t], c.dropOne[t]) << t;
            EXPECT_EQ(e->gd->dropTwoLevelsQpThresh[t], c.dropTwo[t]) << t;
            EXPECT_EQ(e->gd->qpLowerThresh[t], c.lower[t]) << t;
        }
    }
    // The upper layer follows the rate control below it, not its own range,
    // also where only the base layer's switch is on (as the capturer sets
    // it): held at its configured 37 under a base at 48, it could not come
    // down to its share of a low target.
    for (const uint8_t own : {1, 0})
    {
        SCOPED_TRACE(int(own));
        RcCfg(e, 0).automaticMinMaxQpControl = 1;
        RcCfg(e, 1).automaticMinMaxQpControl = own;
        // The last table row left this flag set, and a layer with it set keeps its configured
        // range.
        e->sqLyrData[1]->afrLow = 0;
        // 20 and 42 differ from the configured 15 and 37, so finding them in the upper layer
        // proves that they were copied from rc[0].
        e->rc[0]->qpMin = 20;
        e->rc[0]->qpMax = 42;
        QelH264EncoderSetQpBounds_(e, 1);
        EXPECT_EQ(e->rc[1]->qpMin, 20);
        EXPECT_EQ(e->rc[1]->qpMax, 42);
    }
    // Neither switch on: the configured range.
    RcCfg(e, 0).automaticMinMaxQpControl = 0;
    QelH264EncoderSetQpBounds_(e, 1);
    EXPECT_EQ(e->rc[1]->qpMin, int32_t(RcCfg(e, 1).qpMin));
    EXPECT_EQ(e->rc[1]->qpMax, int32_t(RcCfg(e, 1).qpMax));
}

// ---- compute level -----------------------------------------------------------------------------

TEST_F(QelH264EncFrameAdapt, ComputeLevelFollowsThePictureAge)
{
    // The counter starts at 4 and moves by one per frame, up for a late frame and down for a
    // timely one. On reaching 8 it raises the level, on reaching 0 it lowers it, and both put it
    // back to 4, so four frames in a row the same way are needed from the middle.
    QelH264Encoder* e = Build(Shape{});
    ASSERT_NE(e, nullptr);
    QelH264EncCfg& cfg = e->cfg;
    ASSERT_EQ(cfg.computeLevelCounter, 4);
    ASSERT_EQ(cfg.computeLevel, 0);
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_DEBUG});

    // Switched off: no age, or the age-based mode not chosen.
    cfg.ageBasedEncodingMode = 1;
    // An age of 0 counts as no age at all, not as a timely frame: the counter must stay at 4
    // instead of dropping to 3.
    QelH264EncoderSetComputeMode_(e, 0);
    cfg.ageBasedEncodingMode = 0;
    QelH264EncoderSetComputeMode_(e, 50000000);
    EXPECT_EQ(cfg.computeLevelCounter, 4);

    cfg.ageBasedEncodingMode = 1;
    struct Step
    {
        int64_t ageNs;
        int32_t counter, level;
    };
    // Ages are in nanoseconds and the border is 10 ms, which itself already counts as late. The
    // two values sit on either side of it.
    const int64_t late = 10000000, timely = 9999999;
    const Step steps[] = {
        {late, 5, 0},   {late, 6, 0},   {late, 7, 0},   {late, 4, 1},   // up by one
        {timely, 3, 1}, {timely, 2, 1}, {timely, 1, 1}, {timely, 4, 0}, // down again
        {timely, 3, 0}, {timely, 2, 0}, {timely, 1, 0}, {timely, 4, 0}, // stays at 0
        {-late, 3, 0}, // a clock step backwards is not lateness
    };
    // The steps build on one another, since the counter and the level carry over from frame to
    // frame.
    for (const Step& st : steps)
    {
        QelH264EncoderSetComputeMode_(e, st.ageNs);
        EXPECT_EQ(cfg.computeLevelCounter, st.counter);
        EXPECT_EQ(cfg.computeLevel, st.level);
    }
    // The second line for level 0 comes from the last run of timely frames. The message follows
    // the counter running out, even where the level is already at its floor and does not move.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Encoder Compute level: 1", "Encoder Compute level: 0",
                                        "Encoder Compute level: 0"}));
    EXPECT_EQ(log.FunctionOf("Compute level"), "QelH264EncoderSetComputeMode_");
    // The steps above left the counter at 3, so the first rise takes 5 frames and the next two
    // take 4 each. Level 3 is reached after 13 frames, and the other 27 show that it goes no
    // higher.
    for (int i = 0; i < 40; ++i)
        QelH264EncoderSetComputeMode_(e, late);
    EXPECT_EQ(cfg.computeLevel, 3);
}

// Profile 1 is tried first, on the untouched configuration, because the later cases overwrite the
// fields that it must leave alone.
TEST_F(QelH264EncFrameAdapt, ComputeLevelSetsTheBaseLayerEffortInProfilesTwoAndThree)
{
    QelH264Encoder* e = Build(Shape{});
    ASSERT_NE(e, nullptr);
    QelH264EncCfg& cfg = e->cfg;
    cfg.ageBasedEncodingMode = 1;
    const QelH264EncTLyrCfg before = e->sLyrCfg[0].tLyrCfg[2];
    cfg.cpuProfile = 1;
    cfg.computeLevel = 2;
    // An age of 1 ns is timely but not 0, so the step really runs. It moves the counter from 4 to
    // 3 and keeps level 2, so unchanged fields are due to the profile and not to a skipped call.
    QelH264EncoderSetComputeMode_(e, 1);
    EXPECT_EQ(e->sLyrCfg[0].tLyrCfg[2].iSkipMode, before.iSkipMode);
    EXPECT_EQ(e->sLyrCfg[0].tLyrCfg[2].meCfg.hme.srX, before.meCfg.hme.srX);

    struct Case
    {
        uint32_t profile;
        int32_t level; // after this frame's (timely) step from counter 4
        uint8_t iSkip[4], iCoding[4];
        bool me4x4;
        uint32_t range;
    };
    // The arrays are indexed by temporal layer. Level 0 keeps the 4x4 search and a range of 8;
    // levels 1 to 3 drop the 4x4 search and halve the range to 4, while the skip modes rise with
    // the level.
    for (const Case& c : {Case{2, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, true, 8},
                          Case{3, 1, {1, 1, 2, 2}, {0, 0, 1, 1}, false, 4},
                          Case{2, 2, {2, 2, 2, 3}, {1, 1, 1, 1}, false, 4},
                          Case{3, 3, {3, 3, 3, 3}, {1, 1, 2, 2}, false, 4}})
    {
        SCOPED_TRACE(c.level);
        cfg.cpuProfile = c.profile;
        cfg.computeLevel = c.level;
        // Put back to 4 for each case. Without this the timely frames would add up, and the fourth
        // would lower the level that is being tested.
        cfg.computeLevelCounter = 4;
        QelH264EncoderSetComputeMode_(e, 1);
        ASSERT_EQ(cfg.computeLevel, c.level);
        for (uint32_t t = 0; t < 4; ++t)
        {
            const QelH264EncTLyrCfg& tc = e->sLyrCfg[0].tLyrCfg[t];
            EXPECT_EQ(tc.iSkipMode, c.iSkip[t]) << t;
            EXPECT_EQ(tc.iCodingMode, c.iCoding[t]) << t;
            EXPECT_EQ(tc.meCfg.me4x4, c.me4x4) << t;
            EXPECT_EQ(tc.meCfg.hme.srX, c.range) << t;
            EXPECT_EQ(tc.meCfg.hme.srY, c.range) << t;
        }
    }
}

// ---- shared windows ----------------------------------------------------------------------------

TEST_F(QelH264EncFrameAdapt, SharedWindowForcesAtMostTenTl0FramesAtHighQp)
{
    // Frame types here are 3 for an IDR, 1 for a TL0 frame and 0 for the others. The top layer's
    // QP decides for both layers whether a frame is forced to TL0.
    QelH264Encoder* e = BuildTwoLayers();
    ASSERT_NE(e, nullptr);
    e->cfg.gd.on = 1;
    // A nonzero start value, so that the clearing of the deltas can be seen.
    e->sLyrCfg[1].tLyrCfg[3].qpDelta = 3;
    QelH264EncSLyrData* top = e->sqLyrData[1];

    // An IDR frame: GD off and no QP deltas, but nothing forced.
    e->sqLyrData[0]->frameType = 3;
    top->qp = 40;
    QelH264EncoderWindowSharingAdjust_(e);
    EXPECT_EQ(e->cfg.gd.on, 0);
    EXPECT_EQ(e->sLyrCfg[1].tLyrCfg[3].qpDelta, 0);
    // The IDR leaves the configured maximum of 37. The frames after it raise it to 46 in both
    // layers.
    EXPECT_EQ(RcCfg(e, 0).qpMax, 37u);
    EXPECT_EQ(e->syntheticTl0Count, 0u);

    for (uint32_t frame = 0; frame < 12; ++frame)
    {
        SCOPED_TRACE(frame);
        for (uint32_t k = 0; k < 2; ++k)
        {
            e->sqLyrData[k]->frameType = 0;
            // A count of 1 places the frame inside a cycle, where no TL0 frame is due. It is set
            // again for each frame because a forced one overwrites it.
            e->sqLyrData[k]->frameList->frameCnt = 1;
        }
        QelH264EncoderWindowSharingAdjust_(e);
        EXPECT_EQ(RcCfg(e, 0).qpMax, 46u);
        EXPECT_EQ(RcCfg(e, 1).qpMax, 46u);
        const bool forced = frame < 10;
        for (uint32_t k = 0; k < 2; ++k)
        {
            EXPECT_EQ(e->sqLyrData[k]->frameType, forced ? 1 : 0);
            // Forcing sets the count to a whole TL0 period, as if the cycle had run out. Frames 10
            // and 11 keep their 1, since the run of ten is used up although the QP is still 40.
            EXPECT_EQ(e->sqLyrData[k]->frameList->frameCnt, forced ? 4 * e->tl0PeriodFactor[k] : 1);
        }
        EXPECT_EQ(e->syntheticTl0Count, std::min(frame + 1, 10u));
    }
    // Below QP 27 the run starts again.
    top->qp = 26;
    // The type is set by hand again, and it must stay 0: at QP 26 the count goes back to 0 and
    // nothing is forced.
    e->sqLyrData[0]->frameType = 0;
    QelH264EncoderWindowSharingAdjust_(e);
    EXPECT_EQ(e->syntheticTl0Count, 0u);
    EXPECT_EQ(e->sqLyrData[0]->frameType, 0);
}

// Plays the part of the frame loop with the calls that matter for the frame order: choose the
// type, take a picture, derive the temporal layer, then store the picture if it is a reference.
TEST_F(QelH264EncFrameAdapt, ModeFourCyclesThreeTwoThreeThenForcedTl0)
{
    QelH264Encoder* e = Build(Shape{});
    ASSERT_NE(e, nullptr);
    QelH264EncSLyrData* l = e->sqLyrData[0];
    std::vector<uint32_t> types, ids;
    for (uint32_t frame = 0; frame < 9; ++frame)
    {
        const uint32_t type =
            QelGdGetFrameType_(e->gd, 0, 4, 4 * e->tl0PeriodFactor[0], frame, 30, l->frameList);
        // An IDR starts a new sequence, so the list is emptied before the new picture is taken
        // from it.
        if (type == 3)
            QelFrameListReset(l->frameList, nullptr);
        l->refListState = QelRefPicCtrl{};
        l->reconPic = QelFrameListGetNewImageEnc(l->frameList, &l->refListState, frame, frame, 1,
                                                 type, false);
        ASSERT_NE(l->reconPic, nullptr);
        l->isI = type == 3;
        l->frameType = int32_t(type);
        l->temporalId = 0;
        // The layer index is derived for non-IDR frames only. An IDR keeps the 0 set just above.
        if (!l->isI)
            QelInitTLayerIdx(l);
        types.push_back(type);
        ids.push_back(l->temporalId);
        // This has to come after the types are recorded but before the next round, as the next
        // frame's type and references are worked out from this list.
        if (l->reconPic->isRefPic)
            QelAddFrameToDPBEnc(l->frameList, l->reconPic);
    }
    // Types and layers line up by frame: the IDR and the type 1 frames at 4 and 8 are layer 0, and
    // the three frames between them run 3, 2, 3.
    EXPECT_EQ(types, (std::vector<uint32_t>{3, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 3, 2, 3, 0, 3, 2, 3, 0}));
}

TEST_F(QelH264EncFrameAdapt, SceneChangeDetection)
{
    QelH264Encoder* e = BuildTwoLayers();
    ASSERT_NE(e, nullptr);
    // The static blocks are measured against the top layer's 44x36 macroblocks, the SAD against
    // the base layer's 22x18. Mixing up the two would move the limits below by a factor of four.
    const uint32_t top = e->sqLyrData[1]->numMbs, base = e->sqLyrData[0]->numMbs;
    ASSERT_EQ(top, 1584u);
    ASSERT_EQ(base, 396u);
    struct Case
    {
        uint32_t bkg, sad;
        QelH264EncSceneChange kind;
    };
    // Of 1584 blocks 80 % is 1267.2, so 1268 static blocks mean no change and 1267 a normal one.
    // 10 % is 158.4, so 158 is low enough for a strong change and 159 is not. A strong change also
    // needs a SAD above 8192 * 396 = 3244032.
    const Case cases[] = {
        {top, 0xFFFFFFFF, QEL_H264_ENC_SCENE_NONE}, // all static
        {1268, 0, QEL_H264_ENC_SCENE_NONE},         // 80 % static
        {1267, 0, QEL_H264_ENC_SCENE_NORMAL},       // just below
        {158, 8192 * base + 1, QEL_H264_ENC_SCENE_STRONG},
        {158, 8192 * base, QEL_H264_ENC_SCENE_NORMAL},     // SAD not above 8192 per block
        {159, 8192 * base + 1, QEL_H264_ENC_SCENE_NORMAL}, // not below 10 %
        {0, 0, QEL_H264_ENC_SCENE_NORMAL},
    };
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_INFO});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bkg) + "/" + std::to_string(c.sad));
        // Set beforehand to show both outcomes: a result of no change clears the marks, and a
        // detected change leaves them as they were.
        e->sqLyrData[0]->sceneChange = e->sqLyrData[1]->sceneChange = 1;
        e->bkgBlockCount = c.bkg;
        e->sadSum = c.sad;
        EXPECT_EQ(QelVideoSceneChangeDetection(e), c.kind);
        const uint8_t kept = c.kind == QEL_H264_ENC_SCENE_NONE ? 0 : 1;
        EXPECT_EQ(e->sqLyrData[0]->sceneChange, kept);
        EXPECT_EQ(e->sqLyrData[1]->sceneChange, kept);
    }
    EXPECT_EQ(log.CountEqual("SCD - Strong Scene Change Detected numBkgPpBlks=158/1584, "
                             "sadSum=3244033/396"),
              1u);
    EXPECT_EQ(log.CountEqual("SCD - Normal Scene Change Detected numBkgPpBlks=1267/1584, "
                             "sadSum=0/396"),
              1u);
    // Five of the seven cases find a change and log one line each. The two static ones log
    // nothing.
    EXPECT_EQ(log.Count("SCD - "), 5u);
}

// Brings a layer to the state in which a scene change is handled: the current frame has been
// begun, its references are chosen and nothing has been stored for it yet.
class QelH264EncTl0Conversion : public QelH264EncFrameAdapt
{
  protected:
    // A 352x288 mode-4 layer coded up to the picture at `position` (1-3) of
    // its first cycle, the frame list advanced as the layer coder leaves it.
    QelH264Encoder* BuildAt(uint32_t position, uint32_t threads = 1)
    {
        Shape s;
        s.threads = threads;
        QelH264Encoder* e = Build(s);
        if (e == nullptr)
            return nullptr;
        QelH264EncSLyrData* l = e->sqLyrData[0];
        // Frame 0 is begun as an IDR and the frames after it as ordinary ones, up to and including
        // the one at the wanted position.
        for (uint32_t f = 0; f <= position; ++f)
        {
            if (!qel_enc_test::BeginLayerFrame(e, l, f == 0, false))
                return nullptr;
            // The frames before the last are finished by hand: stored if they are references,
            // counters moved on and the IDR mark cleared. The last one stays open, since a
            // conversion replaces its picture.
            if (f < position)
            {
                if (l->reconPic->isRefPic)
                    QelAddFrameToDPBEnc(l->frameList, l->reconPic);
                ++l->frameNum;
                ++l->frameCounter;
                l->isI = 0;
            }
        }
        // 6 is the smallest count that allows a conversion, so tests can convert at once or set a
        // lower number themselves.
        l->tl0SinceConversion = 6;
        l->tl0FrameIdx = 9;
        // Two different values, so that a swap of the buffers shows.
        e->frameBufSel[0] = 0;
        e->frameBufSel[1] = 1;
        return e;
    }
};

// Position 3 is used because its frame predicts from the layer 1 picture, which a TL0 frame must
// not do. Two threads give two slices, so both slice headers can be checked.
TEST_F(QelH264EncTl0Conversion, StrongChangeTurnsTheLastFrameOfACycleIntoAnIntraTl0Frame)
{
    QelH264Encoder* e = BuildAt(3, 2);
    ASSERT_NE(e, nullptr);
    QelH264EncSLyrData* l = e->sqLyrData[0];
    ASSERT_EQ(l->reconPic->tFrameIdx, 3u);
    ASSERT_EQ(l->temporalId, 3);
    // Taken before the conversion, as the reference list is rebuilt by it.
    const QelImage* tl1 = l->frameList->tl1Pic;
    ASSERT_EQ(l->frameList->refPicList0[0], tl1);
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_INFO});
    ASSERT_EQ(QelH264EncoderProcessSceneChange(e, QEL_H264_ENC_SCENE_STRONG), 0u);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Convert TL3 to TL0 frame"});
    EXPECT_EQ(log.FunctionOf("Convert"), "QelH264EncoderProcessSceneChange");
    // The frame becomes type 1 and not 3: it is a TL0 frame with intra slices, not a new IDR.
    EXPECT_EQ(l->frameType, 1);
    EXPECT_EQ(l->temporalId, 0);
    EXPECT_EQ(l->nalTemporalId, 0);
    EXPECT_EQ(l->nalRefIdc, 1);
    // One up from the 9 set in BuildAt. The count since the last conversion goes back to 0, so
    // another conversion has to wait for six more TL0 frames.
    EXPECT_EQ(l->tl0FrameIdx, 10);
    EXPECT_EQ(l->tl0SinceConversion, 0);
    EXPECT_EQ(l->reconPic->tFrameIdx, 0u);
    EXPECT_TRUE(l->reconPic->isLongTerm);
    // The list is built again: a TL0 frame never predicts from layer 1.
    EXPECT_NE(l->frameList->refPicList0[0], tl1);
    EXPECT_EQ(l->frameList->refPicList0[0]->tFrameIdx % 4, 0u);
    EXPECT_EQ(e->frameBufSel[0], 1);
    EXPECT_EQ(e->frameBufSel[1], 0);
    EXPECT_EQ(l->sliceList[0].core.slice_type, 2);
    EXPECT_EQ(l->sliceList[1].core.slice_type, 2);
    EXPECT_EQ(l->sceneChange, 1);
}

TEST_F(QelH264EncTl0Conversion, LatchesOnlyAfterSixTl0FramesAndNeverAtIdr)
{
    struct Case
    {
        const char* name;
        uint32_t position;
        uint8_t since;
        bool idr;
        QelH264EncSceneChange kind;
        bool converted;
    };
    // The first two cases sit on either side of the limit of six. The five-frame case and the IDR
    // use a strong change, to show that even this does not get past the two conditions. The last
    // starts from position 1 with a count far above the limit.
    for (const Case& c : {Case{"five TL0 frames", 2, 5, false, QEL_H264_ENC_SCENE_STRONG, false},
                          Case{"six TL0 frames", 2, 6, false, QEL_H264_ENC_SCENE_NORMAL, true},
                          Case{"an IDR", 2, 6, true, QEL_H264_ENC_SCENE_STRONG, false},
                          Case{"position 1", 1, 200, false, QEL_H264_ENC_SCENE_NORMAL, true}})
    {
        SCOPED_TRACE(c.name);
        if (built_)
            QelH264EncoderDestruct(enc_.get());
        built_ = false;
        QelH264Encoder* e = BuildAt(c.position);
        ASSERT_NE(e, nullptr);
        QelH264EncSLyrData* l = e->sqLyrData[0];
        // Replaces the 6 that BuildAt leaves. It is set after building because the frame setup
        // itself is not under test here.
        l->tl0SinceConversion = c.since;
        l->isI = c.idr;
        l->sceneChange = 0;
        // Kept because a conversion takes a new picture from the frame list, after which reconPic
        // no longer leads to this one.
        QelImage* before = l->reconPic;
        const uint32_t tl1WasRef = l->frameList->tl1Pic->isRefPic;
        ASSERT_EQ(QelH264EncoderProcessSceneChange(e, c.kind), 0u);
        EXPECT_EQ(l->reconPic != before, c.converted);
        EXPECT_EQ(l->frameType, c.converted ? 1 : 0);
        // Without a conversion the layer of the position remains: 2 in the middle of the cycle and
        // 3 at position 1.
        EXPECT_EQ(l->temporalId, c.converted ? 0 : (c.position == 2 ? 2 : 3));
        EXPECT_EQ(l->sceneChange, c.converted ? 1 : 0);
        EXPECT_EQ(e->frameBufSel[0], c.converted ? 1 : 0);
        // A normal change keeps inter slices.
        EXPECT_EQ(l->sliceList[0].core.slice_type, 0);
        if (c.position == 2)
        {
            // The picture dropped at position 2 must lose its reference mark, or later frames
            // could still predict from a picture that was never coded. Without a conversion the
            // mark stays as it was.
            EXPECT_EQ(before->isRefPic, c.converted ? 0u : tl1WasRef);
        }
    }
}

TEST_F(QelH264EncTl0Conversion, ChangeAtATl0FrameMarksTheLayers)
{
    QelH264Encoder* e = BuildTwoLayers();
    ASSERT_NE(e, nullptr);
    // Both layers begin an IDR, which is a TL0 frame already. There is nothing to convert, so the
    // marks are set on both layers and the type remains 3.
    for (uint32_t k = 0; k < 2; ++k)
        ASSERT_TRUE(qel_enc_test::BeginLayerFrame(e, e->sqLyrData[k], true, false));
    EXPECT_EQ(QelH264EncoderProcessSceneChange(e, QEL_H264_ENC_SCENE_NORMAL), 0u);
    EXPECT_EQ(e->sqLyrData[0]->sceneChange, 1);
    EXPECT_EQ(e->sqLyrData[1]->sceneChange, 1);
    EXPECT_EQ(e->sqLyrData[0]->frameType, 3);
}

// ---- background threshold ----------------------------------------------------------------------

TEST_F(QelH264EncFrameAdapt, BackgroundThresholdFollowsTheHistogram)
{
    QelH264Encoder* e = Build(Shape{});
    ASSERT_NE(e, nullptr);
    // The histogram takes one count per macroblock of the 352x288 picture, 22x18.
    const uint32_t mbs = 396;
    // bin = diff / 4 - 3: 200 blocks in bin 10, 50 in 11, 41 in 12 (both at
    // least 20 % of the peak), 39 in 13 (below), the rest in bin 0.
    auto fill = [&](const std::vector<std::pair<uint32_t, uint32_t>>& bins)
    {
        uint32_t i = 0;
        for (auto [bin, count] : bins)
            for (uint32_t n = 0; n < count; ++n)
                e->mbBkgData[i++].diffValue = 4 * (bin + 3);
        // The difference 0 would give bin -3 and is held at bin 0. After 200 + 50 + 41 + 39 = 330
        // blocks, 66 are left for it.
        for (; i < mbs; ++i)
            e->mbBkgData[i].diffValue = 0;
    };
    // The peak is 200, so a bin needs 40 to count. The walk up from bin 10 passes 50 and 41 and
    // stops at 39, leaving bin 12 and a threshold of 4 * 12 + 36 = 84.
    fill({{10, 200}, {11, 50}, {12, 41}, {13, 39}});
    QelH264EncSLyrData* l = e->sqLyrData[0];
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_INFO});

    // Frame 0 only logs the threshold; frame 5 does nothing.
    l->frameCounter = 0;
    QelImagePreprocess_(e);
    EXPECT_EQ(e->cfg.tFilter.bkgDetectionLumaBlkThresh, 128);
    EXPECT_EQ(e->bkgHistogram[10], 0u);
    l->frameCounter = 5;
    QelImagePreprocess_(e);
    EXPECT_EQ(e->bkgHistogram[10], 0u);
    l->frameCounter = 4;
    // Frame 4 is the first to fill the histogram, and the threshold moves from its starting 128 in
    // the same call.
    QelImagePreprocess_(e);
    EXPECT_EQ(e->cfg.tFilter.bkgDetectionLumaBlkThresh, 84);
    EXPECT_EQ(e->bkgHistogram[10], 200u);
    EXPECT_EQ(e->bkgHistogram[0], 66u);
    l->frameCounter = 512;
    // Frame 512 both logs and counts: bin 10 goes from 200 to 400 here, which is why it stands at
    // 600 after the next counting frame.
    QelImagePreprocess_(e);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"bkgDetectionLumaBlkThresh = 128",
                                                        "bkgDetectionLumaBlkThresh = 84"}));
    EXPECT_EQ(log.FunctionOf("bkgDetection"), "QelImagePreprocess_");
    // Counts past twice the macroblocks fade to a quarter.
    l->frameCounter = 8;
    QelImagePreprocess_(e);
    EXPECT_EQ(e->bkgHistogram[10], 600u);
    l->frameCounter = 12;
    QelImagePreprocess_(e);
    EXPECT_EQ(e->bkgHistogram[10], 200u); // 800 > 792
    // The fade applies to the other bins as well: 4 * 39 = 156 becomes 39. The proportions are
    // kept, so the threshold does not move.
    EXPECT_EQ(e->bkgHistogram[13], 39u);
    EXPECT_EQ(e->cfg.tFilter.bkgDetectionLumaBlkThresh, 84);
}

TEST_F(QelH264EncFrameAdapt, BackgroundThresholdEnds)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> bins; // diff value, blocks
        uint16_t threshold;
    };
    // The bin is the difference / 4 - 3 and the threshold is 4 * bin + 36. A difference of 92
    // falls into bin 20 and gives 116. A difference of 412 falls into bin 100, which would give
    // 436 and is cut to 320.
    const Case cases[] = {
        {"a lone peak", {{4 * 23, 300}, {0, 96}}, 4 * 20 + 36},
        // Ties go to the first bin; bins 0 and 119 never count as peak.
        {"ties", {{4 * 13, 100}, {4 * 53, 100}, {0, 196}}, 4 * 10 + 36},
        {"huge differences clamp into bin 119", {{1000000, 300}, {4 * 8, 96}}, 4 * 5 + 36},
        {"a high peak caps at 320", {{4 * 103, 396}}, 320},
        // Exactly 20 % of the peak still counts.
        {"the walk stops below 20 %",
         {{4 * 33, 200}, {4 * 34, 40}, {4 * 35, 39}, {0, 117}},
         4 * 31 + 36},
    };
    // A new encoder for each case, because the histogram adds up over calls and would carry the
    // previous case's counts along.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (built_)
            QelH264EncoderDestruct(enc_.get());
        built_ = false;
        QelH264Encoder* e = Build(Shape{});
        ASSERT_NE(e, nullptr);
        uint32_t i = 0;
        for (auto [diff, count] : c.bins)
            for (uint32_t n = 0; n < count; ++n)
                e->mbBkgData[i++].diffValue = diff;
        // The block counts of a case must cover the picture exactly. Fewer would leave blocks with
        // differences the case did not choose, and more would write past its macroblocks.
        ASSERT_EQ(i, 396u);
        e->sqLyrData[0]->frameCounter = 4;
        QelImagePreprocess_(e);
        EXPECT_EQ(e->cfg.tFilter.bkgDetectionLumaBlkThresh, c.threshold);
    }
}

// ---- settings dump -----------------------------------------------------------------------------

TEST_F(QelH264EncFrameAdapt, SettingsDumpOnceAfterAChangeAndNotForSharedWindows)
{
    QelH264Encoder* e = BuildTwoLayers();
    ASSERT_NE(e, nullptr);
    qeltest::LogCapture log("QelH264EncoderSettings", {QEL_LOG_LEVEL_INFO});
    ASSERT_EQ(e->cfgChanged, 1);
    // A shared window prints nothing and also leaves the change flag set, so the dump is still due
    // once the input is the camera again.
    e->cfg.synthetic = 1;
    QelH264EncoderOutputSettings_(e);
    EXPECT_EQ(log.Lines().size(), 0u);
    EXPECT_EQ(e->cfgChanged, 1);

    e->cfg.synthetic = 0;
    e->rate = 600;
    // Splits 600 into 200 and 400, the rates shown as the next frame's. The current rate is
    // targetRate, set by hand for the base layer only, so the top layer shows 0.
    QelH264EncoderCalculateBitrate_(e);
    QelH264EncSLyrData* base = e->sqLyrData[0];
    base->targetRate = 190;
    base->multiRef = 1;
    base->subjective1DeltaQp = 2;
    e->rc[0]->qpMin = 15;
    e->rc[0]->qpMax = 45;
    // The ratios are fixed-point values with 1048576 as one. They are cut to whole percent, not
    // rounded: 209715 is just under 0.2 and prints as 0.19, while 104858 is just over 0.1 and
    // prints as 0.10.
    e->rc[0]->ratio[0] = 629146; // 0.6 and a little more, as percent
    e->rc[0]->ratio[2] = 209715; // 0.19999...
    e->rc[0]->ratio[3] = 104858;
    QelH264EncTLyrCfg* t = e->sLyrCfg[0].tLyrCfg;
    // Values vary from one temporal layer to the next in nearly every field, so a column printed
    // from the wrong layer is noticed. One- and two-digit numbers are mixed to check the padding.
    for (uint32_t i = 0; i < 4; ++i)
    {
        t[i].iSkipMode = i;
        t[i].iCodingMode = 3 - i;
        t[i].meCfg.basic.method = i % 3;
        t[i].meCfg.basic.accuracyMode = 2 - i % 3;
        t[i].meCfg.basic.searchRangeX = 16 >> i;
        t[i].meCfg.basic.searchRangeY = 4 + i;
        t[i].meCfg.basic.earlyExit = i == 2;
        t[i].meCfg.basic.nonSqrBlkMode = i;
        t[i].meCfg.me4x4 = i < 2;
        t[i].meCfg.hme.hmeNumLyrs = 1 + i;
        t[i].meCfg.hme.srX = 12 - i;
        t[i].meCfg.hme.srY = 10 * i;
        t[i].meCfg.hme.sparseX = i;
        t[i].meCfg.hme.sparseY = 2;
    }
    QelH264EncoderOutputSettings_(e);
    EXPECT_EQ(e->cfgChanged, 0);
    const std::vector<std::string> lines = log.Messages();
    // Five head lines, then for each of the two layers 23 lines of layer settings and 13 of
    // temporal layer settings. Some messages end in a line break of their own but still count as
    // one.
    ASSERT_EQ(lines.size(), 5u + 2 * (23 + 13));
    const std::vector<std::string> head(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "****** Encoder Settings ******",
                        "num spatial+quality layers     : 2",
                        "maximum number of threads      : 1",
                        "width and height of the input  : 704x576",
                        "encoding input from the camera (NOT window sharing mode)",
                    }));
    // Read from the encoder, as the test does not set them and their defaults are not what is
    // checked here.
    const std::string fps = std::to_string(base->fps), initQp = std::to_string(base->initQp);
    const QelRC* rc = e->rc[0];
    auto u = [](int32_t v) { return std::to_string(v); };
    const std::vector<std::string> layer0(lines.begin() + 5, lines.begin() + 5 + 36);
    EXPECT_EQ(layer0,
              (std::vector<std::string>{
                  "*----- Spatial Layer 0 Quality Layer 0 Settings -----* \n",
                  "resolution                             :   352x288",
                  "entropy coding mode(0:cavlc/1:cabac)   :   0",
                  "temporal layering mode                 :   4",
                  "multiple reference frames              :   on",
                  "mark all frames as reference frames    :   off",
                  "use 1 bit for idr_pic_id               :   off",
                  "background refresh qp step             :   0",
                  "background refresh min. qp             :   0\n",
                  "rc method(0:fixed qp/1:normal/2:hme RC):   2",
                  "fps                                    :   " + fps,
                  "bitrate(kbps)(current/next frame)      :   190/200",
                  "initial qp                             :   " + initQp,
                  "min. qp                                :   15",
                  "max. qp                                :   45",
                  "enhance layer rc                       :   on",
                  "temporal layer 2 delta qp              :   " + u(rc->tl2QpDelta),
                  "temporal layer 3 delta qp              :   " + u(rc->tl3QpDelta),
                  "ATBA on                                :   " + u(rc->atbaOn),
                  "temporal bit allocation ratio          :   0.60 0.19 0.10",
                  "subjective improvement 1               :   on",
                  "subjective improvement 1 delta qp      :   2",
                  "subjective improvement 2(dblk offset)  :   off\n",
                  "*------ Temporal Layer Settings (for spatial layer 0, quality layer 0) "
                  "-----* \n",
                  "        Layer                   : 0 / 1 / 2 / 3",
                  "intra skip mode(0~4)            : 0 / 1 / 2 / 3",
                  "intra coding mode               : 3 / 2 / 1 / 0",
                  "me method(0:full/1:dia/2:hme)   : 0 / 1 / 2 / 0",
                  "me accuracy(0:int/1:half/2:qrtr): 2 / 1 / 0 / 2",
                  "search range(x,y)               : (16, 4) / ( 8, 5) / ( 4, 6) / ( 2, 7)",
                  "me early exit                   : off / off / on / off",
                  "non-sq. block mode              : 0 / 1 / 2 / 3",
                  "4x4 me                          : on / on / off / off",
                  "hme - number of layers          : 1 / 2 / 3 / 4",
                  "hme - bottom layer search range : (12, 0) / (11,10) / (10,20) / ( 9,30)",
                  "hme - bottom layer sparse level : ( 0, 2) / ( 1, 2) / ( 2, 2) / ( 3, 2)\n",
              }));
    EXPECT_EQ(lines[5 + 36 + 1], "resolution                             :   704x576");
    // The second layer's block starts at 5 + 36, and the bitrate is at offset 11 in it, as in the
    // first.
    EXPECT_EQ(lines[5 + 36 + 11], "bitrate(kbps)(current/next frame)      :   0/400");
    EXPECT_EQ(log.FunctionOf("Encoder Settings"), "QelH264EncoderOutputSettings_");

    // Nothing changed since: nothing printed.
    log.Clear();
    // The dump above cleared the change flag, so a second call with the same settings stays
    // silent.
    QelH264EncoderOutputSettings_(e);
    EXPECT_EQ(log.Lines().size(), 0u);
}

} // namespace
