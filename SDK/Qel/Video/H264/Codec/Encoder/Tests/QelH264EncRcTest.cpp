// Rate control on scripted layer records: the frame QP paths, the buffer,
// the temporal shares, the macroblock QP, method 3's settlement, the
// long-term QP and a closed loop with a scripted coder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QelH264EncRc.h"

namespace
{

// A layer record with its macroblock arrays, its controller and the
// graceful-degradation fields the controller reads.
struct Layer
{
    QelH264EncSLyrData l;
    std::vector<QelH264EncMbMeInfo> me;
    std::vector<QelMb> mb;
    std::vector<uint8_t> pending;
    std::vector<uint8_t> avail;
    std::unique_ptr<QelH264EncSlice> slice;
    QelRC rc;
    QelGd gd{};

    Layer(uint32_t method, uint32_t tMode, uint32_t kbps, uint8_t initQp, uint32_t mbWidth = 22,
          uint32_t mbHeight = 18)
        : me(mbWidth * mbHeight), mb(mbWidth * mbHeight), pending(mbWidth * mbHeight),
          avail(mbWidth * mbHeight), slice(std::make_unique<QelH264EncSlice>())
    {
        memset(&l, 0, sizeof(l));
        memset(slice.get(), 0, sizeof(QelH264EncSlice));
        memset(me.data(), 0, me.size() * sizeof(QelH264EncMbMeInfo));
        memset(mb.data(), 0, mb.size() * sizeof(QelMb));
        for (QelH264EncMbMeInfo& m : me)
            m.zeroMvSad = 1000;
        l.mbMeInfo = me.data();
        l.mb = mb.data();
        l.refreshPending = pending.data();
        l.availMask = l.availWork = avail.data();
        l.sliceList = slice.get();
        slice->core.slice_type = 0;
        l.mbWidth = uint16_t(mbWidth);
        l.mbHeight = uint16_t(mbHeight);
        l.numMbs = mbWidth * mbHeight;
        l.rcMethod = method;
        l.tMode = tMode;
        l.targetRate = kbps;
        l.nominalRate = kbps;
        l.initQp = l.initQpCopy = initQp;
        gd.tModeForRc = tMode;
        QelRCConstruct(&rc, &l, 0, 1);
        l.rc = &rc;
        rc.inputFps = 15;
    }
    uint32_t FrameQp(uint32_t t, uint32_t pos = 0, int32_t frameType = 0, uint32_t d = 0)
    {
        l.temporalId = uint8_t(t);
        l.frameType = frameType;
        EXPECT_EQ(QelRCGetFrameQP(&rc, &l, &gd, d, pos), 0u);
        return uint32_t(rc.frameQp);
    }
    // Codes the frame at its QP: every macroblock at the frame QP.
    void Update(int32_t bits, uint32_t pos = 0)
    {
        rc.mbQpSum = rc.frameQp * int32_t(l.numMbs);
        EXPECT_EQ(QelRCUpdateFrame(&rc, &l, &gd, 0, pos, bits, bits, 0), 0u);
    }
};

TEST(QelH264EncRc, Log2)
{
    EXPECT_EQ(QelLog2(1), 0);
    EXPECT_EQ(QelLog2(1 << 20), 20 << 20);
    EXPECT_EQ(QelLog2(0), 1);
    EXPECT_EQ(QelLog2(-7), 1);
    // Against the library's logarithm, within the table's precision.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; i++)
    {
        const int64_t x = int64_t(rng() >> (1 + rng() % 62)) + 1;
        EXPECT_NEAR(QelLog2(x) / 1048576.0, std::log2(double(x)), 1e-4) << x;
    }
}

TEST(QelH264EncRc, Tables)
{
    EXPECT_EQ(QelTblQpToQpStep[0], 16384);
    EXPECT_EQ(QelTblQpToQpStep[6], 32768);
    EXPECT_EQ(QelTblQpToQpStep[51], 5931642);
    for (int qp = 0; qp < 52; qp++)
        EXPECT_NEAR(QelTblQpToQpStep[qp], 16384 * std::pow(2.0, qp / 6.0), 0.5) << qp;
    const int32_t diff[][2] = {{0, 0}, {1, 1}, {2, 1},    {3, 2},
                               {4, 2}, {5, 3}, {216, 51}, {220, 51}};
    for (const auto& row : diff)
        EXPECT_EQ(QelTblBgrQpDiff[row[0]], row[1]) << row[0];
    for (int i = 221; i < 224; i++)
        EXPECT_EQ(QelTblBgrQpDiff[i], 0);
    for (int k = 0; k < 52; k++)
        EXPECT_EQ(QelTblBgrQpDiff[QelTblBgrQpDiffIdx[k]], k);
}

TEST(QelH264EncRc, ConstructionTargetsByTemporalMode)
{
    struct Case
    {
        uint32_t method, tMode, kbps;
        int32_t period, target0, target2, target3, vbLimit;
    } cases[] = {
        {1, 1, 300, 20000, 20000, 0, 0, 15000},
        {1, 2, 300, 40000, 0, 0, 0, 15000},
        {1, 4, 300, 80000, 48000, 16000, 8000, 15000},
        {3, 3, 300, 80000, 48000, 16000, 8000, 37500},
    };
    for (const Case& c : cases)
    {
        Layer x(c.method, c.tMode, c.kbps, 30);
        EXPECT_EQ(x.rc.periodBits, c.period) << c.tMode;
        EXPECT_EQ(x.rc.target[0], c.target0);
        EXPECT_EQ(x.rc.target[2], c.target2);
        EXPECT_EQ(x.rc.target[3], c.target3);
        EXPECT_EQ(x.rc.prevBits[0], c.target0);
        EXPECT_EQ(x.rc.vbLimit, c.vbLimit);
    }
}

TEST(QelH264EncRc, FixedQp)
{
    struct Case
    {
        uint8_t sliceType;
        uint32_t t;
        int32_t tl2, tl3;
        uint32_t qp;
    } cases[] = {
        {0, 0, 3, 5, 30},  {0, 2, 3, 5, 33},  {0, 3, 3, 5, 35},  {2, 2, 3, 5, 30},
        {12, 3, 3, 5, 30}, {0, 2, 25, 0, 51}, {0, 3, 0, -40, 0},
    };
    for (const Case& c : cases)
    {
        Layer x(0, 4, 300, 30);
        x.slice->core.slice_type = c.sliceType;
        x.rc.tl2QpDelta = c.tl2;
        x.rc.tl3QpDelta = c.tl3;
        EXPECT_EQ(x.FrameQp(c.t), c.qp) << int(c.sliceType) << " " << c.t;
        EXPECT_EQ(QelRCMBQP(&x.rc, &x.l, 0, &x.mb[0], &x.me[0], 0), int32_t(c.qp));
    }
}

// The configured start, where the target's own start is coarser (a 1080p
// layer at 2 kbit/s).
TEST(QelH264EncRc, FirstFrame)
{
    struct Case
    {
        uint8_t initQp;
        uint32_t nominal, kbps;
        uint32_t qp;
    } cases[] = {
        {30, 2, 2, 34},                 // at the nominal rate
        {30, 3, 2, 34}, {30, 1, 2, 30}, // above it
        {36, 2, 2, 40},                 // beyond qpMax, not clamped
        {10, 2, 2, 14},                 // below qpMin, not clamped
        {47, 2, 2, 51}, {49, 2, 2, 51}, // capped at the last QP
        {51, 2, 2, 51},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 1, c.kbps, c.initQp, 120, 68);
        x.l.nominalRate = c.nominal;
        EXPECT_EQ(x.FrameQp(0), c.qp) << int(c.initQp) << " " << c.nominal;
    }
}

