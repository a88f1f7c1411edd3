// Inter mode decision of the lowest layer: moved pictures decided as 16x16
// at their vector, early skip at its bounds, the background shortcut, four
// differently moving quarters as P_8x8ref0, and the rate-control estimate.
#include <gtest/gtest.h>

#include <cstring>

#include "QelH264EncHme.h"
#include "QelH264EncMe.h"
#include "QelH264EncMeTestUtil.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264TransQuant.h"

using namespace qel_enc_test;

namespace
{

constexpr uint32_t kW = 96, kH = 80;

// Input sample (x, y) = the reference interpolated at the vector that
// `motion` gives for that sample's 8x8 quarter of its macroblock.
struct Scene
{
    Picture input, ref;
    Layer layer;
    QelH264EncSlice slice{};
    uint32_t mbAddr;

    Scene(QelTestAllocator& allocator, std::function<QelMv(int quarter)> motion)
        : input(allocator, kW, kH, false), ref(allocator, kW, kH, true),
          layer(kW, kH, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY)
    {
        const Content smooth = SmoothContent();
        ref.Fill(smooth, [](int x, int y) { return uint8_t(100 + ((x * 3 + y * 5) & 15)); });
        input.Fill(smooth, [](int x, int y) { return uint8_t(100 + ((x * 3 + y * 5) & 15)); });
        QelImage* in = input.Get();
        const QelImage* r = ref.Get();
        for (uint32_t y = 0; y < kH; y += 8)
            for (uint32_t x = 0; x < kW; x += 8)
            {
                const QelMv v = motion(int(((y >> 3) & 1) * 2 + ((x >> 3) & 1)));
                QelInterpolateLuma(r->y + y * r->pitchY + x, r->pitchY, in->y + y * in->pitchY + x,
                                   in->pitchY, v.x, v.y, 8, 8);
                QelInterpolateChroma(r->u + (y / 2) * r->pitchC + x / 2, r->pitchC,
                                     in->u + (y / 2) * in->pitchC + x / 2, in->pitchC, v.x, v.y, 4,
                                     4);
                QelInterpolateChroma(r->v + (y / 2) * r->pitchC + x / 2, r->pitchC,
                                     in->v + (y / 2) * in->pitchC + x / 2, in->pitchC, v.x, v.y, 4,
                                     4);
            }
        layer.lyr.input = in;
        layer.frameList.refPicList0[0] = ref.Get();
        layer.lyr.searchRangeX = layer.lyr.searchRangeY = 16;
        layer.lyr.meAccuracy = 2;
        layer.lyr.meMethod = 1;
        for (uint32_t a = 0; a < layer.lyr.numMbs; ++a)
            layer.mbs[a].inputOffsetC =
                8 * ((a / layer.lyr.mbWidth) * in->pitchC + a % layer.lyr.mbWidth);
        slice.core.mbX = slice.core.mbY = 2;
        mbAddr = slice.core.mbAddr = 2 * layer.lyr.mbWidth + 2;
        // No neighbour available: predictors and the P_Skip vector are zero.
        for (int16_t& r : slice.core.nbRef)
            r = -2;
        layer.mbs[mbAddr].qpY = 28;
    }
    uint32_t Decide(uint32_t lambda = 4)
    {
        QelInitME(&layer.lyr, &slice);
        uint32_t cost = 0;
        QelMEInterModeDecisionWithOneSubPelMe_(&slice.me, &layer.lyr, &slice.core, Mb(),
                                               &layer.meInfo[mbAddr], lambda, 0, &cost);
        return cost;
    }
    QelMb* Mb() { return &layer.mbs[mbAddr]; }
    QelImage* In() { return input.Get(); }
};

class QelH264EncMeDecisionTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator_;
};

} // namespace

TEST_F(QelH264EncMeDecisionTest, MovedPictureIsSixteenBySixteenAtItsVector)
{
    const QelMv shifts[] = {{12, -8}, {-7, 5}, {22, 2}};
    for (QelMv v : shifts)
        for (uint32_t method : {0u, 1u, 2u})
        {
            Scene s(allocator_, [&](int) { return v; });
            s.layer.lyr.meMethod = method;
            s.layer.lyr.nonSqrBlkMode = 1;
            s.layer.lyr.me4x4 = 1;
            s.Decide();
            EXPECT_EQ(0, s.Mb()->mb_type) << v.x << "," << v.y << " method " << method;
            EXPECT_EQ(v.x, s.slice.me.mv16x16[0].x) << v.x << "," << v.y << " method " << method;
            EXPECT_EQ(v.y, s.slice.me.mv16x16[0].y) << v.x << "," << v.y << " method " << method;
            EXPECT_EQ(0, s.Mb()->ref_idx_l0[0]);
        }
}

