// Motion search: bit lengths, context set-up, predictors and candidates,
// the diamond and window searches (order, ties, bounds), the partition
// searches on shifted pictures, the 8x8 merge and the temporal layer index.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "QelH264EncMc.h"
#include "QelH264EncMe.h"
#include "QelH264EncMeTestUtil.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

using namespace qel_enc_test;

namespace
{

// A scripted SAD: the reference pointer's displacement from a base decides
// the cost, and every evaluated point is recorded.
struct Scripted
{
    // The plane is 1024 samples a side with the base at its centre, so a displacement from -512 to
    // 511 in x and y maps to one distinct offset. Outside that range a column would wrap into the
    // next row and be recorded as another point.
    static constexpr int kPitch = 1024;
    static inline std::vector<uint8_t> plane = std::vector<uint8_t>(size_t(kPitch) * 1024);
    // The script and the record are static because a measure function is a plain pointer without a
    // context. One script is therefore live at a time, and a new Install replaces it for every
    // context that still points at Sad.
    static inline std::function<uint32_t(int, int)> cost;
    static inline std::vector<std::pair<int, int>> visited;

    static const uint8_t* Base() { return plane.data() + 512 * kPitch + 512; }
    static uint32_t Sad(const uint8_t*, uint32_t, const uint8_t* b, uint32_t)
    {
        // Adding the base's own offset back makes the value non-negative before the division and
        // remainder split it. For point (-1, -2) the difference is -2049, plus 524800 gives
        // 522751, which is row 510 and column 511, hence y = -2 and x = -1.
        const ptrdiff_t off = b - Base() + 512 * kPitch + 512;
        const int y = int(off / kPitch) - 512, x = int(off % kPitch) - 512;
        visited.emplace_back(x, y);
        return cost(x, y);
    }
    static void Install(QelMECtx* me, std::function<uint32_t(int, int)> f)
    {
        cost = std::move(f);
        visited.clear();
        // Every block kind gets the script, so the kind a test passes does not change the cost of
        // a point.
        for (auto& s : me->sad)
            s = Sad;
        // A grouped measure would take its points past Sad, and they would be missing from
        // visited. Without one, each point is measured singly and in order.
        me->sad16x16Many = nullptr;
        // Sad ignores the source block, so this only has to be a valid pointer.
        me->org = plane.data();
        me->ref[0] = Base();
        me->refPitch = kPitch;
        // A value-initialised context has all bounds at 0, which would shut out every point but
        // the zero vector. 400 leaves room to roam and stays inside the 512 samples the offset
        // arithmetic can represent.
        me->blkMinX = me->blkMinY = -400;
        me->blkMaxX = me->blkMaxY = 400;
    }
};

class QelH264EncMeTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator_;
};

} // namespace

TEST_F(QelH264EncMeTest, BitLengthsAreSignedExpGolombLengths)
{
    // A difference d has code number 2|d| - 1 when positive and 2|d| otherwise, and the length is
    // 2 * floor(log2(code + 1)) + 1. For 4 that is code 7, log2(8) = 3 and 7 bits; for -3 it is
    // code 6, floor(log2(7)) = 2 and 5 bits.
    const std::pair<int32_t, uint32_t> cases[] = {
        {0, 1}, {1, 3}, {-1, 3},    {2, 5},      {3, 5},     {-3, 5},    {4, 7},
        {7, 7}, {8, 9}, {1535, 23}, {-1535, 23}, {1536, 23}, {-4000, 25}};
    for (auto [d, bits] : cases)
        EXPECT_EQ(bits, QelMEMvBits(d)) << d;
    // Entry 1535 holds the length of a zero difference. Entry 3071 holds 0, which no Exp-Golomb
    // code has, since the shortest is one bit.
    EXPECT_EQ(1, valueToBit[1535]);
    EXPECT_EQ(0, valueToBit[3071]);
}

