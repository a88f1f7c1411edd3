// Sub-sample refinement: accuracies, pictures moved by half and quarter
// vectors (made with the codec core's interpolation), the enhancement-layer
// descent, the 4x4 regrouping and P_Skip replacing a refined partitioning.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "QelH264EncMc.h"
#include "QelH264EncMe.h"
#include "QelH264EncMeTestUtil.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

using namespace qel_enc_test;

namespace
{

// Input = the reference predicted at a quarter-sample vector (the decoder's
// interpolation), so the block at that vector matches exactly.
struct Moved
{
    Picture input, ref;
    Layer layer;
    QelH264EncSlice slice{};
    uint32_t mbAddr;

    Moved(QelTestAllocator& allocator, QelMv v, uint32_t method, uint32_t accuracy)
        : input(allocator, 96, 80, false), ref(allocator, 96, 80, true),
          layer(96, 80, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY)
    {
        const Content smooth = SmoothContent();
        ref.Fill(smooth, smooth);
        input.Fill(smooth, smooth);
        QelImage* in = input.Get();
        const QelImage* r = ref.Get();
        // Rows of 16 from the interpolation, over the whole visible picture.
        for (uint32_t y = 0; y < in->height; ++y)
            for (uint32_t x = 0; x < in->width; x += 16)
                QelInterpolateLuma(r->y + y * r->pitchY + x, r->pitchY, in->y + y * in->pitchY + x,
                                   in->pitchY, v.x, v.y, 16, 1);
        layer.lyr.input = in;
        layer.frameList.refPicList0[0] = ref.Get();
        layer.lyr.meMethod = method;
        layer.lyr.meAccuracy = accuracy;
        layer.lyr.searchRangeX = layer.lyr.searchRangeY = 16;
        slice.core.mbX = slice.core.mbY = 2;
        mbAddr = 2 * layer.lyr.mbWidth + 2;
        QelInitME(&layer.lyr, &slice);
    }
    QelMECtx* Me() { return &slice.me; }
    QelMb* Mb() { return &layer.mbs[mbAddr]; }
};

uint32_t g_sadCalls;
QelBlockMeasureFn g_inner;
uint32_t Counting(const uint8_t* a, uint32_t ap, const uint8_t* b, uint32_t bp)
{
    ++g_sadCalls;
    return g_inner(a, ap, b, bp);
}
// Quarter-sample points are measured as their prediction is formed.
uint32_t CountingQuarter(const uint8_t* const planes[4], int32_t pitch, QelMv mv,
                         const uint8_t* org, uint32_t orgPitch, uint32_t kind)
{
    ++g_sadCalls;
    return QelMcLumaSad_(planes, pitch, mv, org, orgPitch, kind);
}

class QelH264EncMeSubTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator_;
};

} // namespace

TEST_F(QelH264EncMeSubTest, MovedPicturesAreFoundToTheirAccuracy)
{
    struct Case
    {
        QelMv truth;
        uint32_t accuracy;
        QelMv found; // what the accuracy can reach
    };
    const Case cases[] = {
        {{12, -8}, 2, {12, -8}}, {{10, 6}, 2, {10, 6}},     {{13, -7}, 2, {13, -7}},
        {{-5, 3}, 2, {-5, 3}},   {{-11, 15}, 2, {-11, 15}}, {{10, 6}, 1, {10, 6}},
        {{-6, 0}, 1, {-6, 0}},   {{12, -8}, 0, {12, -8}},
    };
    for (const Case& c : cases)
        for (uint32_t method : {0u, 1u})
            for (uint32_t kind : {0u, 3u})
            {
                Moved m(allocator_, c.truth, method, c.accuracy);
                QelMECtx* me = m.Me();
                const int r = 16;
                uint32_t cost;
                QelMv start{};
                if (kind == 0)
                {
                    QelMESetBlock_(me, &m.layer.lyr, &m.slice.core, m.Mb(), &m.layer.frameList, 0,
                                   0, 0);
                    const uint32_t c0 = QelMEPredictorFind_(me, &m.layer.lyr, &m.slice.core,
                                                            me->mvp16x16, &start, 0, 1);
                    cost = QelMEIntSearch16x16_(me, &m.layer.lyr, &m.slice.core, m.Mb(),
                                                &m.layer.frameList, 1, start, c0, -r, r, -r, r);
                    start = me->mv16x16[0];
                }
                else
                {
                    cost = QelMEIntSearch8x8_(me, &m.layer.lyr, &m.slice.core, m.Mb(),
                                              &m.layer.frameList, 3, 1, c.truth, -r, r, -r, r);
                    start = me->mv8x8[3][0];
                }
                QelMv out{};
                const uint32_t refined = me->subPelSearch(me, start, &out, cost, 0, 0, kind, 1);
                EXPECT_LE(refined, cost);
                if (c.accuracy == 0)
                {
                    EXPECT_EQ(cost, refined);
                    EXPECT_TRUE(out.x == start.x && out.y == start.y);
                    continue;
                }
                if (c.accuracy == 1)
                {
                    EXPECT_EQ(0, (out.x | out.y) & 1);
                }
                EXPECT_EQ(c.found.x, out.x)
                    << c.truth.x << "," << c.truth.y << " method " << method << " kind " << kind;
                EXPECT_EQ(c.found.y, out.y)
                    << c.truth.x << "," << c.truth.y << " method " << method << " kind " << kind;
            }
}