TEST_F(QelH264EncMeDecisionTest, EarlySkipStrictlyBelowBothThresholds)
{
    const uint32_t thresh = QelTblSkipThresh[28]; // 134
    struct Case
    {
        const char* name;
        uint8_t earlySkip;
        uint32_t lumaSad, chromaSad;
        uint8_t pending;
        bool skipped;
    };
    const Case cases[] = {
        {"perfect", 1, 0, 0, 0, true},
        {"luma one below", 1, thresh - 1, 0, 0, true},
        {"luma at the threshold", 1, thresh, 0, 0, false},
        {"chroma one below", 1, 0, thresh / 4, 0, true},
        {"chroma at its bound", 1, 0, thresh / 4 + 1, 0, false},
        {"refresh pending", 1, 0, 0, 1, false},
        {"early skip off", 0, 0, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        Scene s(allocator_, [](int) { return QelMv{0, 0}; });
        s.layer.lyr.earlySkip = c.earlySkip;
        std::vector<uint8_t> pending(s.layer.lyr.numMbs, c.pending);
        s.layer.lyr.refreshPending = pending.data();
        // Raise samples of the macroblock by the wanted SADs.
        QelImage* in = s.In();
        const QelMb* mb = s.Mb();
        for (uint32_t k = 0; k < c.lumaSad; ++k)
            in->y[mb->inputOffsetY + (k % 16) * in->pitchY + (k / 16) % 16] += 1;
        for (uint32_t k = 0; k < c.chromaSad; ++k)
            in->u[mb->inputOffsetC + (k % 8) * in->pitchC + (k / 8) % 8] += 1;
        s.Decide();
        EXPECT_EQ(c.skipped ? 9 : 0, s.Mb()->mb_type) << c.name;
        // Not an early skip: every search ran, and the perfect P_Skip
        // still replaces the refined 16x16 at the end.
        if (!c.skipped && c.lumaSad == 0 && c.chromaSad == 0)
        {
            EXPECT_EQ(0, s.slice.me.mv16x16[0].x) << c.name;
        }
    }
}

TEST_F(QelH264EncMeDecisionTest, BackgroundShortcut)
{
    struct Case
    {
        const char* name;
        uint32_t zeroMvSad;
        uint8_t pending, searchBg;
        uint8_t mbType;
        bool searched;
    };
    const uint32_t thresh = QelTblSkipThresh[28];
    const Case cases[] = {
        {"skipped with zero motion", thresh - 1, 0, 0, 9, false},
        {"at the threshold: zero-vector 16x16", thresh, 0, 0, 0, false},
        {"refresh pending: zero-vector 16x16", 0, 1, 0, 0, false},
        {"searched anyway", thresh, 0, 1, 0, true},
    };
    for (const Case& c : cases)
    {
        Scene s(allocator_, [](int) { return QelMv{8, 0}; });
        std::vector<uint8_t> pending(s.layer.lyr.numMbs, c.pending);
        s.layer.lyr.refreshPending = pending.data();
        s.layer.lyr.searchBg = c.searchBg;
        s.layer.meInfo[s.mbAddr].bkgFlags = 7;
        s.layer.meInfo[s.mbAddr].zeroMvSad = c.zeroMvSad;
        const uint32_t lambda = 4;
        const uint32_t cost = s.Decide(lambda);
        EXPECT_EQ(c.mbType, s.Mb()->mb_type) << c.name;
        if (!c.searched)
        {
            EXPECT_EQ(c.zeroMvSad + (c.mbType == 9 ? 0 : 2 * lambda), cost) << c.name;
            EXPECT_EQ(0, s.slice.me.mv16x16[0].x) << c.name;
        }
        else
        {
            EXPECT_EQ(8, s.slice.me.mv16x16[0].x) << c.name;
        }
    }
}

TEST_F(QelH264EncMeDecisionTest, FourQuartersMovingApartArePEightByEightRefZero)
{
    const QelMv q[4] = {{8, 0}, {-4, 4}, {0, -8}, {12, 8}};
    Scene s(allocator_, [&](int quarter) { return q[quarter]; });
    s.layer.lyr.nonSqrBlkMode = 0;
    s.Decide(1);
    EXPECT_EQ(4, s.Mb()->mb_type);
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ(0, s.Mb()->sub_mb_type[k]);
        EXPECT_EQ(q[k].x, s.slice.me.mv8x8[k][0].x) << k;
        EXPECT_EQ(q[k].y, s.slice.me.mv8x8[k][0].y) << k;
    }
}