// A stream starts at the QP its target's bits per sample call for (25 at
// 0.145, three steps a halving) where that is finer than the configured
// start, at least the minimum QP, and every temporal layer starts there.
TEST(QelH264EncRc, FirstFrameFromTheTarget)
{
    struct Case
    {
        uint32_t mbWidth, mbHeight, kbps;
        uint32_t qp;
    } cases[] = {
        {80, 45, 4000, 25},  {80, 45, 2000, 28},  {80, 45, 1000, 31}, {80, 45, 500, 34},
        {80, 45, 250, 37},   {80, 45, 125, 40},   {80, 45, 60, 40}, // the configured start
        {80, 45, 16000, 19}, {80, 45, 64000, 15},                   // the minimum QP
        {40, 23, 1000, 25},  {40, 23, 125, 34},
    };
    for (const Case& c : cases)
    {
        for (const uint32_t method : {1u, 2u, 3u})
        {
            Layer x(method, 4, c.kbps, 40, c.mbWidth, c.mbHeight);
            x.l.nominalRate = 0;
            x.rc.inputFps = 30;
            EXPECT_EQ(x.FrameQp(0), c.qp) << c.mbWidth << " " << c.kbps << " " << method;
            for (const int32_t q : x.rc.tlQp)
                EXPECT_EQ(q, int32_t(c.qp));
        }
    }
    // A frame rate the graceful degradation lowered does not raise the
    // budget of a frame: the input rate counts.
    Layer x(2, 4, 2000, 40, 80, 45);
    x.l.nominalRate = 0;
    x.rc.inputFps = 30;
    x.rc.fps = 10;
    EXPECT_EQ(x.FrameQp(0), 28u);
}

TEST(QelH264EncRc, StatusesAndRefusals)
{
    Layer x(1, 5, 300, 30);
    x.rc.frameQp = 29;
    EXPECT_EQ(QelRCGetFrameQP(&x.rc, &x.l, &x.gd, 0, 3), QEL_RC_STATUS_INVALID_TMODE);
    EXPECT_EQ(x.rc.temporalPos, 3u);
    EXPECT_EQ(x.rc.frameQp, 29);
    EXPECT_EQ(x.rc.qpAvgFrames, 0u);

    Layer y(4, 1, 300, 30);
    y.rc.frameQp = 28;
    EXPECT_EQ(y.FrameQp(0), 28u);
    EXPECT_EQ(QelRCUpdateFrame(&y.rc, &y.l, &y.gd, 0, 0, 100, 100, 0),
              QEL_RC_STATUS_INVALID_METHOD);
    EXPECT_EQ(y.rc.framesCoded, 0);

    EXPECT_EQ(QelRCSetAtbaTl0MaxRatio_(&x.rc, 80), 0u);
    EXPECT_EQ(x.rc.atbaTl0MaxRatio, 838860);
    EXPECT_EQ(QelRCSetAtbaTl0MaxRatio_(&x.rc, 81), 1u);
    EXPECT_EQ(x.rc.atbaTl0MaxRatio, 838860);
    QelRCSetSpecialS3Coding_(&x.rc, true);
    EXPECT_TRUE(QelRCGetSpecialS3Coding_(&x.rc));
}

TEST(QelH264EncRc, TemporalModeZeroIsBudgetedAsOneLayer)
{
    Layer x(1, 0, 300, 30);
    x.gd.tModeForRc = 0;
    x.rc.fps = 30;
    x.rc.target[0] = 0;
    x.FrameQp(0);
    EXPECT_EQ(x.rc.periodBits, 10000);
    EXPECT_EQ(x.rc.target[0], 10000);
    EXPECT_EQ(x.rc.prevBits[0], 10000);
    x.Update(10000);
    const uint32_t qp = x.FrameQp(0);
    EXPECT_GE(qp, 15u);
    EXPECT_LE(qp, 37u);
    EXPECT_EQ(x.rc.currentTargetB, 10000);
}