TEST_F(QelH264EncMeTest, ContextSetUpByRangeAndAccuracy)
{
    Picture input(allocator_, 64, 48, false), ref(allocator_, 64, 48, true);
    ASSERT_TRUE(input.Ok() && ref.Ok());
    Layer layer(64, 48, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY);
    layer.lyr.input = input.Get();
    layer.frameList.refPicList0[0] = ref.Get();
    struct Case
    {
        uint32_t method, rangeX, rangeY, accuracy, iter, half, quarter;
        QelMEIntSearchFn search;
    };
    // The iteration counts fit (rangeX + rangeY + 1) / 2: ranges 8 and 3 give 6, 0 and 1 give 1.
    // In the first row a zero range turns both sub-sample stages off although the accuracy asks
    // for quarter samples. Methods 1 and 2 select the diamond, 0 and 7 the window search.
    const Case cases[] = {
        {1, 0, 0, 2, 0, 0, 0, QelMEIntSearch_},
        {2, 16, 16, 2, 16, 1, 1, QelMEIntSearch_},
        {0, 8, 3, 1, 6, 1, 0, QelMEFullIntSearch_},
        {7, 0, 1, 0, 1, 0, 0, QelMEFullIntSearch_},
    };
    for (const Case& c : cases)
    {
        layer.lyr.meMethod = c.method;
        layer.lyr.searchRangeX = c.rangeX;
        layer.lyr.searchRangeY = c.rangeY;
        layer.lyr.meAccuracy = c.accuracy;
        QelH264EncSlice slice{};
        QelInitME(&layer.lyr, &slice);
        EXPECT_EQ(c.iter, slice.me.maxDiamondIter);
        EXPECT_EQ(c.half, slice.me.halfPel);
        EXPECT_EQ(c.quarter, slice.me.quarterPel);
        EXPECT_EQ(c.search, slice.me.intSearch);
        // The module's 16-wide forms, vector ones whatever the processor.
        const QelBlockMeasureFn installed = sad16x16BlkFn.load();
        // If the global pointer still holds the plain C form, the context is expected to hold the
        // SSE2 one; if something else has been installed there, the context must follow it.
        EXPECT_EQ(installed != QelSAD16x16Blk_C_ ? installed : QelSAD16x16Blk_SSE2_,
                  slice.me.sad[0]);
        EXPECT_NE(QelSAD16x8Blk_C_, slice.me.sad[1]);
        EXPECT_EQ(QelSAD4x4Blk_SSE_, slice.me.sad[6]);
        const QelBlockMeasureManyFn many = sad16x16BlkManyFn.load();
        EXPECT_EQ(many != QelSAD16x16BlkMany_C_ ? many : QelSAD16x16BlkMany_SSE2_,
                  slice.me.sad16x16Many);
        // The source pitch comes from the input picture and the reference pitch from the first
        // picture of list 0, so the two may differ.
        EXPECT_EQ(input.Get()->pitchY, slice.me.orgPitch);
        EXPECT_EQ(int32_t(ref.Get()->pitchY), slice.me.refPitch);
    }
}

TEST_F(QelH264EncMeTest, CandidatesAreClampedRoundedAndUnique)
{
    Layer layer(64, 48, 128, 64, 64);
    QelMECtx me{};
    const QelMv mvp{8, 4};
    // The reset empties the list; the additions below then run in order, and each is compared with
    // what is already there.
    QelMEPredictorResetCandidateList_(&me);
    QelMEPredictorAddCandidate_(&me, &layer.lyr, mvp, {0, 0}, 1, 1); // zero: never
    QelMEPredictorAddCandidate_(&me, &layer.lyr, mvp, {8, 4}, 1, 1); // the predictor: never
    QelMEPredictorAddCandidate_(&me, &layer.lyr, mvp, {5, 5}, 1, 1);
    // Quarter-sample vectors become whole ones by an arithmetic shift, not by rounding to nearest:
    // 5, 6 and 7 all shift to 1, so this repeats (1, 1). Below zero the shift goes down, so -5
    // gives -2 where a division would give -1.
    QelMEPredictorAddCandidate_(&me, &layer.lyr, mvp, {7, 6}, 1, 1);   // same whole point
    QelMEPredictorAddCandidate_(&me, &layer.lyr, mvp, {-1, -5}, 1, 1); // rounds down: (-1, -2)
    // Far vectors clamp to the bounds of column 1 / row 1 first.
    QelMEPredictorAddCandidate_(&me, &layer.lyr, mvp, {-4000, 3000}, 1, 1);
    // Unclamped, this would be a different point from the one before. Both clamp to the same
    // corner, so the count stays at three only if clamping comes before the duplicate check.
    QelMEPredictorAddCandidate_(&me, &layer.lyr, mvp, {-3000, 4000}, 1, 1);
    ASSERT_EQ(3, me.numCand);
    EXPECT_TRUE(me.cand[0].x == 1 && me.cand[0].y == 1);
    EXPECT_TRUE(me.cand[1].x == -1 && me.cand[1].y == -2);
    EXPECT_EQ(layer.lyr.mvMinX[1] >> 2, me.cand[2].x);
    EXPECT_EQ(layer.lyr.mvMaxY[1] >> 2, me.cand[2].y);
}

