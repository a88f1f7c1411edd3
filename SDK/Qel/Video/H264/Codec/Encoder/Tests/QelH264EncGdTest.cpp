// Graceful degradation and the adaptive frame rate on scripted states: frame
// rates, skips and the ring, the hysteresis, the order of degradation and
// climb, the buffer drains, the resolution advice and the AFR modes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "QelH264EncGd.h"
#include "QelH264EncRc.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameList.h"

namespace
{

QelGd MakeGd(uint32_t numSQLyrs)
{
    QelGd gd;
    QelGdConstruct_(&gd, numSQLyrs);
    return gd;
}

// Records frames oldest first, so that the last one is e0.
void Record(QelGd* gd, std::initializer_list<bool> coded)
{
    for (bool c : coded)
        QelGdInstFpsAddFrame_(&gd->instFps, c);
}

TEST(QelH264EncGd, FrameRateByTemporalLevel)
{
    const uint32_t cases[][3] = {
        // curTL, fps, rate
        {0, 30, 30}, {1, 15, 8}, {1, 30, 15}, {1, 1, 1},  {2, 30, 10},
        {2, 1, 1},   {2, 15, 5}, {3, 5, 1},   {3, 30, 8}, {4, 30, 30},
    };
    QelGd gd = MakeGd(1);
    for (const auto& c : cases)
    {
        gd.curTL = c[0];
        EXPECT_EQ(QelGdGetFrameRate_(&gd, c[1]), c[2]) << "level " << c[0] << " fps " << c[1];
    }
}

TEST(QelH264EncGd, SkipTable)
{
    // How many of the latest frames (e0, e1, e2) are looked at for each
    // (curTL, prevTL): a coded one among them skips the frame.
    const uint32_t window[4][4] = {
        {0, 1, 2, 0}, // curTL 0: after a climb from 1 or 2
        {1, 1, 2, 1},
        {2, 2, 2, 3},
        {3, 3, 3, 3},
    };
    for (uint32_t cur = 0; cur < 4; cur++)
        for (uint32_t prev = 0; prev < 4; prev++)
            for (uint32_t pattern = 0; pattern < 8; pattern++)
            {
                QelGd gd = MakeGd(2);
                gd.curTL = cur;
                gd.prevTL = prev;
                // Bit i of the pattern: e_i coded.
                Record(&gd, {(pattern & 4) != 0, (pattern & 2) != 0, (pattern & 1) != 0});
                const bool expected = (pattern & ((1u << window[cur][prev]) - 1)) != 0;
                EXPECT_EQ(QelGdSkipFrame_(&gd), expected)
                    << "curTL " << cur << " prevTL " << prev << " pattern " << pattern;
            }
}

TEST(QelH264EncGd, SteadyLevelsCodeOneFrameInNPlusOne)
{
    QelGd gd = MakeGd(2);
    gd.curTL = gd.prevTL = 2;
    std::vector<bool> coded;
    for (int i = 0; i < 9; i++)
    {
        const bool skip = QelGdSkipFrame_(&gd);
        coded.push_back(!skip);
        QelGdInstFpsAddFrame_(&gd.instFps, !skip);
    }
    // The ring starts as all coded.
    EXPECT_EQ(coded, (std::vector<bool>{0, 0, 1, 0, 0, 1, 0, 0, 1}));

    // Level 3 right after a coded frame: the next three are skipped.
    gd.curTL = 3;
    coded.clear();
    for (int i = 0; i < 8; i++)
    {
        const bool skip = QelGdSkipFrame_(&gd);
        coded.push_back(!skip);
        QelGdInstFpsAddFrame_(&gd.instFps, !skip);
    }
    EXPECT_EQ(coded, (std::vector<bool>{0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(QelGdGetBitDivider_(&gd), 3u); // 1 + min(3, 2)
}

TEST(QelH264EncGd, EncodedFrameRateFromTheRing)
{
    QelGd gd = MakeGd(1);
    // Fewer frames than fps: fps, whatever they were.
    for (int i = 0; i < 29; i++)
        QelGdInstFpsAddFrame_(&gd.instFps, false);
    EXPECT_EQ(QelGdGetEncodedFps_(&gd, 30), 30u);
    // e2..e28 are skipped; e29 and e30 are the ring's initial entries.
    EXPECT_EQ(QelGdGetEncodedFps_(&gd, 29), 2u);

    // The window ends two entries before the newest: the two newest skips
    // are not counted.
    gd = MakeGd(1);
    for (int i = 0; i < 40; i++)
        QelGdInstFpsAddFrame_(&gd.instFps, i % 3 == 0 && i < 38);
    // e2..e31 are frames 37 down to 8: 10 coded among them.
    EXPECT_EQ(QelGdGetEncodedFps_(&gd, 30), 10u);
    EXPECT_EQ(QelGdGetEncoded_(&gd, 0), 0);
    EXPECT_EQ(QelGdGetEncoded_(&gd, 3), 1); // frame 36
    EXPECT_EQ(QelGdGetEncoded_(&gd, 4), 0);

    // The ring keeps 95 entries, from the tail to the head, and counts 94
    // frames: from fps 95 on fps is reported.
    for (int i = 0; i < 300; i++)
        QelGdInstFpsAddFrame_(&gd.instFps, false);
    EXPECT_EQ((96 - gd.instFps.ringTail + gd.instFps.ringHead) % 96, 94);
    EXPECT_EQ(QelGdGetEncodedFps_(&gd, 94), 0u);
    EXPECT_EQ(QelGdGetEncodedFps_(&gd, 95), 95u);
    EXPECT_EQ(QelGdGetEncodedFps_(&gd, 96), 96u);
}

// Level evaluation with the default thresholds on TL0 frames: the frame at
// which the level first changes and the counter after each frame.
TEST(QelH264EncGd, HysteresisOnTheBaseLayerQp)
{
    struct Case
    {
        int32_t rawQp;
        bool climb; // start one temporal level down, so that a climb shows
        int changesAt;
        std::vector<int32_t> counters;
    };
    const Case cases[] = {
        {45, false, 2, {1, 3, 1}},
        {44, false, 3, {2, 1, 3}}, // not above the two-level threshold
        {38, false, 3, {2, 1, 3}},
        {37, false, 0, {3, 3, 3, 3, 3, 3}},
        {30, false, 0, {3, 3, 3, 3, 3, 3}},
        {29, true, 3, {4, 5, 3}},
        {0, true, 3, {4, 5, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "rawQp " << c.rawQp);
        QelGd gd = MakeGd(2);
        if (c.climb)
            gd.curTL = 1;
        QelRC rc{};
        rc.method = 2;
        rc.rawQp = c.rawQp;
        const auto state = [&] { return std::make_pair(gd.spatialLevel[1], gd.curTL); };
        const auto before = state();
        int changedAt = 0;
        for (size_t i = 0; i < c.counters.size(); i++)
        {
            QelGdInstFpsAddFrame_(&gd.instFps, true);
            EXPECT_EQ(QelGdCalculateNextLevel_(&gd, 0, 0, &rc), 0u);
            EXPECT_EQ(gd.levelCounter, c.counters[i]) << "frame " << i + 1;
            if (changedAt == 0 && state() != before)
                changedAt = int(i + 1);
        }
        EXPECT_EQ(changedAt, c.changesAt);
        if (c.changesAt && c.climb)
        {
            EXPECT_EQ(gd.curTL, 0u);
            EXPECT_EQ(gd.spatialLevel[1], 1u); // back to its lowest level
        }
        else if (c.changesAt)
        {
            EXPECT_EQ(gd.spatialLevel[1], 1u);
            EXPECT_EQ(gd.tlActive[1][3], 0);
            EXPECT_EQ(gd.tlActive[1][2], 1);
        }
    }
}

// A QP above the thresholds skips frames only while layer 0's buffer holds
// or grows from one TL0 evaluation to the next: a falling buffer is the rate
// control paying an excess (an intra frame's) at the QP it has.
TEST(QelH264EncGd, FramesAreSkippedOnlyWhenTheBufferStopsFalling)
{
    struct Case
    {
        const char* name;
        std::vector<int32_t> vb; // at each TL0 evaluation
        int changesAt;
    };
    const Case cases[] = {
        {"falling", {90000, 60000, 30000, 10000, 5000, 1000}, 0},
        {"holding", {50000, 50000}, 2},
        {"growing", {50000, 60000}, 2},
        {"falls, then grows", {90000, 60000, 30000, 40000}, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QelGd gd = MakeGd(1);
        QelRC rc{};
        rc.method = 2;
        rc.rawQp = 45; // above the two-level threshold: two counts a frame
        int changedAt = 0;
        for (size_t i = 0; i < c.vb.size(); i++)
        {
            rc.vb = c.vb[i];
            QelGdInstFpsAddFrame_(&gd.instFps, true);
            QelGdCalculateNextLevel_(&gd, 0, 0, &rc);
            // One layer: the first degradation is the (empty) spatial step,
            // the next one skips frames.
            if (changedAt == 0 && gd.spatialLevel[0] != 0)
                changedAt = int(i + 1);
        }
        EXPECT_EQ(changedAt, c.changesAt);
    }
    // An upper layer whose buffer grows at its TL0 frames degrades the
    // stream though layer 0's falls: the top spatial level goes first.
    QelGd gd = MakeGd(2);
    QelRC base{}, top{};
    base.method = top.method = 2;
    base.rawQp = top.rawQp = 45;
    for (int32_t i = 0; i < 2; i++)
    {
        base.vb = 90000 - 30000 * i;
        top.vb = 50000 + 10000 * i;
        QelGdInstFpsAddFrame_(&gd.instFps, true);
        QelGdCalculateNextLevel_(&gd, 0, 0, &base);
        QelGdCalculateNextLevel_(&gd, 1, 0, &top);
    }
    EXPECT_EQ(gd.spatialLevel[1], 0u); // layer 1's trend is known after its second frame
    for (const int32_t vb : {0, -30000})
    {
        base.vb = vb;
        QelGdInstFpsAddFrame_(&gd.instFps, true);
        QelGdCalculateNextLevel_(&gd, 0, 0, &base);
    }
    EXPECT_EQ(gd.spatialLevel[1], 1u);
}

TEST(QelH264EncGd, EvaluatesOnlyTheBaseLayerAfterACodedFrame)
{
    QelRC rc{};
    rc.method = 1;
    rc.rawQp = 45;
    QelGd gd = MakeGd(2);
    Record(&gd, {true});
    QelGdCalculateNextLevel_(&gd, 1, 0, &rc);
    EXPECT_EQ(gd.levelCounter, 3);
    Record(&gd, {false});
    QelGdCalculateNextLevel_(&gd, 0, 0, &rc);
    EXPECT_EQ(gd.levelCounter, 3);
    // Other temporal layers move the counter but never the level.
    Record(&gd, {true});
    for (int32_t expected : {1, -1, -3})
    {
        QelGdCalculateNextLevel_(&gd, 0, 1, &rc);
        EXPECT_EQ(gd.levelCounter, expected);
    }
    EXPECT_EQ(gd.spatialLevel[1], 0u);
    EXPECT_EQ(gd.curTL, 0u);
}

// Under steady pressure (method 3 evaluates at every call) and relief, the
// levels of a two-layer stream as (top spatial level, temporal level).
TEST(QelH264EncGd, OrderOfDegradationAndClimb)
{
    using Steps = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case
    {
        uint32_t lowestSpatial, lowestTL;
        Steps down, up;
    };
    const Case cases[] = {
        {1,
         3,
         {{1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {1, 3}},
         {{0, 3}, {1, 2}, {0, 2}, {1, 1}, {0, 1}, {1, 0}, {0, 0}, {0, 0}}},
        {2,
         1,
         {{1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {2, 1}},
         {{1, 1}, {0, 1}, {2, 0}, {1, 0}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "lowest spatial " << c.lowestSpatial);
        QelGd gd = MakeGd(2);
        QelGdSetLowestSpatialLevel_(&gd, 1, c.lowestSpatial);
        QelGdSetLowestTemporalLevel_(&gd, c.lowestTL);
        QelRC rc{};
        rc.method = 3;
        rc.periodBits = 1000;
        rc.vbLimit = 1000;
        for (const auto& [vb, steps] : {std::pair{3001, c.down}, std::pair{999, c.up}})
        {
            rc.vb = vb;
            for (size_t i = 0; i < steps.size(); i++)
            {
                const uint32_t before = gd.curTL;
                QelGdCalculateNextLevel_(&gd, 1, 2, &rc);
                EXPECT_EQ(gd.prevTL, before);
                EXPECT_EQ(std::make_pair(gd.spatialLevel[1], gd.curTL), steps[i])
                    << "vb " << vb << " step " << i;
                const uint32_t level = gd.spatialLevel[1];
                EXPECT_EQ(gd.tlActive[1][3], level == 0);
                EXPECT_EQ(gd.tlActive[1][2], level < 2);
                EXPECT_EQ(gd.tlActive[0][3], 1);
            }
        }
    }
    // Between the two bounds nothing moves.
    QelGd gd = MakeGd(2);
    QelRC rc{};
    rc.method = 3;
    rc.periodBits = 1000;
    rc.vbLimit = 1000;
    for (int32_t vb : {1000, 3000})
    {
        rc.vb = vb;
        QelGdCalculateNextLevel_(&gd, 0, 0, &rc);
        EXPECT_EQ(gd.spatialLevel[1], 0u);
        EXPECT_EQ(gd.curTL, 0u);
    }
}

TEST(QelH264EncGd, SettersAndReset)
{
    QelGd gd = MakeGd(3);
    struct Clamp
    {
        uint32_t (*set)(QelGd*, uint32_t, int32_t);
        uint32_t* table;
        int32_t qp;
        uint32_t stored;
    };
    const Clamp clamps[] = {
        {QelGdSetQpLowerThresh_, gd.qpLowerThresh, 60, 49},
        {QelGdSetQpLowerThresh_, gd.qpLowerThresh, -5, 1},
        {QelGdSetQpLowerThresh_, gd.qpLowerThresh, 49, 49},
        {QelGdSetDropTwoLevelsQpThresh_, gd.dropTwoLevelsQpThresh, 0, 1},
        {QelGdSetDropTwoLevelsQpThresh_, gd.dropTwoLevelsQpThresh, 51, 50},
        {QelGdSetDropOneLevelQpThresh_, gd.dropOneLevelQpThresh, 50, 50},
        {QelGdSetDropOneLevelQpThresh_, gd.dropOneLevelQpThresh, 0, 1},
    };
    for (const Clamp& c : clamps)
    {
        EXPECT_EQ(c.set(&gd, 2, c.qp), 0u);
        EXPECT_EQ(c.table[2], c.stored) << c.qp;
    }

    gd.curTL = 3;
    QelGdSetLowestTemporalLevel_(&gd, 2);
    EXPECT_EQ(gd.curTL, 2u);
    EXPECT_EQ(gd.lowestTL, 2u);

    QelGdSetHighestSpatialLevel_(&gd, 2, 2);
    EXPECT_EQ(gd.spatialLevel[2], 2u);
    EXPECT_EQ(gd.tlActive[2][2], 0);
    gd.levelCounter = -4;
    QelGdReset_(&gd);
    EXPECT_EQ(gd.levelCounter, 3);
    EXPECT_EQ(gd.spatialLevel[2], 2u); // the level stays
    EXPECT_EQ(gd.tlActive[2][2], 1);
}

TEST(QelH264EncGd, FrameTypes)
{
    struct Case
    {
        uint32_t requested, tMode, tl0Period, frameCounter, curTL, frameCnt;
        uint32_t type, frameCntAfter, tModeForRc;
    };
    const Case cases[] = {
        {0, 4, 4, 0, 0, 3, 3, 3, 4}, // first frame
        {3, 2, 4, 9, 0, 3, 3, 3, 2}, // requested IDR
        {2, 3, 4, 9, 0, 3, 0, 3, 3}, // only mode 4 keeps the request
        {2, 4, 4, 9, 0, 3, 2, 3, 4}, // 30 fps: position 3 is coded
        {2, 4, 4, 9, 2, 3, 1, 4, 2}, // 10 fps: position 3 passed over, forced TL0
        {2, 4, 8, 9, 2, 5, 2, 6, 2}, // passed over, not yet the TL0 period
        {0, 4, 4, 9, 2, 2, 0, 2, 4}, // even positions stay
        {0, 4, 0, 9, 0, 0, 0, 0, 4}, // no TL0 period
        {0, 4, 4, 9, 0, 4, 1, 4, 4}, // the TL0 period reached
    };
    for (const Case& c : cases)
    {
        QelGd gd = MakeGd(1);
        gd.curTL = c.curTL;
        QelFrameList list{};
        list.frameCnt = c.frameCnt;
        EXPECT_EQ(
            QelGdGetFrameType_(&gd, c.requested, c.tMode, c.tl0Period, c.frameCounter, 30, &list),
            c.type)
            << "mode " << c.tMode << " position " << c.frameCnt;
        EXPECT_EQ(list.frameCnt, c.frameCntAfter);
        EXPECT_EQ(gd.tModeForRc, c.tModeForRc);
    }
}

// Two layer records with their controllers.
struct Layers
{
    QelRC rc[2]{};
    std::unique_ptr<QelH264EncSLyrData> data[2];
    QelH264EncSLyrData* ptrs[2];

    Layers()
    {
        for (uint32_t j = 0; j < 2; j++)
        {
            data[j] = std::make_unique<QelH264EncSLyrData>();
            memset(data[j].get(), 0, sizeof(QelH264EncSLyrData));
            data[j]->rc = &rc[j];
            data[j]->dependencyId = uint8_t(j);
            rc[j].vbLimit = 100000;
            ptrs[j] = data[j].get();
        }
    }
};

TEST(QelH264EncGd, SkippedFrameDrainsOnlyWhileTheLevelRises)
{
    struct Case
    {
        uint32_t curTL, prevTL;
        bool e1Skipped, e2Skipped, drains;
    };
    const Case cases[] = {
        {1, 0, false, false, true},  {2, 0, false, false, true}, {3, 0, false, false, true},
        {2, 1, true, false, true},   {2, 1, false, true, false}, {3, 1, true, false, true},
        {3, 1, false, false, false}, {3, 2, true, true, true},   {3, 2, true, false, false},
        {0, 0, true, true, false},   {1, 1, true, true, false},  {2, 2, true, true, false},
        {3, 3, true, true, false},   {0, 1, true, true, false},  {1, 2, true, true, false},
    };
    const uint32_t rates[3][2] = {{100, 0}, {200, 0}, {0, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.curTL << "/" << c.prevTL << " " << c.e1Skipped << c.e2Skipped);
        QelGd gd = MakeGd(2);
        gd.curTL = c.curTL;
        gd.prevTL = c.prevTL;
        Record(&gd, {!c.e2Skipped, !c.e1Skipped, false});
        Layers l;
        QelRCUpdateVbForSkippedFrameGd_(&gd, l.ptrs, 2, rates, 10);
        EXPECT_EQ(l.rc[0].vb, c.drains ? -10000 : 0);
        EXPECT_EQ(l.rc[1].vb, c.drains ? -20000 : 0);
    }

    // Each buffer stops at its own limit and a hundredth below it.
    Layers l;
    l.rc[1].vbLimit = 15000;
    l.rc[0].vb = 5000;
    QelRCUpdateVbForSkippedFrame_(l.ptrs, 2, rates, 10);
    EXPECT_EQ(l.rc[0].vb, -5000);
    EXPECT_EQ(l.rc[1].vb, -15150);
}

TEST(QelH264EncGd, ConcealedLayerDrainsEveryLayer)
{
    QelGd gd = MakeGd(2);
    Layers l;
    l.rc[1].target[2] = 3001;
    l.rc[1].vbLimit = 2000;
    l.rc[0].vb = 500;
    l.rc[1].vb = 0;
    EXPECT_EQ(QelGdUpdateRcForSkippedEnhLyr_(&gd, l.ptrs, 2, 1, 2), 0u);
    EXPECT_EQ(l.rc[0].vb, -1000);
    EXPECT_EQ(l.rc[1].vb, -1500);
    // Bounded by the concealed layer's limit, for both.
    QelGdUpdateRcForSkippedEnhLyr_(&gd, l.ptrs, 2, 1, 2);
    EXPECT_EQ(l.rc[0].vb, -2020);
    EXPECT_EQ(l.rc[1].vb, -2020);
    // Nothing in special S3 coding.
    QelRCSetSpecialS3Coding_(&l.rc[1], true);
    l.rc[0].vb = 0;
    QelGdUpdateRcForSkippedEnhLyr_(&gd, l.ptrs, 2, 1, 2);
    EXPECT_EQ(l.rc[0].vb, 0);
}

// An encoder record holding a GD state and a base layer, and the advice the
// callback received.
class QelH264EncGdAdvice : public testing::Test
{
  protected:
    void SetUp() override
    {
        enc_ = std::make_unique<QelH264Encoder>();
        ASSERT_TRUE(QelH264EncoderSyncConstruct_(enc_.get()));
        enc_->gd = &gd_;
        enc_->cfg.width = 1280;
        enc_->cfg.height = 720;
        enc_->fps = 30;
        enc_->numSLyrs = 3;
        enc_->sqLyrData[0] = layers_.ptrs[0];
        layers_.rc[0].qpMin = 15;
        layers_.rc[0].qpMax = 37;
        layers_.data[0]->qp = 26; // mid-range: sample 50000
        QelGdConstruct_(&gd_, 1);
        ASSERT_EQ(QelH264EncoderSetGdCallback(enc_.get(), OnAdvice, this), 0u);
    }
    void TearDown() override
    {
        QelGdDestruct_(&gd_);
        QelH264EncoderSyncDestruct_(enc_.get());
    }

    static void OnAdvice(const void* info, void* self)
    {
        static_cast<QelH264EncGdAdvice*>(self)->advice_.push_back(
            *static_cast<const QelH264EncoderGdInfo*>(info));
    }

    // Updates until the callback is called; the number of updates.
    int UpdatesUntilAdvice(uint32_t t0, int limit = 1000)
    {
        const size_t seen = advice_.size();
        for (int i = 1; i <= limit; i++)
        {
            QelGdResolutionChangeUpdate_(&gd_, enc_.get(), t0);
            if (advice_.size() != seen)
                return i;
        }
        return 0;
    }

    QelGd gd_;
    Layers layers_;
    std::unique_ptr<QelH264Encoder> enc_;
    std::vector<QelH264EncoderGdInfo> advice_;
};

TEST_F(QelH264EncGdAdvice, KeepDownsampleKeepUpsample)
{
    // The first keep advice is given although the state starts at keep;
    // later updates in the band are silent.
    EXPECT_EQ(UpdatesUntilAdvice(0, 1), 1);
    EXPECT_EQ(UpdatesUntilAdvice(0, 50), 0);
    EXPECT_EQ(gd_.qpAvg, 50000u);

    // Skipped frames count as the worst QP whatever their temporal layer.
    gd_.frameSkipped = 1;
    EXPECT_EQ(UpdatesUntilAdvice(3), 129);
    EXPECT_EQ(gd_.qpAvg, 77353u);
    gd_.frameSkipped = 0;
    // A coded frame above TL0 changes nothing.
    QelGdResolutionChangeUpdate_(&gd_, enc_.get(), 1);
    EXPECT_EQ(gd_.qpAvg, 77353u);

    layers_.data[0]->qp = 15;
    EXPECT_EQ(UpdatesUntilAdvice(0), 1);
    EXPECT_EQ(UpdatesUntilAdvice(0), 198);
    EXPECT_EQ(gd_.qpAvg, 22678u);

    ASSERT_EQ(advice_.size(), 4u);
    const uint32_t states[] = {0, 1, 0, 2};
    for (size_t i = 0; i < 4; i++)
    {
        EXPECT_EQ(QelH264EncoderGdInfoGetResolutionChangeState(&advice_[i]), states[i]);
        EXPECT_EQ(QelH264EncoderGdInfoGetWidth(&advice_[i]), 1280u);
        EXPECT_EQ(QelH264EncoderGdInfoGetHeight(&advice_[i]), 720u);
    }
    EXPECT_EQ(gd_.resolutionChangeState, 2u);

    QelGdResetResolutionChangeStat_(&gd_);
    EXPECT_EQ(gd_.qpAvg, 50000u);
    EXPECT_EQ(gd_.gdInfo.resolutionChangeState, 0u);
    layers_.data[0]->qp = 26;
    EXPECT_EQ(UpdatesUntilAdvice(0, 1), 1);
}

TEST_F(QelH264EncGdAdvice, NoSampleWithoutAQpRange)
{
    layers_.rc[0].qpMax = 15;
    gd_.qpAvg = 60000;
    EXPECT_EQ(UpdatesUntilAdvice(0, 5), 0);
    EXPECT_EQ(gd_.qpAvg, 60000u);
    EXPECT_EQ(gd_.firstSignal, 1);
}

TEST_F(QelH264EncGdAdvice, QpBelowTheMinimumCountsAsTheMinimum)
{
    layers_.data[0]->qp = 10;
    QelGdResolutionChangeUpdate_(&gd_, enc_.get(), 0);
    EXPECT_EQ(gd_.qpAvg, 49693u); // (162 * 50000 + 0) / 163
}

TEST_F(QelH264EncGdAdvice, AdviceCarriesTheLayerRates)
{
    // Nothing stale is handed over, whatever the memory held before.
    QelGd fresh;
    memset(&fresh, 0xab, sizeof fresh);
    QelGdConstruct_(&fresh, 6);
    const QelH264EncoderGdInfo zero{};
    EXPECT_EQ(memcmp(&fresh.gdInfo, &zero, sizeof zero), 0);
    EXPECT_EQ(fresh.gdCallback, nullptr);

    const uint32_t rates[3][2] = {{100, 50}, {200, 0}, {400, 0}};
    memcpy(enc_->sqLyrRate, rates, sizeof rates);
    enc_->sLyrCfg[0].numQLyrs = 2;
    enc_->sLyrCfg[1].numQLyrs = 1;
    enc_->sLyrCfg[2].numQLyrs = 1;
    enc_->sLyrCfg[0].qLyrCfg[1].rateController.maxTargetLayerRate = 80;
    enc_->sLyrCfg[1].qLyrCfg[0].rateController.maxTargetLayerRate = 300;
    enc_->sLyrCfg[2].qLyrCfg[1].rateController.maxTargetLayerRate = 777; // no such layer
    ASSERT_EQ(UpdatesUntilAdvice(0, 1), 1);
    const QelH264EncoderGdInfo& info = advice_.back();
    const uint32_t limits[3][2] = {{0, 80}, {300, 0}, {0, 0}};
    for (uint32_t s = 0; s < 3; s++)
        for (uint32_t q = 0; q < 2; q++)
        {
            EXPECT_EQ(QelH264EncoderGdInfoGetTargetLayerRate(&info, s, q), rates[s][q]);
            EXPECT_EQ(QelH264EncoderGdInfoGetTargetLayerRateLimit(&info, s, q), limits[s][q]);
        }
}

TEST_F(QelH264EncGdAdvice, StateChangesWithoutACallback)
{
    ASSERT_EQ(QelH264EncoderSetGdCallback(enc_.get(), nullptr, nullptr), 0u);
    gd_.frameSkipped = 1;
    for (int i = 0; i < 129; i++)
        QelGdResolutionChangeUpdate_(&gd_, enc_.get(), 0);
    EXPECT_EQ(gd_.resolutionChangeState, 1u);
    EXPECT_TRUE(advice_.empty());
    EXPECT_TRUE(QelH264EncoderIsFrameSkipped(enc_.get()));
    EXPECT_EQ(QelH264EncoderGetEncodedFps(enc_.get()), 30u);
}

TEST(QelH264EncGdInfo, Record)
{
    EXPECT_EQ(QelH264EncoderGdInfoConstruct(nullptr, 1, 2, 3), nullptr);
    EXPECT_EQ(QelH264EncoderGdInfoConstructDefault(nullptr), nullptr);
    QelH264EncoderGdInfo info;
    ASSERT_EQ(QelH264EncoderGdInfoConstruct(&info, 2, 640, 360), &info);
    uint32_t first = 0;
    memcpy(&first, &info, sizeof first); // what the plug-in reads
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(QelH264EncoderGdInfoGetWidth(&info), 640u);
    QelH264EncoderGdInfoConstructDefault(&info);
    EXPECT_EQ(QelH264EncoderGdInfoGetResolutionChangeState(&info), 0u);
    EXPECT_EQ(QelH264EncoderGdInfoGetHeight(&info), 0u);
    QelH264EncoderGdInfoDestruct(&info);
}

// ----------------------------------------------------------------------- AFR

std::vector<bool> CodedFrames(QelAfr* afr, uint32_t inputFps, uint32_t lowFps, int frames)
{
    std::vector<bool> coded;
    for (int i = 0; i < frames; i++)
        coded.push_back(!QelAfrGetSkipFrame_(afr, inputFps, lowFps));
    return coded;
}

TEST(QelH264EncAfr, LowRateSkipping)
{
    QelAfr afr;
    QelAfrConstruct_(&afr, 6);
    EXPECT_EQ(QelAfrGetCurrentFps(&afr), 120u);
    EXPECT_EQ(CodedFrames(&afr, 30, 5, 12),
              (std::vector<bool>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(afr.interval, 6u);
    const std::vector<bool> all(12, true);
    EXPECT_EQ(CodedFrames(&afr, 5, 5, 12), all);
    EXPECT_EQ(CodedFrames(&afr, 4, 5, 12), all);
    // A low rate of 0 skips nothing.
    EXPECT_EQ(CodedFrames(&afr, 30, 0, 12), all);
    EXPECT_EQ(CodedFrames(&afr, 30, 15, 4), (std::vector<bool>{0, 1, 0, 1}));
    QelAfrDestruct_(&afr);
}

TEST(QelH264EncAfr, ModeFollowsThePicture)
{
    QelAfr afr;
    QelAfrConstruct_(&afr, 6);
    CodedFrames(&afr, 30, 5, 6); // one whole low-rate cycle
    // Moving: little background, high SAD, a nonzero block value.
    const auto moving = [&] { QelAfrUpdateFpsMode_(&afr, 10, 100, 300 * 25, 25, 30, 1); };
    const auto still = [&] { QelAfrUpdateFpsMode_(&afr, 100, 100, 1000 * 25, 25, 30, 256); };
    for (int i = 0; i < 4; i++)
        moving();
    still(); // breaks the run
    for (int i = 0; i < 4; i++)
        moving();
    EXPECT_EQ(afr.pendingToggle, 0);
    moving();
    EXPECT_EQ(afr.pendingToggle, 1);
    EXPECT_EQ(QelAfrGetCurrentFps(&afr), 30u);
    // Not in effect before the next query; then nothing is skipped.
    EXPECT_EQ(afr.hfrMode, 0u);
    EXPECT_EQ(CodedFrames(&afr, 30, 5, 6), std::vector<bool>(6, true));
    EXPECT_EQ(afr.hfrMode, 1u);

    // Still frames: ten in a row go back to the low rate.
    for (int i = 0; i < 9; i++)
        still();
    QelAfrUpdateFpsMode_(&afr, 99, 100, 0, 25, 30, 0); // one block moved
    for (int i = 0; i < 9; i++)
        still();
    EXPECT_EQ(afr.pendingToggle, 0);
    still();
    EXPECT_EQ(afr.pendingToggle, 1);
    EXPECT_EQ(QelAfrGetCurrentFps(&afr), 5u);
    EXPECT_EQ(CodedFrames(&afr, 30, 5, 6), (std::vector<bool>{0, 0, 0, 0, 0, 1}));
}

} // namespace