TEST(QelH264EncRc, BufferDrainsOnePercentAboveTwiceTheLimit)
{
    struct Case
    {
        int32_t vbIn; // in hundredths of the limit
        int frames;
        int32_t vbOut;
    } cases[] = {
        {300, 1, 299}, {300, 50, 250}, {300, 100, 200}, {300, 150, 200},
        {201, 1, 200}, {150, 1, 150},  {-150, 1, -150},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 1, 300, 30);
        const int32_t limit = x.rc.vbLimit; // 15000: 1 % is 150 bits
        x.rc.vb = c.vbIn * limit / 100;
        for (int i = 0; i < c.frames; i++)
            x.Update(x.rc.target[0]);
        EXPECT_EQ(x.rc.vb, c.vbOut * limit / 100) << c.vbIn << " " << c.frames;
    }
}

TEST(QelH264EncRc, BufferSaturatesInsteadOfWrapping)
{
    // A layer held at its maximum QP keeps adding its excess: after minutes
    // the buffer would pass 32 bits. It stays a large debt.
    constexpr int32_t kBound = 1 << 30;
    Layer normal(1, 1, 300, 30);
    normal.rc.vb = INT32_MAX - 1000;
    normal.Update(normal.rc.target[0] + 2000000);
    EXPECT_EQ(normal.rc.vb, kBound);
    normal.Update(normal.rc.target[0] + 2000000);
    EXPECT_EQ(normal.rc.vb, kBound);

    Layer settled(3, 1, 300, 30);
    settled.rc.framesCoded = 1;
    settled.rc.vb = INT32_MAX - 1000;
    settled.Update(2000000);
    settled.FrameQp(0);
    EXPECT_EQ(settled.rc.vb, kBound);
}

TEST(QelH264EncRc, BufferRules)
{
    // A TL0 frame charged twice; a negative buffer at the minimum QP reset.
    Layer x(1, 1, 300, 30);
    x.rc.tl0DoubleCharge = 1;
    x.Update(5000);
    EXPECT_EQ(x.rc.vb, 5000 + 5000 - 20000);
    Layer y(1, 1, 300, 15);
    y.rc.frameQp = 15;
    y.Update(5000);
    EXPECT_EQ(y.rc.vb, 0);
    // An empty frame counts 10 bits.
    Layer z(1, 1, 300, 30);
    z.rc.mbQpSum = 30 * int32_t(z.l.numMbs);
    QelRCUpdateFrame(&z.rc, &z.l, &z.gd, 0, 0, 2, 0, 0);
    EXPECT_EQ(z.rc.prevBits[0], 10);
    EXPECT_EQ(z.rc.vb, 10 - 20000);
}

TEST(QelH264EncRc, AtbaShares)
{
    struct Case
    {
        int32_t state;
        uint32_t maxPercent;
        int32_t r0In;
        int32_t r0, r2;
    } cases[] = {
        {2, 62, 629145, 650117, 209715 - (20972 + 1) / 3}, // capped at 0.62
        {2, 80, 629145, 629145 + 52428, 209715 - (52428 + 1) / 3},
        {3, 60, 629145, 629145 - 52428, 209715 + (52428 + 1) / 3},
        {3, 60, 230000, 209715, 209715 + (20285 + 1) / 3}, // floor 0.2
        {0, 60, 400000, 629145, 209715},
        {4, 60, 629145, 262144, 262144},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 4, 300, 30);
        x.gd.tModeForRc = 4;
        x.rc.framesCoded = 1;
        x.rc.atbaOn = 1;
        x.rc.atbaState = c.state;
        ASSERT_EQ(QelRCSetAtbaTl0MaxRatio_(&x.rc, c.maxPercent), 0u);
        x.rc.ratio[0] = x.rc.ratio[1] = c.r0In;
        x.FrameQp(0);
        EXPECT_EQ(x.rc.ratio[0], c.r0) << c.state << " " << c.maxPercent;
        EXPECT_EQ(x.rc.ratio[1], c.r0);
        EXPECT_EQ(x.rc.ratio[2], c.r2);
        EXPECT_EQ(x.rc.atbaState, 1);
        // The targets follow the new shares.
        EXPECT_EQ(x.rc.target[0], (int64_t(80000) * c.r0 + (1 << 19)) >> 20);
    }
    // Reduced frame rate: equal shares; a TL1 frame leaves the shares alone.
    Layer y(1, 4, 300, 30);
    y.rc.framesCoded = 1;
    y.rc.atbaOn = 1;
    y.rc.atbaState = 1;
    y.gd.curTL = 1;
    y.FrameQp(1);
    EXPECT_EQ(y.rc.atbaState, 4);
    EXPECT_EQ(y.rc.ratio[0], 629145);
    y.FrameQp(0);
    EXPECT_EQ(y.rc.ratio[3], 262144);
}

TEST(QelH264EncRc, IdrFloor)
{
    struct Case
    {
        uint32_t mbs;
        int32_t room; // 2 x vbLimit - vb
        uint32_t qp;
    } cases[] = {
        {400, 9999, 36},    {400, 10000, 32},  {400, 199999, 22},  {400, 200000, 20},
        {401, 10000, 32},   {401, 49999, 32},  {401, 50000, 30},   {1200, 399999, 22},
        {1200, 400000, 20}, {1201, 19999, 36}, {1201, 399999, 26}, {1201, 799999, 22},
        {1201, 800000, 20},
    };
    for (const Case& c : cases)
    {
        Layer x(3, 1, 300, 10, c.mbs, 1);
        x.rc.framesCoded = 1;
        x.rc.vb = 2 * x.rc.vbLimit - c.room;
        EXPECT_EQ(x.FrameQp(0, 0, 3), c.qp) << c.mbs << " " << c.room;
    }
    // Other methods: 26; or the previous QP + 4 (+ 2 above the nominal
    // rate), at most 51; method 3 above a lower layer: its QP + 2.
    Layer a(1, 1, 300, 10);
    a.rc.framesCoded = 1;
    EXPECT_EQ(a.FrameQp(0, 0, 3), 26u);
    a.rc.tlQp[0] = 30;
    EXPECT_EQ(a.FrameQp(0, 0, 3), 34u);
    a.l.nominalRate = 200;
    EXPECT_EQ(a.FrameQp(0, 0, 3), 32u);
    a.rc.tlQp[0] = 50;
    EXPECT_EQ(a.FrameQp(0, 0, 3), 51u);
    Layer low(3, 1, 300, 10), up(3, 1, 300, 10);
    up.l.lowerLyr = &low.l;
    up.rc.framesCoded = 1;
    low.rc.frameQp = 33;
    EXPECT_EQ(up.FrameQp(0, 0, 3), 35u);
}