TEST_F(QelH264EncMeTest, PredictorStepRoundsOnlyPredictorsBeyondThree)
{
    Layer layer(64, 48, 128, 64, 64);
    QelSlice slice{};
    slice.mbX = slice.mbY = 1;
    struct Case
    {
        QelMv mvp;
        bool rounded;
        int x, y;
    };
    // One component of magnitude 4 or more is enough to add the rounded point, which is (v + 2) >>
    // 2 for each component: 6 gives 2, 9 gives 2, -7 gives -2. A predictor of 3 would round to 1
    // but is still skipped.
    const Case cases[] = {{{3, -3}, false, 0, 0}, {{-3, 3}, false, 0, 0}, {{4, 0}, true, 1, 0},
                          {{0, -4}, true, 0, -1}, {{6, 9}, true, 2, 2},   {{-7, 0}, true, -2, 0}};
    for (const Case& c : cases)
    {
        QelMECtx me{};
        // The zero vector costs 100 and anything else 90, so the rounded point wins whenever it is
        // tried. The lambda of 0 in the call keeps motion bits out of the comparison.
        Scripted::Install(&me,
                          [](int x, int y) { return uint32_t(100 - 10 * (x != 0 || y != 0)); });
        QelMv start{};
        const uint32_t cost = QelMEPredictorFind_(&me, &layer.lyr, &slice, c.mvp, &start, 3, 0);
        ASSERT_EQ(c.rounded ? 2u : 1u, Scripted::visited.size()) << c.mvp.x << "," << c.mvp.y;
        EXPECT_EQ(c.rounded ? 90u : 100u, cost);
        EXPECT_EQ(c.x, start.x);
        EXPECT_EQ(c.y, start.y);
    }
    // The rounded point's motion term counts the predictor's low bits: 1, 3,
    // 5, 5 bits for 0, 1, 2, 3.
    for (auto [low, bits] : {std::pair{0, 1}, {1, 3}, {2, 5}, {3, 5}})
    {
        QelMECtx me{};
        // The zero vector is made too dear to win and the rounded point has no distortion, so the
        // returned cost is the motion term alone.
        Scripted::Install(&me, [](int x, int) { return x == 0 ? 1000u : 0u; });
        QelMv start{};
        const uint32_t cost =
            QelMEPredictorFind_(&me, &layer.lyr, &slice, {int16_t(8 + low), 0}, &start, 3, 10);
        // The term is taken from the low bits, not from the distance to the rounded point. A
        // predictor of 11 rounds to whole sample 3, or 12 in quarters, which is 1 away and would
        // take 3 bits, but its low bits are 3 and take 5. The added 1 is the bit for the zero y
        // difference, giving 10 * 6 = 60.
        EXPECT_EQ(uint32_t(10 * (bits + 1)), cost) << low;
    }
}