// The quarter-sample diamond measured in groups takes what it takes point
// by point: the same vector and cost from every start, block kind and
// lambda, ties included (smooth content has many).
TEST_F(QelH264EncMeSubTest, GroupedQuarterDiamondTakesWhatThePointWalkTakes)
{
    for (const QelMv truth : {QelMv{13, -7}, QelMv{0, 0}, QelMv{-6, 2}})
    {
        Moved m(allocator_, truth, 1, 2);
        QelMECtx* me = m.Me();
        ASSERT_NE(nullptr, me->lumaSadMany);
        for (uint32_t kind = 0; kind < 7; ++kind)
            for (const QelMv start : {QelMv{12, -8}, QelMv{0, 0}, QelMv{-6, 2}, QelMv{-4, 4}})
                for (uint32_t lambda : {0u, 1u, 4u})
                {
                    QelMESetBlock_(me, &m.layer.lyr, &m.slice.core, m.Mb(), &m.layer.frameList, 0,
                                   0, kind);
                    QelMv out[2];
                    uint32_t cost[2];
                    for (int pointByPoint = 0; pointByPoint < 2; ++pointByPoint)
                    {
                        me->lumaSadMany = pointByPoint ? nullptr : QelMcLumaSadMany_;
                        cost[pointByPoint] = QelMEDiaSubPelSearch_(me, start, &out[pointByPoint],
                                                                   ~0u >> 1, 1, -1, kind, lambda);
                    }
                    EXPECT_EQ(cost[1], cost[0]) << kind << " " << start.x << "," << start.y;
                    EXPECT_TRUE(out[0].x == out[1].x && out[0].y == out[1].y)
                        << kind << " " << start.x << "," << start.y << " lambda " << lambda;
                }
    }
}

TEST_F(QelH264EncMeSubTest, EnhancementDescentStopsAtAMinimumOrAfterEightRounds)
{
    // At the true vector: exactly four candidates, nothing moves.
    {
        Moved m(allocator_, {5, -3}, 1, 2);
        QelMECtx* me = m.Me();
        QelMESetBlock_(me, &m.layer.lyr, &m.slice.core, m.Mb(), &m.layer.frameList, 0, 0, 0);
        g_inner = me->sad[0];
        g_sadCalls = 0;
        me->sad[0] = Counting;
        me->lumaSad = CountingQuarter;
        QelMv mv{5, -3};
        EXPECT_EQ(0u, QelMESubSearchEl(me, &mv, 0, 0, 4));
        EXPECT_EQ(4u, g_sadCalls);
        EXPECT_TRUE(mv.x == 5 && mv.y == -3);
    }
    // Twelve quarter samples away: one step a round, eight rounds.
    {
        Moved m(allocator_, {12, 0}, 1, 2);
        QelMECtx* me = m.Me();
        QelMESetBlock_(me, &m.layer.lyr, &m.slice.core, m.Mb(), &m.layer.frameList, 0, 0, 0);
        QelMv mv{0, 0};
        QelMESubSearchEl(me, &mv, ~0u >> 1, 0, 0);
        EXPECT_EQ(8, mv.x);
        EXPECT_EQ(0, mv.y);
    }
}