TEST(QelH264EncRc, ModelFollowsBitsAndLimits)
{
    struct Case
    {
        uint32_t method;
        int32_t prevBits; // previous frame's bits against a 20000-bit target
        int32_t vb;
        uint8_t afrLow;
        int32_t qpPrev;
        uint32_t sad; // per macroblock; the previous frame's is 250
        uint32_t qp;
        int32_t rawQp;
    } cases[] = {
        {1, 20000, 0, 0, 30, 250, 30, 30},      // on target
        {1, 40000, 0, 0, 30, 250, 33, 33},      // twice the bits: 6 log2(sqrt 2) = +3
        {1, 80000, 0, 0, 30, 250, 35, 35},      // bits ratio capped at 3
        {1, 5000, 0, 0, 30, 250, 25, 25},       // a quarter: -6, the fall is 5 above 27
        {1, 5000, 0, 0, 27, 250, 25, 25},       // at or below 27 it is 2
        {1, 20000, 16000, 0, 30, 250, 37, 37},  // above the limit: +3 on a smaller target
        {1, 20000, -16000, 0, 30, 250, 27, 27}, // below: -1 on a larger target
        {1, 20000, 0, 0, 30, 100, 27, 27},      // activity ratio raised to 0.7
        {1, 20000, 0, 0, 20, 4000, 30, 30},     // activity capped at 3.3, rise 10
        {1, 20000, 0, 1, 20, 4000, 37, 44},     // low frame rate: neither, qpMax
        {1, 20000, 0, 0, 10, 250, 15, 10},      // qpMin
        {3, 40000, 0, 0, 30, 250, 30, 30},      // method 3, low activity and buffer: no rise
        {3, 40000, 0, 0, 30, 1000, 30, 30},     // high activity, low buffer: no rise
        {3, 40000, 90000, 0, 30, 1000, 36, 36}, // at twice its limit: +3
        {3, 5000, 10000, 0, 20, 250, 20, 20},   // below the low QP with a buffer: no fall
    };
    for (const Case& c : cases)
    {
        Layer x(c.method, 1, 300, 30);
        for (QelH264EncMbMeInfo& m : x.me)
            m.zeroMvSad = c.sad;
        x.rc.framesCoded = 5;
        x.rc.prevBits[0] = c.prevBits;
        x.rc.vb = c.vb;
        x.rc.tlQp[0] = c.qpPrev;
        x.l.afrLow = c.afrLow;
        EXPECT_EQ(x.FrameQp(0), c.qp) << c.method << " " << c.prevBits << " " << c.vb;
        EXPECT_EQ(x.rc.rawQp, c.rawQp);
    }
}

TEST(QelH264EncRc, Method3SettlesAndMovesExcessUp)
{
    Layer low(3, 1, 300, 30), up(3, 1, 600, 30);
    low.l.upperLyr = &up.l;
    up.l.lowerLyr = &low.l;
    low.rc.framesCoded = up.rc.framesCoded = 1;
    const int32_t limit = low.rc.vbLimit; // 37500

    // Two frames of 25000 bits where 20000 each were budgeted.
    low.rc.vb = 1000;
    low.Update(25000);
    low.Update(25000);
    EXPECT_EQ(low.rc.vb, 1000);
    EXPECT_EQ(low.rc.pendingFrames, 2);
    low.FrameQp(0);
    EXPECT_EQ(low.rc.vb, 11000);
    EXPECT_EQ(low.rc.pendingFrames, 0);
    EXPECT_EQ(low.rc.pendingBits, 0);

    // Never below 0.
    low.rc.vb = 100;
    low.Update(100);
    low.FrameQp(0);
    EXPECT_EQ(low.rc.vb, 0);

    // Excess above 15/8 of the limit pays half the upper layer's concealed
    // frames, and the rest is spread over the temporal layers.
    up.rc.concealedCount = 3;
    low.rc.vb = 120000;
    low.FrameQp(0);
    const int32_t moved = 3 * 600000 / 15 / 2; // 60000
    EXPECT_EQ(up.rc.pendingBits, moved);
    EXPECT_EQ(up.rc.concealedCount, 0);
    EXPECT_EQ(low.rc.vb, 120000 - moved);
    const int32_t e = 120000 - moved - limit;
    EXPECT_EQ(low.rc.tlDebt[0], 6 * e / 10);
    EXPECT_EQ(low.rc.tlDebt[2], 2 * e / 10);
    EXPECT_EQ(low.rc.tlDebt[3], (e - 6 * e / 10 - 2 * e / 10) / 2);

    // Not above 15/8: nothing moves.
    up.rc.concealedCount = 2;
    up.rc.pendingBits = 0;
    low.rc.vb = 15 * limit / 8;
    low.FrameQp(0);
    EXPECT_EQ(up.rc.pendingBits, 0);
    EXPECT_EQ(up.rc.concealedCount, 2);

    // The debt lowers the frame target by at most 10000 bits.
    Layer x(3, 1, 300, 30);
    x.rc.framesCoded = 1;
    x.rc.vb = 3 * x.rc.vbLimit;
    x.FrameQp(0);
    EXPECT_EQ(x.rc.currentTargetB, 20000 - 10000);
}