TEST_F(QelH264EncMeTest, TiesKeepTheEarlierPoint)
{
    Layer layer(64, 48, 128, 64, 64);
    QelSlice slice{};
    slice.mbX = slice.mbY = 1;
    // Zero vector, rounded predictor and candidate all cost the same.
    {
        QelMECtx me{};
        Scripted::Install(&me, [](int, int) { return 50u; });
        // No reset is needed here because the value-initialised context starts with an empty list.
        // The candidate shifts to (-2, 3) and the predictor (8, 8) rounds to (2, 2), so with the
        // zero vector there are three distinct points.
        QelMEPredictorAddCandidate_(&me, &layer.lyr, {8, 8}, {-8, 12}, 1, 1);
        // The start value is deliberately not zero, so the zero result below shows that the
        // function wrote it.
        QelMv start{9, 9};
        EXPECT_EQ(50u, QelMEPredictorFind_(&me, &layer.lyr, &slice, {8, 8}, &start, 0, 0));
        EXPECT_EQ(3u, Scripted::visited.size());
        EXPECT_TRUE(start.x == 0 && start.y == 0);
    }
    // Diamond: (-1, -1) and (+1, -1) tie below the centre; the earlier wins.
    {
        QelMECtx me{};
        me.maxDiamondIter = 1;
        // The point (-2, -1) also costs 10, so a step taken after the move to (-1, -1) must not
        // displace it either: only a strictly lower cost may win.
        Scripted::Install(&me, [](int x, int y) { return y == -1 && x != 0 ? 10u : 20u; });
        QelMv out{};
        EXPECT_EQ(10u, QelMEIntSearch_(&me, {0, 0}, &out, 3, 0, {0, 0}, 20, 0, 0, 0, 0));
        EXPECT_TRUE(out.x == -1 && out.y == -1);
    }
    // Window: ties go to the smaller x offset, then the smaller y offset.
    {
        QelMECtx me{};
        Scripted::Install(&me,
                          [](int x, int y) { return (x == 2 || x == -1) && y != 0 ? 5u : 9u; });
        QelMv out{};
        // The window limits are inclusive, so -2 to 2 on both axes gives 5 * 5 = 25 points, the
        // centre among them although its cost is passed in.
        EXPECT_EQ(5u, QelMEFullIntSearch_(&me, {0, 0}, &out, 3, 0, {0, 0}, 9, -2, 2, -2, 2));
        EXPECT_TRUE(out.x == -1 && out.y == -2);
        EXPECT_EQ(25u, Scripted::visited.size());
        // Outer loop over x, inner over y.
        EXPECT_EQ(std::make_pair(-2, -1), Scripted::visited[1]);
    }
}

TEST_F(QelH264EncMeTest, DiamondPatternOrderAndNoReEvaluation)
{
    // Range 0: nothing evaluated, start and cost returned.
    {
        QelMECtx me{};
        // Any measured point would cost 0 and beat the 77 passed in, so getting 77 back shows that
        // nothing was tried. The zero iteration count of the fresh context is what stops the
        // search.
        Scripted::Install(&me, [](int, int) { return 0u; });
        QelMv out{};
        EXPECT_EQ(77u, QelMEIntSearch_(&me, {0, 0}, &out, 0, 4, {3, -2}, 77, 0, 0, 0, 0));
        EXPECT_TRUE(out.x == 3 && out.y == -2);
        EXPECT_TRUE(Scripted::visited.empty());
    }
    // A bowl around (7, -3): the search reaches it and never costs a point of
    // the large diamonds twice.
    QelMECtx me{};
    me.maxDiamondIter = 16;
    // Every offset of the large diamond has an even x + y, and so does (7, -3), so large steps
    // alone can reach it from (0, 0). It lies 10 samples away in |x| + |y| and a step covers 2, so
    // at least five moves are needed and 16 rounds are ample.
    Scripted::Install(&me, [](int x, int y) { return uint32_t(abs(x - 7) * 3 + abs(y + 3) * 2); });
    QelMv out{};
    // The four range arguments are 0 and still the result lies 7 samples away: the diamond is held
    // by maxDiamondIter and the block bounds, not by these limits.
    const uint32_t cost = QelMEIntSearch_(&me, {0, 0}, &out, 0, 0, {0, 0}, 41, 0, 0, 0, 0);
    EXPECT_EQ(0u, cost);
    EXPECT_TRUE(out.x == 7 && out.y == -3);
    const auto& v = Scripted::visited;
    // Twelve is the least a search can record: eight points of one large diamond and four of the
    // closing small one.
    ASSERT_GE(v.size(), 12u);
    // The first diamond in table order.
    const std::pair<int, int> first[8] = {{0, -2}, {-1, -1}, {1, -1}, {-2, 0},
                                          {2, 0},  {-1, 1},  {1, 1},  {0, 2}};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(first[i], v[size_t(i)]);
    std::set<std::pair<int, int>> seen;
    // The last four entries belong to the closing small diamond and are left out of the check.
    // Writing i + 4 on the left avoids an unsigned wrap for short records.
    for (size_t i = 0; i + 4 < v.size(); ++i)
        EXPECT_TRUE(seen.insert(v[i]).second) << v[i].first << "," << v[i].second;
}