TEST_F(QelH264EncMeDecisionTest, RateControlEstimateTakesTheBetterOfZeroAndThePreviousVector)
{
    Scene s(allocator_, [](int) { return QelMv{8, -4}; });
    QelInitME(&s.layer.lyr, &s.slice);
    const uint32_t a = s.mbAddr, b = a + 1, c = a + 2;
    for (uint32_t m : {a, b, c})
        s.layer.meInfo[m].zeroMvSad = 5000;
    s.layer.mbs[a].mv[0] = {8, -4};    // the true motion: SAD 0
    s.layer.mbs[b].mv[0] = {3, 2};     // whole part zero: not tried
    s.layer.mbs[c].mv[0] = {-9000, 0}; // clamped and written back
    s.layer.meInfo[b].bkgFlags = 0;
    const uint32_t sum = QelMEFindPredSadBlPic_(&s.layer.lyr, &s.slice, a, c);
    EXPECT_EQ(0u, s.layer.meInfo[a].predSad);
    EXPECT_EQ(&s.layer.mbs[a].mv[0], s.layer.meInfo[a].predMvRef);
    EXPECT_EQ(5000u, s.layer.meInfo[b].predSad);
    EXPECT_EQ(nullptr, s.layer.meInfo[b].predMvRef);
    EXPECT_EQ(s.layer.lyr.mvMinX[4], s.layer.mbs[c].mv[0].x);
    EXPECT_EQ(s.layer.meInfo[a].predSad + s.layer.meInfo[b].predSad + s.layer.meInfo[c].predSad,
              sum);
}

namespace
{

// Scripted SADs by block kind, the same at every vector (so every search
// stays at zero), with calls counted per kind; the P_Skip block is dear.
struct FlatCosts
{
    static inline uint32_t sad[7];
    static inline uint32_t calls[7];
    static inline const uint8_t* skipBlock;
    template <int K> static uint32_t Sad(const uint8_t*, uint32_t, const uint8_t* b, uint32_t)
    {
        ++calls[K];
        return K == 0 && b == skipBlock ? 100000u : sad[K];
    }
    static void Install(QelMECtx* me)
    {
        const QelBlockMeasureFn fns[7] = {Sad<0>, Sad<1>, Sad<2>, Sad<3>, Sad<4>, Sad<5>, Sad<6>};
        std::copy(fns, fns + 7, me->sad);
        me->sad16x16Many = nullptr;
        std::fill(calls, calls + 7, 0u);
        skipBlock = me->qpelBuf;
    }
};

} // namespace

// With zero predictors and lambda 4: 16x16 costs s16 + 3 x 4 and the four
// 8x8 quarters 5 x 4 + 4 x (s8 + 3 x 4). A 16x16 cost below eight skip
// thresholds (8 x 134 at QP 28) ends the search unsplit, however cheap the
// quarters would be. Above it, with s8 = 300, equal totals need s16 = 1256:
// one below, the merge decides and nothing else is searched; equal, 16x16
// stays and the sub-8x8 and rectangle searches run; one above, the quarters
// win (P_8x8ref0).
TEST_F(QelH264EncMeDecisionTest, SixteenBySixteenAgainstTheQuarters)
{
    struct Case
    {
        const char* name;
        uint32_t s16, s8;
        uint8_t mbType;
        bool searchedOn; // sub-8x8 and rectangle searches ran
    };
    const Case cases[] = {
        {"low 16x16, cheap quarters", 500, 10, 0, false},
        {"just below eight thresholds", 8 * 134 - 13, 10, 0, false},
        {"at eight thresholds", 8 * 134 - 12, 10, 4, true},
        {"merge decides", 1255, 300, 0, false},
        {"equal totals", 1256, 300, 0, true},
        {"quarters cheaper", 1257, 300, 4, true},
    };
    for (const Case& c : cases)
    {
        Scene s(allocator_, [](int) { return QelMv{0, 0}; });
        s.layer.lyr.meAccuracy = 0;
        s.layer.lyr.nonSqrBlkMode = 1;
        s.layer.lyr.me4x4 = 1;
        QelInitME(&s.layer.lyr, &s.slice);
        FlatCosts::Install(&s.slice.me);
        std::fill(FlatCosts::sad, FlatCosts::sad + 7, 1000u);
        FlatCosts::sad[0] = c.s16;
        FlatCosts::sad[3] = c.s8;
        uint32_t cost = 0;
        // QelInitME would put the real kernels back: call the decision directly.
        QelMEInterModeDecisionWithOneSubPelMe_(&s.slice.me, &s.layer.lyr, &s.slice.core, s.Mb(),
                                               &s.layer.meInfo[s.mbAddr], 4, 0, &cost);
        EXPECT_EQ(c.mbType, s.Mb()->mb_type) << c.name;
        EXPECT_EQ(c.searchedOn, FlatCosts::calls[6] > 0) << c.name;
        EXPECT_EQ(c.searchedOn, FlatCosts::calls[1] > 0) << c.name;
    }
}