TEST(QelH264EncRc, BackgroundRefresh)
{
    struct Case
    {
        int32_t frames;
        int32_t frameQp;
        int32_t vb;
        uint32_t pos;
        uint32_t minQp;
        int32_t qp;
        int32_t framesOut;
    } cases[] = {
        {-5, 30, 0, 0, 20, 30, -5},       // negative count keeps its sign
        {20, 30, -1000, 0, 10, 19, 20},   // 9 steps of 2 below qpMax
        {-20, 36, -1000, 0, 10, 21, -19}, // QP near qpMax: one step less
        {20, 30, -1000, 0, 20, -1, 20},   // the minimum forbids it
        {20, 30, -1000, 1, 10, -1, 20},   // not at temporal position 0
        {0, 30, -1000, 0, 10, -1, 0},       {1, 30, 0, 0, 20, 30, 5},
        {-1, 30, 0, 0, 20, 30, -5},         // a count spent to 0 still keeps its sign
        {-300, 30, -1000, 0, 10, -1, -300}, // 220 counts: 51 steps, below the minimum
    };
    for (const Case& c : cases)
    {
        Layer x(1, 1, 300, 30);
        x.l.bkgRefreshQpStep = 2;
        x.l.bkgRefreshMinQp = c.minQp;
        x.rc.frameQp = c.frameQp;
        x.rc.vb = c.vb;
        x.rc.currentTargetB = 1000;
        x.rc.temporalPos = c.pos;
        x.me[0].bkgFrames = c.frames;
        x.me[0].bkgFlags = 0x1f;
        EXPECT_EQ(QelRCBgdRefreshGetQp(&x.rc, &x.l, &x.me[0], 0), c.qp) << c.frames;
        EXPECT_EQ(x.me[0].bkgFrames, c.framesOut) << c.frames;
        EXPECT_EQ(x.me[0].bkgFlags, 0x0f); // no flat clean-up: bit 4 cleared
        x.me[0].bkgFrames = c.frames;
        EXPECT_EQ(QelRCMBQP(&x.rc, &x.l, 0, &x.mb[0], &x.me[0], 0), c.qp < 0 ? c.frameQp : c.qp);
    }
}

TEST(QelH264EncRc, RefreshCounterPerSlice)
{
    // Two slices: whichever order their macroblocks interleave in, every
    // macroblock gets the same QP.
    // 0: one slice after the other, 1: interleaved, 2: on two threads.
    auto run = [](int order)
    {
        Layer x(1, 1, 300, 30, 8, 8);
        x.l.bkgRefreshQpStep = 2;
        x.l.bkgRefreshMinQp = 10;
        x.rc.frameQp = 36;
        x.rc.currentTargetB = 1000;
        std::vector<int32_t> qps(64);
        for (int frame = 0; frame < 3; frame++)
        {
            // 29 counts earn 12 steps, 28 only 11: the macroblock on which a
            // counter wraps keeps its count and gets a lower QP.
            for (QelH264EncMbMeInfo& m : x.me)
                m.bkgFrames = 29;
            auto code = [&](uint32_t mb)
            { qps[mb] = QelRCMBQP(&x.rc, &x.l, mb, &x.mb[mb], &x.me[mb], mb / 32); };
            if (order == 2)
            {
                std::thread other(
                    [&]
                    {
                        for (uint32_t i = 32; i < 64; i++)
                            code(i);
                    });
                for (uint32_t i = 0; i < 32; i++)
                    code(i);
                other.join();
                continue;
            }
            for (uint32_t i = 0; i < 32; i++)
            {
                code(order == 1 ? 32 + i : i);
                code(order == 1 ? i : 32 + i);
            }
        }
        return qps;
    };
    const std::vector<int32_t> a = run(0);
    EXPECT_EQ(run(1), a);
    EXPECT_EQ(run(2), a);
    EXPECT_NE(std::count(a.begin(), a.end(), a[0]), 64);
}

TEST(QelH264EncRc, RefreshCountersKeepTheirOwnCacheLines)
{
    // Every slice thread writes its counter on each macroblock while all of
    // them read the record's other fields: no two counters, and no counter
    // and another field, may share a cache line, wherever the record lands.
    const auto counter = [](uint32_t i)
    { return offsetof(QelRC, bkgRefreshCounter) + i * sizeof(QelRCSliceCounter); };
    const size_t reach = QEL_RC_CACHE_LINE - sizeof(int32_t);
    EXPECT_GE(counter(0) - offsetof(QelRC, inputFps) - sizeof(int32_t), reach);
    for (uint32_t i = 1; i < QEL_H264_ENC_MAX_THREADS; i++)
        EXPECT_GE(counter(i) - counter(i - 1) - sizeof(int32_t), reach);
    EXPECT_GE(offsetof(QelRC, bkgRefreshPeriod) - counter(QEL_H264_ENC_MAX_THREADS - 1) -
                  sizeof(int32_t),
              reach);
}