// The diamond evaluates no point whose block leaves the layer's whole-sample
// bounds, whatever its start; on a reference with exactly its 32-sample
// border (under ASan) nothing is read outside.
TEST_F(QelH264EncMeTest, DiamondStaysInsideTheBoundsFromEveryCornerAndEdge)
{
    constexpr uint32_t kW = 64, kH = 48;
    Picture input(allocator_, kW, kH, false), ref(allocator_, kW, kH, true);
    ASSERT_TRUE(input.Ok() && ref.Ok());
    input.Fill(RandomContent(1), RandomContent(2));
    ref.Fill(RandomContent(3), RandomContent(4));
    Layer layer(kW, kH, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY);
    layer.lyr.input = input.Get();
    layer.frameList.refPicList0[0] = ref.Get();
    layer.lyr.meMethod = 1;
    layer.lyr.searchRangeX = layer.lyr.searchRangeY = 16;
    layer.lyr.meAccuracy = 0;
    // Every macroblock of the 4 by 3 picture is tried, so all corners, edges and the inside are
    // covered, with 16x16, 8x8 and 4x4 blocks.
    for (uint32_t a = 0; a < layer.lyr.numMbs; ++a)
        for (uint32_t kind : {0u, 3u, 6u})
        {
            QelH264EncSlice slice{};
            slice.core.mbX = a % layer.lyr.mbWidth;
            slice.core.mbY = a / layer.lyr.mbWidth;
            QelInitME(&layer.lyr, &slice);
            QelMECtx* me = &slice.me;
            QelMESetBlock_(me, &layer.lyr, &slice.core, &layer.mbs[a], &layer.frameList, 0, 0,
                           kind);
            // The layer keeps its vector bounds in quarter samples, per macroblock column and row;
            // the search works in whole samples.
            const int x0 = layer.lyr.mvMinX[slice.core.mbX] >> 2,
                      x1 = layer.lyr.mvMaxX[slice.core.mbX] >> 2;
            const int y0 = layer.lyr.mvMinY[slice.core.mbY] >> 2,
                      y1 = layer.lyr.mvMaxY[slice.core.mbY] >> 2;
            // The layer's upper bound is for a block 16 wide. A narrower block at the macroblock's
            // left edge can go further by the difference: 8 samples for an 8-wide block, none for
            // a 16-wide one. The third start is thus the last position allowed.
            const int xs[] = {x0, (x0 + x1) / 2, x1 - QelTblBlkDim[kind][0] + 16};
            const int ys[] = {y0, (y0 + y1) / 2, y1 - QelTblBlkDim[kind][1] + 16};
            for (int sx : xs)
                for (int sy : ys)
                {
                    // Real content first (ASan watches the reads), then a
                    // cost that pulls outward.
                    QelMv out{};
                    me->intSearch(me, {0, 0}, &out, kind, 1, {int16_t(sx), int16_t(sy)}, ~0u, 0, 0,
                                  0, 0);
                    // The cost falls with distance from the zero vector, so the search keeps
                    // pushing against the bounds instead of settling inside them.
                    Scripted::Install(me, [](int x, int y)
                                      { return uint32_t(1000 - abs(x) - abs(y)); });
                    // Install has just set the bounds to 400 each way, so the block's real ones
                    // must be worked out again after it; in the other order the checks below would
                    // test against 400.
                    QelMESetBlockBounds_(me, &layer.lyr, slice.core.mbX, slice.core.mbY, 0, 0,
                                         kind);
                    // Lambda is 0 here so that motion bits cannot hold the search back from the
                    // edge.
                    me->intSearch(me, {0, 0}, &out, kind, 0, {int16_t(sx), int16_t(sy)}, ~0u, 0, 0,
                                  0, 0);
                    // Install cleared the record, so it holds only the points of the scripted
                    // search.
                    for (auto [x, y] : Scripted::visited)
                    {
                        ASSERT_GE(x, me->blkMinX);
                        ASSERT_LE(x, me->blkMaxX);
                        ASSERT_GE(y, me->blkMinY);
                        ASSERT_LE(y, me->blkMaxY);
                    }
                    // Install left the context on the scripted plane. The block and then the
                    // measure functions are set up again, so that the next start reads real
                    // samples.
                    QelMESetBlock_(me, &layer.lyr, &slice.core, &layer.mbs[a], &layer.frameList, 0,
                                   0, kind);
                    QelMESetFuncPointers(me, 1);
                }
        }
}