// A layer asking for method 2 without hierarchical state searches as
// method 1: the macroblock's stale vectors are no start candidates.
TEST_F(QelH264EncMeDecisionTest, MethodTwoWithoutHierarchicalStateSearchesAsMethodOne)
{
    auto candidates = [&](uint32_t method, bool state)
    {
        Scene s(allocator_, [](int) { return QelMv{12, -8}; });
        s.layer.lyr.meMethod = method;
        QelMEHme hme{};
        QelImage level{};
        if (state)
        {
            s.layer.lyr.hme = &hme;
            s.layer.lyr.hmeBuilt = 1;
            s.layer.lyr.hmeNumLyrs = 1;
            s.layer.lyr.dsInput = &level;
        }
        for (uint32_t b : {0u, 4u, 8u, 12u})
            s.Mb()->mv[b] = {int16_t(40 + b), -36};
        s.Decide();
        return std::vector<QelMv>(s.slice.me.cand, s.slice.me.cand + s.slice.me.numCand);
    };
    auto same = [](const std::vector<QelMv>& a, const std::vector<QelMv>& b)
    {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](QelMv x, QelMv y) { return x.x == y.x && x.y == y.y; });
    };
    const auto method1 = candidates(1, false);
    EXPECT_TRUE(same(method1, candidates(2, false)));
    // With the state the four vectors (whole samples) are candidates too.
    const auto withState = candidates(2, true);
    EXPECT_EQ(method1.size() + 4, withState.size());
}

// The rate-control start of the hierarchical method: the zero vector at the
// macroblock's zero-motion SAD against the estimate's vector at its SAD.
TEST_F(QelH264EncMeDecisionTest, HierarchicalRateControlStartWeighsZeroAgainstTheEstimate)
{
    const QelMv estimate{-18, 9}; // whole part (-5, 2)
    struct Case
    {
        const char* name;
        uint32_t zeroSad, predSad;
        bool withEstimate;
        QelMv mvp;
        QelMv start;
        uint32_t cost;
    };
    // Lambda 2: L(0) = 1, L(2) = 5, L(-9) = 9, L(18) = L(20) = 11.
    const Case cases[] = {
        {"no estimate", 100, 0, false, {2, 0}, {0, 0}, 100 + 2 * (5 + 1)},
        {"estimate cheaper", 100, 60, true, {2, 0}, {-5, 2}, 60 + 2 * (11 + 9)},
        // Zero: 80 + 2 x (L(0) + L(0)) = 84; estimate: 44 + 2 x (L(18) + L(-9)) = 84.
        {"tie keeps zero", 80, 44, true, {0, 0}, {0, 0}, 84},
        {"estimate one below", 80, 43, true, {0, 0}, {-5, 2}, 83},
    };
    for (const Case& c : cases)
    {
        Scene s(allocator_, [](int) { return QelMv{0, 0}; });
        QelInitME(&s.layer.lyr, &s.slice);
        QelMECtx* me = &s.slice.me;
        QelMESetBlock_(me, &s.layer.lyr, &s.slice.core, s.Mb(), &s.layer.frameList, 0, 0, 0);
        QelMEPredictorResetCandidateList_(me);
        QelH264EncMbMeInfo info{};
        info.zeroMvSad = c.zeroSad;
        info.predSad = c.predSad;
        info.predMvRef = c.withEstimate ? &estimate : nullptr;
        QelMv start{};
        const uint32_t cost =
            QelMEHmeRcPredictorFind16x16_(me, &s.layer.lyr, &s.slice.core, &info, c.mvp, &start, 2);
        EXPECT_EQ(c.cost, cost) << c.name;
        EXPECT_EQ(c.start.x, start.x) << c.name;
        EXPECT_EQ(c.start.y, start.y) << c.name;
    }
}