TEST(QelH264EncRc, NewlyExposedBackground)
{
    // Lowest layer: a pending macroblock of a TL0 frame after the first
    // takes the wake table's QP or the configured fall.
    struct Case
    {
        int32_t delta;
        uint32_t frameCounter;
        uint8_t pending;
        int32_t frameType;
        int32_t qp;
    } cases[] = {
        {100, 1, 1, 0, 29}, {5, 1, 1, 0, 28}, {40, 1, 1, 0, 0},
        {5, 0, 1, 0, 33},   {5, 1, 0, 0, 33}, {5, 1, 1, 3, 33},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 1, 300, 30);
        x.l.subjective1On = 1;
        x.l.subjective1DeltaQp = c.delta;
        x.l.frameCounter = c.frameCounter;
        x.l.frameType = c.frameType;
        x.rc.frameQp = 33;
        x.pending[4] = c.pending;
        x.me[4].bkgFrames = 7;
        EXPECT_EQ(QelRCMBQP(&x.rc, &x.l, 4, &x.mb[4], &x.me[4], 0), c.qp) << c.delta;
        EXPECT_EQ(x.me[4].bkgFrames, c.frameType == 3 ? 0 : 7);
    }
    // With refresh too, the lower of the two.
    Layer y(1, 1, 300, 30);
    y.l.subjective1On = 1;
    y.l.subjective1DeltaQp = 2;
    y.l.frameCounter = 1;
    y.l.bkgRefreshQpStep = 2;
    y.l.bkgRefreshMinQp = 10;
    y.rc.frameQp = 30;
    y.rc.vb = -1000;
    y.rc.currentTargetB = 1000;
    y.pending[0] = 1;
    y.me[0].bkgFrames = 20;
    EXPECT_EQ(QelRCMBQP(&y.rc, &y.l, 0, &y.mb[0], &y.me[0], 0), 19);
    y.me[0].bkgFrames = 1;
    EXPECT_EQ(QelRCMBQP(&y.rc, &y.l, 0, &y.mb[0], &y.me[0], 0), 28);

    // An upper layer marks its own entry, cleared for intra and odd
    // positions.
    Layer low(1, 1, 300, 30), up(1, 1, 300, 30);
    up.l.lowerLyr = &low.l;
    up.l.subjective1On = 1;
    up.l.subjective1DeltaQp = 5;
    up.rc.frameQp = 33;
    up.pending[3] = 1;
    up.mb[3].mode = 5;
    EXPECT_EQ(QelRCMBQP(&up.rc, &up.l, 3, &up.mb[3], &up.me[3], 0), 33);
    EXPECT_EQ(up.pending[3], 0);

    // A moving inter block beside still ones: only the neighbours its slice
    // has coded (left, above) count; the one to the right is not coded yet,
    // or is being coded by another slice thread.
    for (const uint8_t side :
         {uint8_t(QEL_NB_A), uint8_t(QEL_NB_B), uint8_t(QEL_NB_RIGHT), uint8_t(QEL_NB_BELOW)})
    {
        Layer below(1, 1, 300, 30), above(1, 1, 300, 30);
        above.l.lowerLyr = &below.l;
        above.l.subjective1On = 1;
        above.l.subjective1DeltaQp = 5;
        above.l.subjective1Param = 4;
        above.rc.frameQp = 33;
        for (QelMb& m : above.mb)
            m.mode = QEL_CODEC_MB_FIRST_INTER;
        const uint32_t a = 23; // row 1, column 1
        for (QelMv& v : above.mb[a].mv)
            v = QelMv{16, 0};
        above.avail[a] = side;
        QelRCMBQP(&above.rc, &above.l, a, &above.mb[a], &above.me[a], 0);
        EXPECT_EQ(above.pending[a], side == QEL_NB_A || side == QEL_NB_B ? 1 : 0) << int(side);
    }
}

TEST(QelH264EncRc, LongTermQpSteersSpatialFilter)
{
    struct Case
    {
        int32_t longTerm; // average, in QP
        int32_t levelIn;
        int32_t level;
        int64_t longTermOut;
    } cases[] = {
        {33, 0, 1, 31744}, {33, 1, 2, 31744},     {33, 2, 2, 33 * 1024}, {32, 0, 0, 32 * 1024},
        {26, 1, 0, 31744}, {26, 0, 0, 26 * 1024}, {27, 2, 2, 27 * 1024},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 1, 300, 30);
        x.rc.spatialFilterCtrl = 1;
        x.rc.spatialFilterLevel = c.levelIn;
        x.rc.longTermQp = c.longTerm * 1024;
        x.rc.rawQp = c.longTerm;
        x.Update(20000);
        EXPECT_EQ(x.rc.spatialFilterLevel, c.level) << c.longTerm << " " << c.levelIn;
        EXPECT_EQ(x.rc.longTermQp, c.longTermOut);
    }
    // Only the top layer at TL0 moves it; the control must be on.
    Layer low(1, 1, 300, 30), up(1, 1, 300, 30);
    low.l.upperLyr = &up.l;
    low.rc.rawQp = 40;
    low.Update(20000);
    EXPECT_EQ(low.rc.longTermQp, 27 * 1024);
    Layer off(1, 1, 300, 30);
    off.rc.longTermQp = 40 * 1024;
    off.rc.rawQp = 40;
    off.Update(20000);
    EXPECT_EQ(off.rc.spatialFilterLevel, 0);
}

TEST(QelH264EncRc, ActivityMeasure)
{
    // The hierarchical search's prediction SAD for the base layer, else the
    // zero-motion SAD; at least 10 per macroblock.
    struct Case
    {
        uint32_t meMethod, d, zeroMvSad, predSad;
        int32_t avgSad;
    } cases[] = {
        {2, 0, 1000, 500, 500},
        {2, 1, 1000, 500, 1000},
        {0, 0, 1000, 500, 1000},
        {1, 0, 3, 500, 10},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 1, 300, 30);
        x.l.meMethod = c.meMethod;
        for (QelH264EncMbMeInfo& m : x.me)
        {
            m.zeroMvSad = c.zeroMvSad;
            m.predSad = c.predSad;
        }
        x.FrameQp(0, 0, 0, c.d);
        EXPECT_EQ(x.rc.avgSad, c.avgSad) << c.meMethod << " " << c.d;
    }
}