namespace
{

// A reference of smooth content and an input that is the reference moved by
// a whole-sample vector: the input's sample (x, y) is the reference's at
// (x + dx, y + dy).
struct Shifted
{
    Picture input, ref;
    // The layer is built from the pitches of both pictures, and members are initialised in
    // declaration order, so it has to stay below them.
    Layer layer;
    Shifted(QelTestAllocator& allocator, uint32_t w, uint32_t h, int dx, int dy)
        : input(allocator, w, h, false), ref(allocator, w, h, true),
          layer(w, h, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY)
    {
        const Content smooth = SmoothContent();
        ref.Fill(smooth, smooth);
        // The content function is evaluated at the moved position rather than samples being
        // copied, so the match is exact up to the picture's edges as well.
        input.Fill([&](int x, int y) { return smooth(x + dx, y + dy); }, smooth);
        layer.lyr.input = input.Get();
        layer.frameList.refPicList0[0] = ref.Get();
        // A range of 16 covers every shift used below, the largest being 7.
        layer.lyr.searchRangeX = layer.lyr.searchRangeY = 16;
    }
};

} // namespace

TEST_F(QelH264EncMeTest, ShiftedPicturesAreFoundByEveryShapeAndMethod)
{
    const int shifts[][2] = {{3, -2}, {-5, 4}, {0, 7}, {6, 6}};
    for (const auto& s : shifts)
        for (uint32_t method : {0u, 1u, 2u})
        {
            Shifted f(allocator_, 96, 80, s[0], s[1]);
            f.layer.lyr.meMethod = method;
            QelH264EncSlice slice{};
            // The picture is 6 by 5 macroblocks, so this is index 14, with at least 32 samples of
            // picture on every side.
            const uint32_t a = 2 * f.layer.lyr.mbWidth + 2; // an inner macroblock
            slice.core.mbX = 2;
            slice.core.mbY = 2;
            QelInitME(&f.layer.lyr, &slice);
            QelMECtx* me = &slice.me;
            const QelMb* mb = &f.layer.mbs[a];
            const int r = int(me->rangeX);
            // Shifts are whole samples and vectors quarter samples, hence the factor of 4: (3, -2)
            // must be found as (12, -8).
            auto want = [&](QelMv v, const char* shape)
            {
                EXPECT_EQ(4 * s[0], v.x) << shape << " method " << method;
                EXPECT_EQ(4 * s[1], v.y) << shape << " method " << method;
            };
            const uint32_t lambda = 4;
            // Neighbours moved the same way: their vectors are the predictors
            // the small blocks start from, as in a real picture.
            const QelMv truth{int16_t(4 * s[0]), int16_t(4 * s[1])};
            for (QelMv& v : slice.core.nbMv)
                v = truth;
            // The 8x16 search takes no start vector from its caller, unlike the 16x8 one, so its
            // predictors are set directly in the context.
            me->mvp8x16[0] = me->mvp8x16[1] = truth;
            QelMESetBlock_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList, 0, 0, 0);
            QelMv start;
            const uint32_t c0 =
                QelMEPredictorFind_(me, &f.layer.lyr, &slice.core, me->mvp16x16, &start, 0, lambda);
            // The search continues from the point and cost that the predictor step returned, so
            // that step has to run first on the same block set-up.
            QelMEIntSearch16x16_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList, lambda,
                                 start, c0, -r, r, -r, r);
            want(me->mv16x16[0], "16x16");
            for (uint32_t q = 0; q < 4; ++q)
            {
                QelMEIntSearch8x8_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList, q, lambda,
                                   truth, -r, r, -r, r);
                want(me->mv8x8[q][0], "8x8");
                // The halves are numbered differently: 8x4 results sit at 0 and 2, the index of
                // their first 4x4 block, while 4x8 results sit at 0 and 1, hence sub / 2.
                for (uint32_t sub : {0u, 2u})
                {
                    QelMESub8x8BlkIntSearch_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList,
                                             q, sub, 4, lambda, truth, -r, r, -r, r);
                    want(me->mv8x4[q][sub], "8x4");
                    QelMESub8x8BlkIntSearch_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList,
                                             q, sub / 2, 5, lambda, truth, -r, r, -r, r);
                    want(me->mv4x8[q][sub / 2], "4x8");
                }
                // Starting from 0 shows that the search itself writes the type 3 expected below.
                uint8_t subType = 0;
                QelMEIntSearchSub8x8Blk_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList, q,
                                         lambda, &subType, -r, r, -r, r);
                EXPECT_EQ(3, subType);
                for (uint32_t b = 0; b < 4; ++b)
                    want(me->mv4x4[q][b], "4x4");
            }
            for (uint32_t q : {0u, 2u})
            {
                // The 16x8 and 8x16 searches get neither the macroblock nor the reference list, so
                // the block must be set up before each call. Halves are numbered 0 and 2, and 4 *
                // q puts the lower one at row 8.
                QelMESetBlock_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList, 0, 4 * q, 1);
                QelMEIntSearch16x8_(me, &f.layer.lyr, &slice.core, q, lambda, truth, -r, r, -r, r);
                want(me->mv16x8[q], "16x8");
            }
            for (uint32_t p : {0u, 1u})
            {
                QelMESetBlock_(me, &f.layer.lyr, &slice.core, mb, &f.layer.frameList, 8 * p, 0, 2);
                QelMEIntSearch8x16_(me, &f.layer.lyr, &slice.core, p, lambda, -r, r, -r, r);
                want(me->mv8x16[p], "8x16");
            }
        }
}