TEST_F(QelH264EncMeSubTest, FourByFourResultsRegroupAndPSkipReplacesARefinedPartitioning)
{
    // Whole-sample accuracy: the refinement keeps every vector, so the
    // regrouping sees the vectors set here.
    Moved m(allocator_, {0, 0}, 1, 0);
    QelMECtx* me = m.Me();
    QelMb* mb = m.Mb();
    mb->mb_type = 3;
    const uint8_t subs[4] = {3, 3, 3, 3};
    memcpy(mb->sub_mb_type, subs, 4);
    const QelMv a{4, 0}, b{8, 4};
    const QelMv w[4][4] = {
        {a, a, a, a}, // all equal: 8x8
        {a, b, a, b}, // columns: 4x8, and later quadrants can no longer be 8x4
        {a, a, b, b}, // rows, but rows are no longer allowed
        {a, a, a, a}, // all equal needs both: stays 4x4
    };
    for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t k = 0; k < 4; ++k)
        {
            me->mv4x4[q][k] = w[q][k];
            me->cost4x4[q][k] = 100;
            me->mvp4x4[q][k] = {0, 0};
        }
    uint32_t best = 10000;
    const uint32_t c = QelMESubPelSearchAllPartition_(me, &m.layer.lyr, &m.slice.core, mb,
                                                      &m.layer.frameList, 2, &best, 20000);
    EXPECT_EQ(0, mb->sub_mb_type[0]);
    EXPECT_EQ(2, mb->sub_mb_type[1]);
    EXPECT_EQ(3, mb->sub_mb_type[2]);
    EXPECT_EQ(3, mb->sub_mb_type[3]);
    // 16 costs of 100, less quadrant 1's two 4x8 motion terms: L(4)+L(0)
    // for a and L(8)+L(4) for b, times lambda 2.
    EXPECT_EQ(1600u - 2 * ((7 + 1) + (9 + 7)), c);
    EXPECT_EQ(c, best);
    EXPECT_EQ(3, mb->mb_type);
    EXPECT_TRUE(me->mv4x8[1][1].x == 8 && me->mv4x8[1][1].y == 4);

    // P_Skip below the refined cost takes the macroblock; equal keeps it.
    for (uint32_t skip : {c - 1, c})
    {
        mb->mb_type = 1;
        me->mv16x8[0] = me->mv16x8[2] = {0, 0};
        me->cost16x8[0] = me->cost16x8[1] = c / 2;
        me->mvp16x8[0] = me->mvp16x8[1] = {0, 0};
        me->mvSkip = {-12, 20};
        uint32_t best2 = ~0u;
        QelMESubPelSearchAllPartition_(me, &m.layer.lyr, &m.slice.core, mb, &m.layer.frameList, 0,
                                       &best2, skip);
        // Refinement is off: the partitioning costs c (its two halves).
        if (skip < c)
        {
            EXPECT_EQ(0, mb->mb_type);
            EXPECT_EQ(skip, best2);
            EXPECT_EQ(-12, me->mv16x16[0].x);
        }
        else
        {
            EXPECT_EQ(1, mb->mb_type);
            EXPECT_EQ(c, best2);
        }
    }
}

namespace
{

// Scripted half-sample SADs: the four planes sit apart in one buffer, and
// the plane and whole offset a point reads give back its quarter vector.
struct ScriptedPlanes
{
    static constexpr int kPitch = 1024, kApart = 200, kRow = 300, kCol = 100;
    static inline std::vector<uint8_t> buf = std::vector<uint8_t>(size_t(kPitch) * 600);
    static inline std::function<uint32_t(int, int)> cost;
    static inline std::vector<std::pair<int, int>> visited;

    static uint32_t Sad(const uint8_t*, uint32_t, const uint8_t* b, uint32_t)
    {
        const ptrdiff_t off = b - buf.data();
        const int row = int(off / kPitch) - kRow, col = int(off % kPitch) - kCol;
        const int plane = (col + kApart / 2) / kApart, wx = col - plane * kApart;
        const int x = 4 * wx + ((plane & 1) ? 2 : 0), y = 4 * row + ((plane & 2) ? 2 : 0);
        visited.emplace_back(x, y);
        return cost(x, y);
    }
    static void Install(QelMECtx* me, std::function<uint32_t(int, int)> f)
    {
        cost = std::move(f);
        visited.clear();
        for (auto& s : me->sad)
            s = Sad;
        me->sad16x16Many = nullptr;
        for (int p = 0; p < 4; ++p)
            me->ref[p] = buf.data() + kRow * kPitch + kCol + p * kApart;
        me->refPitch = kPitch;
        me->org = buf.data();
    }
};

} // namespace

TEST_F(QelH264EncMeSubTest, HalfSampleDiamondTieGoesToTheRightNeighbourAndItsCorners)
{
    QelMECtx me{};
    me.halfPel = 1;
    ScriptedPlanes::Install(&me,
                            [](int x, int y)
                            {
                                if ((x == 6 && y == -4) || (x == 4 && y == -2))
                                    return 10u; // (x + 2, y) and (x, y + 2) tie
                                return 50u;
                            });
    QelMv out{};
    const uint32_t best = QelMEDiaSubPelSearch_(&me, {4, -4}, &out, 100, 4, -4, 0, 0);
    EXPECT_EQ(10u, best);
    EXPECT_TRUE(out.x == 6 && out.y == -4);
    const std::vector<std::pair<int, int>> order = {{2, -4}, {6, -4}, {4, -6},
                                                    {4, -2}, {6, -2}, {6, -6}};
    EXPECT_EQ(order, ScriptedPlanes::visited);
}