TEST(QelH264EncRc, TargetsByBudgetMode)
{
    struct Case
    {
        uint32_t tMode;
        int32_t fps;
        bool specialS3;
        uint32_t d;
        int32_t period, t0, t1, t2, t3;
    } cases[] = {
        {1, 30, false, 0, 10000, 10000, 0, 0, 0},
        {2, 15, false, 0, 40000, 28000, 28000, 12000, 0},
        {3, 15, false, 0, 80000, 48000, 16000, 8000, 8000},
        {4, 15, false, 0, 80000, 48000, 48000, 16000, 8000},
        {4, 15, true, 0, 80000, 48000, 48000, 16000, 8000}, // not the top layer
        {4, 15, true, 1, 79712, 57306, 47827, 22262, 144},
    };
    for (const Case& c : cases)
    {
        Layer x(1, c.tMode, 300, 30);
        x.rc.numSQLyrs = 2;
        x.rc.fps = c.fps;
        x.rc.specialS3 = c.specialS3;
        memset(x.rc.target, 0, sizeof(x.rc.target));
        EXPECT_EQ(QelRCCalculateTargetFrameBits_(&x.rc, &x.gd, c.d), 0u);
        EXPECT_EQ(x.rc.periodBits, c.period) << c.tMode << " " << c.d;
        const int32_t want[4] = {c.t0, c.t1, c.t2, c.t3};
        for (int t = 0; t < 4; t++)
            EXPECT_EQ(x.rc.target[t], want[t]) << c.tMode << " " << c.d << " TL" << t;
        EXPECT_EQ(x.rc.prevBits[0], c.t0); // nothing coded yet
    }
    // Once a frame is coded the history stays.
    Layer y(1, 1, 300, 30);
    y.rc.framesCoded = 1;
    y.rc.prevBits[0] = 1234;
    y.l.targetRate = 600;
    y.FrameQp(0);
    EXPECT_EQ(y.rc.target[0], 40000);
    EXPECT_EQ(y.rc.prevBits[0], 1234);
    EXPECT_EQ(y.rc.vbLimit, 30000);
}

TEST(QelH264EncRc, AtbaDecisionAndDrift)
{
    struct Case
    {
        int32_t qp; // forced through the minimum and maximum
        bool specialS3;
        int32_t tl2;
        int32_t framesCoded;
        uint32_t pos;
        int32_t state;
    } cases[] = {
        {27, false, 0, 5, 3, 3}, {26, false, 0, 5, 3, 1}, {22, false, 0, 5, 3, 1},
        {21, false, 0, 5, 3, 2}, {27, false, 0, 4, 3, 0}, {27, false, 0, 5, 2, 0},
        {30, true, 24, 5, 3, 3}, {30, true, 23, 5, 3, 1}, {30, true, 21, 5, 3, 2},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 4, 300, 30);
        x.gd.tModeForRc = 4;
        x.rc.framesCoded = c.framesCoded;
        x.rc.qpMin = x.rc.qpMax = c.qp;
        x.rc.tlQp[0] = 20;
        x.rc.tlQp[2] = c.tl2;
        x.rc.specialS3 = c.specialS3;
        EXPECT_EQ(x.FrameQp(3, c.pos), uint32_t(c.qp));
        EXPECT_EQ(x.rc.atbaState, c.state) << c.qp << " " << c.specialS3 << " " << c.tl2;
    }
    // The measured TL0 share of a cycle drifting 0.15 from its share
    // returns the state to 1.
    for (int32_t bits : {8000, 40000})
    {
        Layer x(1, 4, 300, 30);
        x.rc.atbaState = 2;
        x.rc.prevBits[0] = 48000;
        x.rc.prevBits[2] = 16000;
        x.rc.prevBits[3] = 8000;
        x.l.temporalId = 3;
        x.Update(bits, 3);
        EXPECT_EQ(x.rc.atbaState, bits == 8000 ? 2 : 1);
        EXPECT_EQ(x.rc.prevBits[3], bits);
    }
}

TEST(QelH264EncRc, SceneChangeAtLowFrameRate)
{
    // The saved scene history replaces the TL0 history.
    for (uint8_t scene : {1, 0})
    {
        Layer x(1, 1, 300, 30);
        for (QelH264EncMbMeInfo& m : x.me)
            m.zeroMvSad = 1000;
        x.rc.framesCoded = 5;
        x.rc.tlQp[0] = 35;
        x.rc.lfrSceneQp = 25;
        x.rc.lfrSceneBits = 20000;
        x.rc.lfrSceneSad = 1000;
        x.l.afrLow = 1;
        x.l.sceneChange = scene;
        EXPECT_EQ(x.FrameQp(0), scene ? 25u : 37u);
        x.rc.mbQpSum = 24 * int32_t(x.l.numMbs);
        QelRCUpdateFrame(&x.rc, &x.l, &x.gd, 0, 0, 30000, 30000, 0);
        EXPECT_EQ(x.rc.lfrSceneQp, scene ? 24 : 25);
        EXPECT_EQ(x.rc.lfrSceneBits, scene ? 30000 : 20000);
    }
}

TEST(QelH264EncRc, RefreshPendingMarkedAfterLowestLayerFrames)
{
    // Three macroblocks in a row: the middle one moves by 8 beside a still
    // left neighbour, which uncovers background.
    auto scene = [](Layer& x)
    {
        x.l.subjective1On = 1;
        x.l.subjective1DeltaQp = 5;
        x.l.subjective1Param = 4;
        x.l.frameCounter = 1;
        for (QelMb& m : x.mb)
            m.mode = QEL_CODEC_MB_FIRST_INTER;
        for (QelMv& mv : x.mb[1].mv)
            mv.x = 8;
        x.avail[1] = QEL_NB_A;
        x.rc.frameQp = 33;
    };
    struct Case
    {
        uint32_t frameCounter;
        int32_t delta;
        uint32_t pos;
        uint8_t pending0, pending1;
    } cases[] = {
        {1, 5, 0, 0, 1}, {0, 5, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 5, 1, 9, 9}, {1, 5, 2, 9, 9},
    };
    for (const Case& c : cases)
    {
        Layer x(1, 1, 300, 30, 3, 1);
        scene(x);
        x.l.frameCounter = c.frameCounter;
        x.l.subjective1DeltaQp = c.delta;
        x.pending[0] = x.pending[1] = 9;
        x.Update(20000, c.pos);
        EXPECT_EQ(x.pending[0], c.pending0) << c.frameCounter << " " << c.delta << " " << c.pos;
        EXPECT_EQ(x.pending[1], c.pending1);
    }
    // An upper layer decides during the frame, at positions 0 mod 4 only.
    Layer low(1, 1, 300, 30), up(1, 1, 300, 30, 3, 1);
    scene(up);
    up.l.lowerLyr = &low.l;
    for (uint32_t pos : {0u, 1u, 2u})
    {
        up.rc.temporalPos = pos;
        EXPECT_EQ(QelRCMBQP(&up.rc, &up.l, 1, &up.mb[1], &up.me[1], 0), pos != 0 ? 33 : 28);
        EXPECT_EQ(up.pending[1], pos != 0 ? 0 : 1);
        EXPECT_EQ(QelRCMBQP(&up.rc, &up.l, 0, &up.mb[0], &up.me[0], 0), 33);
    }
}