TEST_F(QelH264EncMeTest, MergeOfFourEightByEights)
{
    // Motion terms: predictors 0, vectors chosen so B(q) is known.
    struct Case
    {
        const char* name;
        QelMv m[4];
        QelMv mv16;
        uint32_t best;
        uint8_t mbType; // 3: unchanged
        uint32_t bestAfter;
    };
    // The starting total is 460 + 10 = 470. Four equal vectors of 8 bits keep one, saving 24 bits,
    // and 8 more bits go with the change of type, so 16x16 costs 470 - 64 = 406. Two columns or
    // rows drop one term of 8 and one of 2 plus 6 bits, giving 470 - 32 = 438.
    const uint32_t lambda = 2, c[4] = {100, 110, 120, 130}, sum = 460 + 5 * lambda;
    // B of (4, 0) = L(4) + L(0) = 8; of (0, 0) = 2.
    const Case cases[] = {
        {"equal, 16x16 already there", {{4, 0}, {4, 0}, {4, 0}, {4, 0}}, {4, 0}, 1000, 3, 1000},
        {"equal, cheaper", {{4, 0}, {4, 0}, {4, 0}, {4, 0}}, {0, 0}, 1000, 0, sum - 2 * (24 + 8)},
        {"equal, not cheaper",
         {{4, 0}, {4, 0}, {4, 0}, {4, 0}},
         {0, 0},
         sum - 2 * (24 + 8),
         3,
         sum - 2 * (24 + 8)},
        {"columns", {{4, 0}, {0, 0}, {4, 0}, {0, 0}}, {0, 0}, 1000, 2, sum - 2 * (8 + 2 + 6)},
        {"rows", {{4, 0}, {4, 0}, {0, 0}, {0, 0}}, {0, 0}, 1000, 1, sum - 2 * (8 + 2 + 6)},
        {"none", {{4, 0}, {0, 0}, {0, 0}, {4, 0}}, {0, 0}, 1000, 3, 1000},
    };
    // The table also fixes when nothing may change: a merged cost equal to the best does not win,
    // a 16x16 vector already tried is not offered again even though 406 is below 1000, and vectors
    // that agree only diagonally do not merge.
    for (const Case& k : cases)
    {
        QelMECtx me{};
        QelMb mb{};
        mb.mb_type = 3;
        for (uint32_t q = 0; q < 4; ++q)
            for (QelMv& v : me.mv8x8[q])
                v = k.m[q];
        me.mv16x16[0] = k.mv16;
        // 999 is a marker; the 16x16 best is checked below where that type was chosen.
        uint32_t best = k.best, best16 = 999;
        QelMEIntMerge8x8Blks_(&me, &mb, sum, c, &best16, &best, lambda);
        EXPECT_EQ(k.mbType, mb.mb_type) << k.name;
        EXPECT_EQ(k.bestAfter, best) << k.name;
        if (k.mbType == 2)
        {
            // Quadrants 0 and 2 form the left column. Each half loses its duplicate vector and two
            // more bits: 100 + 120 - 20 = 200 on the left and 110 + 130 - 8 = 232 on the right.
            // Their sum, 432, is 3 * lambda below the total of 438.
            EXPECT_EQ(c[0] + c[2] - lambda * (8 + 2), me.cost8x16[0]);
            EXPECT_EQ(c[1] + c[3] - lambda * (2 + 2), me.cost8x16[1]);
        }
        if (k.mbType == 1)
        {
            // Quadrants 0 and 1 form the upper half: 100 + 110 - 20 = 190, and the lower half is
            // 120 + 130 - 8 = 242.
            EXPECT_EQ(c[0] + c[1] - lambda * (8 + 2), me.cost16x8[0]);
            EXPECT_EQ(c[2] + c[3] - lambda * (2 + 2), me.cost16x8[1]);
        }
        if (k.mbType == 0)
        {
            // The merged cost must reach all three places, since the caller's totals and the
            // context's own cost have to agree.
            EXPECT_EQ(best, best16);
            EXPECT_EQ(best, me.cost16x16);
            EXPECT_EQ(4, me.mv16x16[0].x);
        }
    }
}

TEST_F(QelH264EncMeTest, TemporalLayerIndexByPositionAndMode)
{
    // In mode 4 the layer deepens as the position becomes less divisible: 0 gives 0, 4 gives 1, 6
    // gives 2 and 5 gives 3. In modes 0 and 2 the odd positions tried give layer 2.
    const struct
    {
        uint32_t tMode, position;
        uint8_t id;
    } cases[] = {{2, 0, 0}, {2, 1, 2}, {0, 3, 2}, {4, 4, 1}, {4, 6, 2},
                 {4, 5, 3}, {3, 7, 3}, {4, 0, 0}, {3, 8, 1}};
    for (const auto& c : cases)
    {
        QelImage recon{};
        // The position is read from the reconstructed picture, so that picture must be attached
        // and numbered before the index is computed.
        recon.tFrameIdx = c.position;
        QelH264EncSLyrData lyr{};
        lyr.reconPic = &recon;
        lyr.tMode = c.tMode;
        QelInitTLayerIdx(&lyr);
        EXPECT_EQ(c.id, lyr.temporalId) << c.tMode << " " << c.position;
    }
}