// The controller logs through the log module, which the encoder's callers
// start: this program keeps it running for all its tests.
class LogModule : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_TRUE(QelLogInitialize()); }
    void TearDown() override { QelLogUninitialize(); }
};
::testing::Environment* const g_logModule = ::testing::AddGlobalTestEnvironment(new LogModule);

class Log
{
  public:
    Log()
    {
        QelLogInitialize();
        QelLogListenerConstruct(&listener_, &Callback, this, nullptr);
        for (int level : {QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO})
            QelLogListenerSetLevelAndCategory(&listener_, level, QelRCLogCategory_(), true);
        QelLogRegisterListener(&listener_);
    }
    ~Log()
    {
        QelLogUnregisterListener(&listener_);
        QelLogListenerDestruct(&listener_);
        QelLogUninitialize();
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return std::move(lines_);
    }

  private:
    static void Callback(QelLogListener* listener, const QelLogRecord* record)
    {
        auto* self = static_cast<Log*>(QelLogListenerGetUserData(listener));
        std::lock_guard<std::mutex> g(self->mutex_);
        self->lines_.push_back(std::string(record->level == QEL_LOG_LEVEL_WARNING ? "W " : "I ") +
                               record->message);
    }
    QelLogListener listener_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(QelH264EncRc, AverageQpLineEverySixtyFrames)
{
    Log log;
    struct Case
    {
        uint32_t tMode;
        const char* line;
    } cases[] = {
        {0, "I SL[1] Average QP for interval of 60 frames = 30"},
        {1, "I SL[1] Average QP for interval of 60 frames = 30"},
        {2, "I SL[1] Average QP for interval of 60 frames TL[0] = 30, TL[1] = 31"},
        {3, "I SL[1] Average QP for interval of 60 frames TL[0] = 30, TL[1] = 31, TL[2] = 32"},
        {4, "W SL[1] Average QP for interval of 60 frames TL[0] = 30, TL[1] = 31, TL[2] = 32, "
            "TL[3] = 33"},
    };
    for (const Case& c : cases)
    {
        Layer x(0, c.tMode, 300, 30);
        x.rc.tl2QpDelta = 2;
        x.rc.tl3QpDelta = 3;
        x.l.initQpCopy = 30;
        for (int i = 0; i < 119; i++)
        {
            // TL1 alternates between 30 and 31 (rounded average 31).
            const uint32_t t = i % 4;
            x.l.initQpCopy = uint8_t(t == 1 && i % 8 == 1 ? 32 : 30);
            x.FrameQp(t, t, 0, 1);
        }
        const std::vector<std::string> lines = log.Take();
        ASSERT_EQ(lines.size(), 1u) << c.tMode;
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(x.rc.qpAvgFrames, 59u);
    }
}

TEST(QelH264EncRc, ZeroFrameTargetBecomesOne)
{
    Log log;
    Layer x(1, 1, 0, 30); // 100 bit/s
    x.rc.fps = 200;
    x.rc.framesCoded = 1;
    x.FrameQp(0);
    EXPECT_EQ(x.rc.target[0], 0);
    EXPECT_EQ(x.rc.currentTargetB, 1);
    EXPECT_EQ(log.Take(), std::vector<std::string>{"W rc->currentTargetB == 0"});
}

// A scripted coder: bits of a frame from its QP through a fixed rate model
// (halving every 6 QP steps, temporal layers above 0 cheaper), with noise.
TEST(QelH264EncRc, ClosedLoopStaysInsideTheBuffer)
{
    static const uint32_t kTids[5][4] = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 2, 0, 2}, {0, 2, 1, 3}, {0, 3, 2, 3}};
    static const double kCost[4] = {1.0, 0.8, 0.45, 0.3};
    for (uint32_t method : {1u, 2u, 3u})
        for (uint32_t tMode = 0; tMode <= 4; tMode++)
            for (double scale : {0.4, 1.0, 2.0})
            {
                Layer x(method, tMode, 400, 30);
                x.rc.fps = 15;
                std::mt19937 rng(tMode * 10 + method);
                std::uniform_real_distribution<double> noise(0.85, 1.15);
                int32_t worst = 0;
                for (int frame = 0; frame < 90; frame++)
                {
                    const uint32_t pos = frame % 4, t = kTids[tMode][pos];
                    const uint32_t qp = x.FrameQp(t, pos);
                    const double bits =
                        scale * 30000 * std::pow(2.0, (28.0 - qp) / 6.0) * kCost[t] * noise(rng);
                    x.Update(int32_t(bits), pos);
                    if (frame >= 30 && pos == 3)
                        worst = std::max(worst, std::abs(x.rc.vb));
                }
                // Method 3 lets its QP rise only once the buffer passes
                // 15/8 of its (larger) limit, and adds 3 at twice it.
                const double bound = method == 3 ? 2.25 : 1.0;
                EXPECT_LE(worst, bound * x.rc.vbLimit)
                    << "method " << method << " mode " << tMode << " scale " << scale;
            }
}

} // namespace
