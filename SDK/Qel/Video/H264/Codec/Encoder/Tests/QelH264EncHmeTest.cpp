// Hierarchical motion estimation: level records and their re-configuration,
// the predictor and centre rules, the window order, choose-from-neighbours,
// the macroblock records, recovery of shifted pictures (a pan beyond the
// integer search range among them), the level clamp, and the enhancement-
// layer SADs against the decoder's interpolation.
#include <gtest/gtest.h>

#include <cstring>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "QelH264EncHme.h"
#include "QelH264EncMe.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncRc.h"
#include "QelH264EncoderTesting.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

using namespace qel_enc_test;

namespace
{

// Rounded 2x2 mean, as the image stage derives each level from the one above.
void Downscale(const QelImage* src, QelImage* dst)
{
    for (uint32_t y = 0; y < dst->height; ++y)
        for (uint32_t x = 0; x < dst->width; ++x)
        {
            const uint8_t* s = src->y + 2 * y * src->pitchY + 2 * x;
            dst->y[y * dst->pitchY + x] =
                uint8_t((s[0] + s[1] + s[src->pitchY] + s[src->pitchY + 1] + 2) >> 2);
        }
}

// A level picture of a reference with exactly its 32-sample border in a
// buffer of its own, so that ASan sees any read beyond the border's rows.
struct TightLevel
{
    std::vector<uint8_t> buf;
    QelImage image{};

    TightLevel(uint32_t w, uint32_t h) : buf(size_t(w + 64) * (h + 64))
    {
        image.width = w;
        image.height = h;
        image.pitchY = w + 64;
        image.y = buf.data() + 32 * image.pitchY + 32;
    }
};

// A lowest layer set up for hierarchical estimation: input and reference
// pictures, the input's level chain (no borders) and the reference's
// (padded by 32 samples), and the level records.
struct HmeScene
{
    QelTestAllocator& allocator;
    QelAlignedAllocator aligned{};
    Picture input, ref;
    std::vector<std::unique_ptr<TightLevel>> refLevels;
    Layer layer;
    QelImage* ds = nullptr;
    QelMEHme hme{};
    QelRC rc{};

    HmeScene(QelTestAllocator& a, uint32_t w, uint32_t h, uint32_t levels, uint32_t sparseX,
             uint32_t sparseY, int32_t sr, const Content& refContent, const Content& inContent)
        : allocator(a), input(a, w, h, false), ref(a, w, h, true),
          layer(w, h, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY)
    {
        QelAlignedAllocatorConstruct(&aligned, 16, a.Get());
        const Content grey = [](int, int) { return uint8_t(128); };
        ref.Fill(refContent, grey);
        input.Fill(inContent, grey);
        ds = QelMEHmeCreateInputDsImg_(levels, w / 2, h / 2, &aligned);
        QelImage* upIn = input.Get();
        QelImage* upRef = ref.Get();
        for (QelImage* d = ds; d != nullptr; d = d->hmeDown)
        {
            Downscale(upIn, d);
            upIn = d;
            refLevels.push_back(std::make_unique<TightLevel>(d->width, d->height));
            QelImage* r = &refLevels.back()->image;
            Downscale(upRef, r);
            QelImagePad_(r->y, r->pitchY, r->width, r->height, 1, 1, 32);
            upRef->hmeDown = r;
            r->hmeUp = upRef;
            upRef = r;
        }
        input.Get()->hmeDown = ds;
        QelH264EncSLyrData& l = layer.lyr;
        l.input = input.Get();
        l.dsInput = ds;
        layer.frameList.refPicList0[0] = ref.Get();
        l.meMethod = 2;
        l.hmeNumLyrs = levels;
        l.hme = &hme;
        l.hmeBuilt = QelMEHmeConstruct_(&hme, 2 * l.mbWidth, 2 * l.mbHeight, sparseX, sparseY, sr,
                                        sr, levels, a.Get()) == 0;
        rc.tlQp[0] = rc.tlQp[1] = rc.tlQp[2] = rc.tlQp[3] = 26;
        QelMEHmeSetLambda_(&hme, &rc, 0);
    }
    ~HmeScene()
    {
        if (layer.lyr.hmeBuilt)
            QelMEHmeDestruct_(&hme);
        QelMEHmeTerminateInputDsImg_(ds);
        QelAlignedAllocatorDestruct(&aligned);
    }
    // The image stage's two steps over one band covering the picture.
    void Run()
    {
        QelMEHme* lowest = QelMEHmeLowestLevel_(&layer.lyr);
        QelMEHmeSparseSearchLowestLyr_(lowest, &layer.lyr, 0, layer.lyr.numMbs - 1);
        QelMEHmeFinishSearch_(lowest, &layer.lyr, 0, layer.lyr.numMbs - 1);
    }
    QelMb& Mb(uint32_t c, uint32_t r) { return layer.mbs[r * layer.lyr.mbWidth + c]; }
};

// Scripted 4x4 SADs: the reference pointer's place relative to a base picks
// the cost, so that predictor and centre rules can be set up exactly.
struct ScriptedLevel
{
    static constexpr int kPitch = 512;
    static inline std::vector<uint8_t> plane = std::vector<uint8_t>(size_t(kPitch) * 512);
    static inline std::function<uint32_t(int, int)> cost; // of the absolute block corner
    QelImage in{}, ref{};
    QelMECtx me{};

    ScriptedLevel(std::function<uint32_t(int, int)> f)
    {
        cost = std::move(f);
        in.y = plane.data();
        in.pitchY = kPitch;
        ref.y = Base();
        ref.pitchY = kPitch;
        me.sad[6] = Sad;
    }
    static uint8_t* Base() { return plane.data() + 128 * kPitch + 128; }
    static uint32_t Sad(const uint8_t*, uint32_t, const uint8_t* b, uint32_t)
    {
        const ptrdiff_t off = b - Base() + 128 * kPitch + 128;
        return cost(int(off % kPitch) - 128, int(off / kPitch) - 128);
    }
};

class QelH264EncHmeTest : public QelVideoTest
{
  protected:
    QelTestAllocator allocator_;
};

std::vector<QelMEHme*> Levels(QelMEHme* h)
{
    std::vector<QelMEHme*> v;
    for (; h != nullptr; h = h->next)
        v.push_back(h);
    return v;
}

uint32_t GridCount(const QelMEHme* h)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < h->numBlks; ++i)
        n += h->gridMap[i];
    return n;
}

} // namespace

TEST_F(QelH264EncHmeTest, ConstructBuildsLevelsWithGridAndBounds)
{
    struct Case
    {
        uint32_t count, sparseX, sparseY, levels, lastCols, lastRows, lastSparseX, lastSparseY,
            grid;
    };
    // 20 x 14 blocks (a 160x112 layer); counts outside 1..2 are brought in.
    const Case cases[] = {
        {1, 2, 2, 1, 20, 14, 2, 2, 10 * 7}, {2, 2, 2, 2, 10, 7, 2, 2, 5 * 4},
        {2, 3, 1, 2, 10, 7, 3, 1, 4 * 7},   {0, 1, 1, 1, 20, 14, 1, 1, 20 * 14},
        {3, 1, 1, 2, 10, 7, 1, 1, 10 * 7},  {1, 0, 0, 1, 20, 14, 1, 1, 20 * 14},
    };
    for (const Case& c : cases)
    {
        QelMEHme hme;
        ASSERT_EQ(0u, QelMEHmeConstruct_(&hme, 20, 14, c.sparseX, c.sparseY, 8, 6, c.count,
                                         allocator_.Get()));
        const auto levels = Levels(&hme);
        ASSERT_EQ(c.levels, levels.size()) << c.count;
        const QelMEHme* last = levels.back();
        EXPECT_EQ(c.lastCols, last->blkCols);
        EXPECT_EQ(c.lastRows, last->blkRows);
        EXPECT_EQ(c.lastSparseX, last->sparseX);
        EXPECT_EQ(c.lastSparseY, last->sparseY);
        EXPECT_EQ(8, last->srX);
        EXPECT_EQ(6, last->srY);
        EXPECT_EQ(c.grid, GridCount(last)) << c.count << " " << c.sparseX << "," << c.sparseY;
        EXPECT_EQ(c.levels - 1, last->level);
        if (c.levels == 2)
        {
            EXPECT_EQ(0, hme.srX);
            EXPECT_EQ(1u, hme.sparseX);
            EXPECT_EQ(&hme, last->prev);
        }
        // Corner stays within 16 samples outside the level's picture.
        const uint32_t g = 3 + 2 * last->blkCols;
        EXPECT_EQ(-12 - 16, last->blkMvMinX[g]);
        EXPECT_EQ(4 * int32_t(last->blkCols) - 12 + 16, last->blkMvMaxX[g]);
        EXPECT_EQ(-8 - 16, last->blkMvMinY[g]);
        EXPECT_EQ(4 * int32_t(last->blkRows) - 8 + 16, last->blkMvMaxY[g]);
        for (uint32_t i = 0; i < last->numBlks; ++i)
            ASSERT_EQ(0, last->bkgMap[i]);
        QelMEHmeDestruct_(&hme);
    }
    ForEachAllocationFailure(
        allocator_,
        [&]
        {
            QelMEHme hme;
            if (QelMEHmeConstruct_(&hme, 20, 14, 2, 2, 8, 8, 2, allocator_.Get()) != 0)
                return false;
            QelMEHmeDestruct_(&hme);
            return true;
        });
}

TEST_F(QelH264EncHmeTest, SetParametersGrowsShrinksAndRebuildsTheLastLevel)
{
    QelMEHme hme;
    ASSERT_EQ(0u, QelMEHmeConstruct_(&hme, 20, 14, 2, 2, 8, 8, 1, allocator_.Get()));
    hme.bkgMap[0] = 1;
    EXPECT_EQ(0u, QelMEHmeSetParameters_(&hme, 4, 4, 3, 5, 0)); // nothing to do
    EXPECT_EQ(2u, hme.sparseX);
    EXPECT_EQ(1, hme.bkgMap[0]);

    ASSERT_EQ(0u, QelMEHmeSetParameters_(&hme, 1, 2, 3, 5, 2));
    auto levels = Levels(&hme);
    ASSERT_EQ(2u, levels.size());
    EXPECT_EQ(2u, hme.sparseX); // records before the last keep their fields
    EXPECT_EQ(1, hme.bkgMap[0]);
    EXPECT_EQ(10u, levels[1]->blkCols);
    EXPECT_EQ(7u, levels[1]->blkRows);
    EXPECT_EQ(1u, levels[1]->level);
    EXPECT_EQ(3, levels[1]->srX);
    EXPECT_EQ(5, levels[1]->srY);
    EXPECT_EQ(10u * 4, GridCount(levels[1]));

    levels[1]->bkgMap[5] = 1;
    ASSERT_EQ(0u, QelMEHmeSetParameters_(&hme, 2, 1, 4, 4, 7)); // 2 levels at most
    ASSERT_EQ(2u, Levels(&hme).size());
    EXPECT_EQ(0, levels[1]->bkgMap[5]);
    EXPECT_EQ(5u * 7, GridCount(levels[1]));

    ASSERT_EQ(0u, QelMEHmeSetParameters_(&hme, 1, 1, 2, 2, 1));
    EXPECT_EQ(nullptr, hme.next);
    EXPECT_EQ(0u, hme.level);
    EXPECT_EQ(0, hme.bkgMap[0]);
    EXPECT_EQ(hme.numBlks, GridCount(&hme));

    allocator_.FailOnCall(1);
    EXPECT_EQ(3u, QelMEHmeSetParameters_(&hme, 1, 1, 2, 2, 2));
    EXPECT_EQ(nullptr, hme.next);
    allocator_.FailOnCall(3);
    EXPECT_EQ(3u, QelMEHmeSetParameters_(&hme, 1, 1, 2, 2, 2));
    EXPECT_EQ(nullptr, hme.next);
    QelMEHmeDestruct_(&hme);
}

TEST_F(QelH264EncHmeTest, LambdaFollowsTheTemporalPosition)
{
    QelMEHme hme;
    ASSERT_EQ(0u, QelMEHmeConstruct_(&hme, 8, 8, 2, 2, 8, 8, 2, allocator_.Get()));
    QelRC rc{};
    rc.tlQp[0] = 20;
    rc.tlQp[1] = 30;
    rc.tlQp[2] = 40;
    rc.tlQp[3] = 50;
    const std::pair<uint32_t, int32_t> cases[] = {{0, 20}, {1, 50}, {2, 40}, {3, 50},
                                                  {4, 20}, {5, 30}, {6, 40}, {7, 50}};
    for (auto [t, qp] : cases)
    {
        QelMEHmeSetLambda_(&hme, &rc, t);
        for (const QelMEHme* h : Levels(&hme))
        {
            EXPECT_EQ(uint32_t(qp), h->lyrQp) << t;
            EXPECT_EQ(uint32_t(QelTblLambda[qp]), h->lyrLambda) << t;
        }
    }
    QelMEHmeDestruct_(&hme);
}

// Predictor and centre rules on a lone block with range 0: the block's
// vector is the centre the rules chose.
TEST_F(QelH264EncHmeTest, PredictorAndCentreRules)
{
    const QelMv vL{3, 1}, vU{-2, 4}, vUL{5, -5};
    struct Case
    {
        const char* name;
        uint32_t col, row, firstMb;
        std::function<uint32_t(QelMv)> sad; // by vector of block (col, row)
        QelMv centre;
    };
    auto bySad = [](std::initializer_list<std::pair<QelMv, uint32_t>> t, uint32_t other)
    {
        std::vector<std::pair<QelMv, uint32_t>> v(t);
        return [v, other](QelMv m)
        {
            for (auto& [k, s] : v)
                if (k.x == m.x && k.y == m.y)
                    return s;
            return other;
        };
    };
    // Level 0, lambda 1, lyrQp 26: the predictor is the centre when its SAD
    // << 2 plus 2 is below both the zero vector's cost and 2 x 116 = 232.
    const Case cases[] = {
        {"no neighbour: zero", 0, 0, 0, bySad({}, 0), {0, 0}},
        {"row 0: left", 4, 0, 0, bySad({{vL, 0}}, 50), vL},
        {"column 0: upper", 0, 4, 0, bySad({{vU, 0}}, 50), vU},
        {"three: smallest upper", 4, 4, 0, bySad({{vL, 9}, {vU, 3}, {vUL, 5}}, 50), vU},
        {"three: upper-left", 4, 4, 0, bySad({{vL, 9}, {vU, 9}, {vUL, 5}}, 50), vUL},
        {"three: tie keeps left", 4, 4, 0, bySad({{vL, 4}, {vU, 4}, {vUL, 4}}, 50), vL},
        // Neighbours of macroblocks before the band's first are unavailable:
        // the left block (0, 4) lies in macroblock 20, the upper ones in 0..2.
        {"band: left only", 4, 4, 20, bySad({{vL, 0}, {vU, 0}}, 50), vL},
        {"band: none", 4, 4, 21, bySad({{vL, 0}}, 50), {0, 0}},
        // Zero: 19 << 2 + L(-24) + L(-8) = 94; predictor 25 << 2 + 2 = 102.
        {"predictor dearer than zero", 4, 0, 0, bySad({{vL, 25}, {{0, 0}, 19}}, 50), {0, 0}},
        // 57 << 2 + 2 = 230 < 232 but 58 << 2 + 2 = 234 is not.
        {"below twice the skip threshold", 4, 0, 0, bySad({{vL, 57}}, 200), vL},
        {"at twice the skip threshold", 4, 0, 0, bySad({{vL, 58}}, 200), {0, 0}},
    };
    for (const Case& c : cases)
    {
        QelMEHme hme;
        ASSERT_EQ(0u, QelMEHmeConstruct_(&hme, 20, 20, 4, 4, 0, 0, 1, allocator_.Get()));
        hme.lyrQp = 26;
        hme.lyrLambda = 1;
        const uint32_t g = c.col + c.row * hme.blkCols;
        if (c.col >= 4)
            hme.blkMv[g - 4] = vL;
        if (c.row >= 4)
            hme.blkMv[g - 4 * hme.blkCols] = vU;
        if (c.col >= 4 && c.row >= 4)
            hme.blkMv[g - 4 * hme.blkCols - 4] = vUL;
        const int bx = 4 * int(c.col), by = 4 * int(c.row);
        ScriptedLevel s([&](int x, int y) { return c.sad({int16_t(x - bx), int16_t(y - by)}); });
        QelMEHmeSparseSearchBlk_(&hme, &s.me, c.col, c.row, &s.in, &s.ref, c.firstMb);
        EXPECT_EQ(c.centre.x, hme.blkMv[g].x) << c.name;
        EXPECT_EQ(c.centre.y, hme.blkMv[g].y) << c.name;
        QelMEHmeDestruct_(&hme);
    }
}

TEST_F(QelH264EncHmeTest, WindowCostsScaleByLevelAndTiesKeepTheFirstPoint)
{
    struct Case
    {
        const char* name;
        uint32_t levels;
        uint32_t lambda;
        std::function<uint32_t(int, int)> sad; // by vector
        QelMv expect;
    };
    // Equal SADs: x outer, y inner, both ascending; the zero vector is
    // costed first and stays on a tie.
    auto twoMinima = [](int x, int y)
    { return (x == -2 && y == 3) || (x == 1 && y == -3) ? 0 : 9; };
    // SAD 1 at (2, 0) against 0 at (3, 0), 20 on the row elsewhere.
    auto slope = [](int x, int y) { return y != 0 ? 50u : x == 3 ? 0u : x == 2 ? 1u : 20u; };
    const Case cases[] = {
        {"ties: first in x-outer order", 1, 0, twoMinima, {-2, 3}},
        {"zero wins a tie", 1, 0, [](int, int) { return 7u; }, {0, 0}},
        // Level 0: (2,0) costs 1 << 2 + L(16) + L(0) = 16, (3,0) L(24) + L(0) = 12.
        {"level 0 takes the exact point", 1, 1, slope, {3, 0}},
        // Level 1: (2,0) costs 1 << 4 + L(32) + 1 = 30, (3,0) L(48) + 1 = 14.
        {"level 1 takes the exact point", 2, 1, slope, {3, 0}},
        // Lambda 40: zero costs 20 << 4 + 40 x 2 = 400, (3,0) 40 x 14 = 560.
        {"large lambda keeps zero", 2, 40, slope, {0, 0}},
    };
    for (const Case& c : cases)
    {
        QelMEHme hme;
        ASSERT_EQ(0u, QelMEHmeConstruct_(&hme, 16, 16, 1, 1, 4, 4, c.levels, allocator_.Get()));
        QelMEHme* h = Levels(&hme).back();
        h->lyrQp = 26;
        h->lyrLambda = c.lambda;
        const int bx = 16, by = 16; // block (4, 4)
        ScriptedLevel s([&](int x, int y) { return c.sad(x - bx, y - by); });
        QelMEHmeSparseSearchBlk_(h, &s.me, 4, 4, &s.in, &s.ref, 10000);
        const QelMv v = h->blkMv[4 + 4 * h->blkCols];
        EXPECT_EQ(c.expect.x, v.x) << c.name;
        EXPECT_EQ(c.expect.y, v.y) << c.name;
        QelMEHmeDestruct_(&hme);
    }
}

TEST_F(QelH264EncHmeTest, ChooseFromNeighboursTakesTheSmallestGridSad)
{
    const QelMv a{2, 1}, b{-3, 0}, c{1, -4}, d{6, 2};
    struct Case
    {
        const char* name;
        uint32_t col, row;
        std::vector<std::pair<QelMv, uint32_t>> sads;
        uint32_t zeroSad;
        QelMv expect;
    };
    // Grid 3 x 3 on 8 x 8 blocks: grid columns and rows 0, 3, 6; block (4, 4)
    // has the grid origin (3, 3) with candidates (6, 3), (3, 6), (6, 6).
    const Case cases[] = {
        {"origin smallest", 4, 4, {{a, 1}, {b, 5}, {c, 5}, {d, 5}}, 9, a},
        {"right", 4, 4, {{a, 5}, {b, 1}, {c, 5}, {d, 5}}, 9, b},
        {"lower right", 5, 5, {{a, 5}, {b, 5}, {c, 5}, {d, 2}}, 9, d},
        {"tie keeps the earlier", 4, 5, {{a, 5}, {b, 3}, {c, 3}, {d, 3}}, 9, b},
        {"zero only when strictly smaller", 4, 4, {{a, 4}, {b, 5}, {c, 5}, {d, 5}}, 4, a},
        {"zero strictly smaller", 4, 4, {{a, 4}, {b, 5}, {c, 5}, {d, 5}}, 3, {0, 0}},
        // Beyond the last grid column: only (6, 3) and (6, 6) exist, holding
        // the first and third vectors.
        {"last column: fewer candidates", 7, 4, {{a, 4}, {c, 3}}, 9, c},
    };
    for (const Case& k : cases)
    {
        QelMEHme hme;
        ASSERT_EQ(0u, QelMEHmeConstruct_(&hme, 8, 8, 3, 3, 4, 4, 1, allocator_.Get()));
        const uint32_t f = k.col - k.col % 3, t = k.row - k.row % 3;
        const QelMv grid[4] = {a, b, c, d};
        const uint32_t at[4][2] = {{f, t}, {f + 3, t}, {f, t + 3}, {f + 3, t + 3}};
        for (int i = 0; i < 4; ++i)
            if (at[i][0] < 8 && at[i][1] < 8)
                hme.blkMv[at[i][1] * 8 + at[i][0]] = grid[i];
        const int bx = 4 * int(k.col), by = 4 * int(k.row);
        ScriptedLevel s(
            [&](int x, int y)
            {
                const QelMv m{int16_t(x - bx), int16_t(y - by)};
                if (m.x == 0 && m.y == 0)
                    return k.zeroSad;
                for (auto& [v, sad] : k.sads)
                    if (v.x == m.x && v.y == m.y)
                        return sad;
                return 1000u;
            });
        QelMEHmeSparseSearchBlkChooseFromNeighbors_(&hme, &s.me, k.col, k.row, s.in.y, s.in.pitchY,
                                                    &s.ref);
        const QelMv v = hme.blkMv[k.row * 8 + k.col];
        EXPECT_EQ(k.expect.x, v.x) << k.name;
        EXPECT_EQ(k.expect.y, v.y) << k.name;
        QelMEHmeDestruct_(&hme);
    }
}

// Pictures shifted by whole samples of the searched level are found at every
// macroblock away from the edges, by one level and by two, on a dense and a
// sparse grid; the macroblock records hold the shift in quarter samples.
TEST_F(QelH264EncHmeTest, ShiftedPicturesAreRecovered)
{
    struct Case
    {
        uint32_t levels, sparseX, sparseY;
        int32_t sr;
        int dx, dy; // layer samples
    };
    const Case cases[] = {
        {1, 1, 1, 4, 6, -4}, {1, 2, 2, 4, -8, 2},  {1, 4, 2, 6, 10, 0},
        {2, 1, 1, 3, 8, -4}, {2, 2, 2, 3, -12, 8}, {2, 2, 1, 2, 4, 4},
    };
    const Content smooth = SmoothContent();
    for (const Case& c : cases)
    {
        HmeScene s(allocator_, 160, 128, c.levels, c.sparseX, c.sparseY, c.sr, smooth,
                   [&](int x, int y) { return smooth(x + c.dx, y + c.dy); });
        ASSERT_TRUE(s.layer.lyr.hmeBuilt);
        s.Run();
        const int margin = 2;
        for (uint32_t r = margin; r + margin < s.layer.lyr.mbHeight; ++r)
            for (uint32_t col = margin; col + margin < s.layer.lyr.mbWidth; ++col)
            {
                const QelMb& mb = s.Mb(col, r);
                EXPECT_EQ(3, mb.mb_type);
                for (uint32_t b : {0u, 4u, 8u, 12u})
                {
                    EXPECT_EQ(4 * c.dx, mb.mv[b].x)
                        << "levels " << c.levels << " mb " << col << "," << r << " blk " << b;
                    EXPECT_EQ(4 * c.dy, mb.mv[b].y)
                        << "levels " << c.levels << " mb " << col << "," << r << " blk " << b;
                }
            }
    }
}

TEST_F(QelH264EncHmeTest, BackgroundAndSearchlessFrames)
{
    const Content smooth = SmoothContent();
    const Content moved = [&](int x, int y) { return smooth(x + 4, y); };
    for (uint32_t levels : {1u, 2u})
    {
        HmeScene s(allocator_, 96, 64, levels, 2, 2, 4, smooth, moved);
        QelMEHme* lowest = QelMEHmeLowestLevel_(&s.layer.lyr);
        ASSERT_EQ(levels - 1, lowest->level);
        // Macroblock (2, 1) is background: its blocks are not searched and
        // its record is cleared whatever its vectors were.
        const uint32_t bg = 1 * s.layer.lyr.mbWidth + 2;
        s.layer.meInfo[bg].bkgFlags = 0x0F;
        for (QelMv& m : s.layer.mbs[bg].mv)
            m = {40, -40};
        if (levels == 1)
            for (uint32_t k : {0u, 1u, 12u, 13u})
                lowest->bkgMap[2 * 12 + 4 + k] = 1;
        else
            lowest->bkgMap[bg] = 1;
        s.Run();
        for (const QelMv& m : s.layer.mbs[bg].mv)
            EXPECT_TRUE(m.x == 0 && m.y == 0) << levels;
        EXPECT_EQ(0, s.layer.mbs[bg].mb_type);
        EXPECT_EQ(16, s.Mb(1, 1).mv[0].x) << levels;
        EXPECT_EQ(3, s.Mb(1, 1).mb_type);
        // Untouched entries keep their values.
        s.Mb(1, 1).mv[1] = {7, 7};
        s.Run();
        EXPECT_EQ(7, s.Mb(1, 1).mv[1].x);

        // Range 0: no search and no update of the records.
        ASSERT_EQ(0u, QelMEHmeSetParameters_(&s.hme, 2, 2, 0, 0, levels));
        s.Mb(1, 1).mb_type = 9;
        s.Mb(1, 1).mv[0] = {-5, 5};
        s.Run();
        EXPECT_EQ(9, s.Mb(1, 1).mb_type);
        EXPECT_EQ(-5, s.Mb(1, 1).mv[0].x);
    }
}

// Sparse steps 1 and 1 search every block: the finish step has nothing to
// choose and only writes the records.
TEST_F(QelH264EncHmeTest, DenseGridNeedsNoChoosing)
{
    const Content smooth = SmoothContent();
    HmeScene s(allocator_, 96, 64, 1, 1, 1, 3, smooth, RandomContent(5));
    QelMEHme* lowest = QelMEHmeLowestLevel_(&s.layer.lyr);
    QelMEHmeSparseSearchLowestLyr_(lowest, &s.layer.lyr, 0, s.layer.lyr.numMbs - 1);
    const std::vector<QelMv> searched(lowest->blkMv, lowest->blkMv + lowest->numBlks);
    QelMEHmeFinishSearch_(lowest, &s.layer.lyr, 0, s.layer.lyr.numMbs - 1);
    for (uint32_t i = 0; i < lowest->numBlks; ++i)
        ASSERT_TRUE(searched[i].x == lowest->blkMv[i].x && searched[i].y == lowest->blkMv[i].y);
}

// Smooth texture without repeats: random values on a grid of `cell`
// samples, interpolated with a smooth step, in two octaves.
Content ValueNoise(uint32_t seed)
{
    auto grid = std::make_shared<std::vector<uint8_t>>(RandomBytes(2 * 4096, seed));
    auto octave = [grid](double x, double y, int cell, int salt)
    {
        const int gx = int(std::floor(x / cell)), gy = int(std::floor(y / cell));
        const double fx = x / cell - gx, fy = y / cell - gy;
        auto at = [&](int i, int j)
        { return double((*grid)[size_t(((i * 73 + j * 151 + salt) & 4095) + 4096 * salt)]); };
        auto smooth = [](double t) { return t * t * (3 - 2 * t); };
        const double sx = smooth(fx), sy = smooth(fy);
        const double top = at(gx, gy) * (1 - sx) + at(gx + 1, gy) * sx;
        const double bottom = at(gx, gy + 1) * (1 - sx) + at(gx + 1, gy + 1) * sx;
        return top * (1 - sy) + bottom * sy;
    };
    return [octave](int x, int y)
    {
        const double v = 0.9 * octave(x, y, 64, 0) + 0.1 * octave(x, y, 16, 1);
        return uint8_t(std::clamp(v, 0.0, 255.0));
    };
}

// A pan of 40 samples at 1280x720, beyond the 8x8 range of the quarter-size
// level: blocks reach at most 8 samples from the zero vector, and the
// predictor carries the exact vector on to its right and lower neighbours
// once one block has found it. A neighbour's vector becomes the centre only
// when its cost is below twice the skip threshold, so the spread needs a
// quantiser at which near misses on smooth texture pass (QP 38 here).
TEST_F(QelH264EncHmeTest, PanBeyondTheSearchRangeIsRecovered)
{
    const Content texture = ValueNoise(3);
    HmeScene s(allocator_, 1280, 720, 2, 2, 2, 8, texture,
               [&](int x, int y) { return texture(x + 40, y); });
    s.rc.tlQp[0] = 38;
    QelMEHmeSetLambda_(&s.hme, &s.rc, 0);
    s.Run();
    uint32_t found = 0, interior = 0;
    // The last four columns see the reference's edge, not the panned texture.
    for (uint32_t r = 0; r < s.layer.lyr.mbHeight; ++r)
        for (uint32_t c = 0; c + 4 < s.layer.lyr.mbWidth; ++c)
        {
            ++interior;
            bool all = true;
            for (uint32_t b : {0u, 4u, 8u, 12u})
                all = all && s.Mb(c, r).mv[b].x == 160 && s.Mb(c, r).mv[b].y == 0;
            found += all;
        }
    EXPECT_GE(found * 100, interior * 95) << found << " of " << interior;
}

// The levels a frame searches are those the layer's pictures were built
// with; a layer without hierarchical state searches nothing and reads no
// level record.
TEST_F(QelH264EncHmeTest, LevelsAreClampedToThoseBuilt)
{
    const Content smooth = SmoothContent();
    const Content moved = [&](int x, int y) { return smooth(x + 6, y - 2); };
    HmeScene s(allocator_, 96, 64, 1, 1, 1, 4, smooth, moved);
    QelH264EncSLyrData& l = s.layer.lyr;
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {5, 1}};
    for (auto [asked, levels] : cases)
        EXPECT_EQ(levels, QelMEHmeClampLevels_(&l, asked)) << asked;
    // A frame asking for two levels: the records follow, the search stays on
    // the level the pictures have.
    l.hmeNumLyrs = 2;
    ASSERT_EQ(0u, QelMEHmeSetParameters_(&s.hme, 1, 1, 4, 4, QelMEHmeClampLevels_(&l, 2)));
    EXPECT_EQ(&s.hme, QelMEHmeLowestLevel_(&l));
    s.Run();
    EXPECT_EQ(24, s.Mb(2, 2).mv[0].x);
    EXPECT_EQ(-8, s.Mb(2, 2).mv[0].y);
    // Records of two levels over pictures of one (a setter that skipped the
    // clamp): nothing is read beyond the chains and nothing is written.
    ASSERT_EQ(0u, QelMEHmeSetParameters_(&s.hme, 1, 1, 4, 4, 2));
    s.Mb(2, 2).mv[0] = {1, 1};
    QelMEHmeSparseSearchLowestLyr_(s.hme.next, &l, 0, l.numMbs - 1);
    QelMEHmeFinishSearch_(s.hme.next, &l, 0, l.numMbs - 1);
    EXPECT_EQ(1, s.Mb(2, 2).mv[0].x);
    // No hierarchical state.
    l.hmeBuilt = 0;
    EXPECT_EQ(0u, QelMEHmeClampLevels_(&l, 2));
    EXPECT_EQ(nullptr, QelMEHmeLowestLevel_(&l));
    QelMEHmeSparseSearchLowestLyr_(nullptr, &l, 0, l.numMbs - 1);
    QelMEHmeFinishSearch_(nullptr, &l, 0, l.numMbs - 1);
    EXPECT_EQ(1, s.Mb(2, 2).mv[0].x);
    l.hmeBuilt = 1;
}

// Grid steps wider than the border allows: vectors taken over from other
// blocks (the predictor's neighbours, the grid candidates of an off-grid
// block) are kept inside the reference's 32-sample border, which ASan
// watches in the level pictures.
TEST_F(QelH264EncHmeTest, WideGridsReadInsideTheBorder)
{
    const Content smooth = SmoothContent();
    for (uint32_t levels : {1u, 2u})
        for (bool farCorner : {true, false})
        {
            HmeScene s(allocator_, 128, 128, levels, 8, 8, 16, smooth, smooth);
            QelMEHme* h = QelMEHmeLowestLevel_(&s.layer.lyr);
            // Every vector at a corner of its block's bounds, as the search
            // may leave them.
            auto preset = [&]
            {
                for (uint32_t i = 0; i < h->numBlks; ++i)
                    h->blkMv[i] = farCorner
                                      ? QelMv{int16_t(h->blkMvMaxX[i]), int16_t(h->blkMvMaxY[i])}
                                      : QelMv{int16_t(h->blkMvMinX[i]), int16_t(h->blkMvMinY[i])};
            };
            preset();
            QelMEHmeFinishSearch_(h, &s.layer.lyr, 0, s.layer.lyr.numMbs - 1);
            QelMECtx me{};
            QelMESetFuncPointers(&me, 1);
            h->lyrQp = 51;
            for (uint32_t row = 0; row < h->blkRows; ++row)
                for (uint32_t col = 0; col < h->blkCols; ++col)
                {
                    preset();
                    QelMEHmeSparseSearchBlk_(h, &me, col, row, levels == 1 ? s.ds : s.ds->hmeDown,
                                             &s.refLevels[levels - 1]->image, 0);
                    const uint32_t g = row * h->blkCols + col;
                    ASSERT_GE(h->blkMv[g].x, h->blkMvMinX[g] - 16);
                    ASSERT_LE(h->blkMv[g].x, h->blkMvMaxX[g] + 12);
                }
        }
}

// The window's SADs measured together (the plain 4x4 SAD installed), and
// the grid neighbours' SADs measured together, choose what the
// point-by-point costs choose: every block of a level, centres from
// preset neighbour vectors anywhere in their bounds (windows cut at the
// picture's edges included), noise (distinct SADs) and a flat picture with
// a smooth patch (ties everywhere), with and without a rate term.
uint32_t Sad4x4PointByPoint(const uint8_t* a, uint32_t aPitch, const uint8_t* b, uint32_t bPitch)
{
    return QelSAD4x4Blk_SSE_(a, aPitch, b, bPitch);
}

TEST_F(QelH264EncHmeTest, WindowSadsMeasuredTogetherChooseAsPointByPoint)
{
    const Content smooth = SmoothContent();
    const Content patch = [&](int x, int y)
    { return x > 40 && x < 90 && y > 30 && y < 70 ? smooth(x, y) : uint8_t(100); };
    struct Case
    {
        const char* name;
        Content ref, in;
        int32_t sr;
    };
    const Case cases[] = {
        {"noise", RandomContent(5), RandomContent(6), 16},
        {"noise, small range", RandomContent(7), RandomContent(8), 3},
        {"patch on flat", patch, [&](int x, int y) { return patch(x + 5, y - 3); }, 16},
        {"smooth shifted", smooth, [&](int x, int y) { return smooth(x - 7, y + 9); }, 8},
        // The widest window measured together: minima past its 64th column.
        {"noise, widest window", RandomContent(9), RandomContent(10), 35},
        {"smooth shifted far", smooth, [&](int x, int y) { return smooth(x - 60, y + 4); }, 35},
    };
    std::mt19937 rng(11);
    for (const bool wide : {true, false})
        for (const Case& c : cases)
            for (uint32_t levels : {1u, 2u})
                for (uint32_t lambda : {0u, 3u, 40u})
                {
                    QelH264EncoderUseWideWindowSearchForTesting(wide);
                    HmeScene s(allocator_, 192, 128, levels, 1, 1, c.sr, c.ref, c.in);
                    QelMEHme* h = QelMEHmeLowestLevel_(&s.layer.lyr);
                    h->lyrLambda = lambda;
                    std::vector<QelMv> preset(h->numBlks);
                    for (uint32_t i = 0; i < h->numBlks; ++i)
                        preset[i] = {int16_t(std::uniform_int_distribution<int>(
                                         h->blkMvMinX[i], h->blkMvMaxX[i])(rng)),
                                     int16_t(std::uniform_int_distribution<int>(
                                         h->blkMvMinY[i], h->blkMvMaxY[i])(rng))};
                    const QelImage* in = levels == 1 ? s.ds : s.ds->hmeDown;
                    const QelImage* ref = &s.refLevels[levels - 1]->image;
                    QelMECtx together{}, single{};
                    QelMESetFuncPointers(&together, 1);
                    QelMESetFuncPointers(&single, 1);
                    ASSERT_EQ(&QelSAD4x4Blk_SSE_, together.sad[6]);
                    single.sad[6] = Sad4x4PointByPoint;
                    for (uint32_t row = 0; row < h->blkRows; ++row)
                        for (uint32_t col = 0; col < h->blkCols; ++col)
                        {
                            const uint32_t g = row * h->blkCols + col;
                            QelMv chosen[2];
                            for (int k = 0; k < 2; ++k)
                            {
                                std::copy(preset.begin(), preset.end(), h->blkMv);
                                QelMEHmeSparseSearchBlk_(h, k == 0 ? &together : &single, col, row,
                                                         in, ref, 0);
                                chosen[k] = h->blkMv[g];
                            }
                            ASSERT_TRUE(chosen[0].x == chosen[1].x && chosen[0].y == chosen[1].y)
                                << c.name << (wide ? ", one pass" : ", stored") << ", levels "
                                << levels << ", lambda " << lambda << ", block " << col << ","
                                << row << ": " << chosen[0].x << "," << chosen[0].y << " against "
                                << chosen[1].x << "," << chosen[1].y;
                            // The choice among the grid neighbours likewise.
                            for (int k = 0; k < 2; ++k)
                            {
                                std::copy(preset.begin(), preset.end(), h->blkMv);
                                QelMEHmeSparseSearchBlkChooseFromNeighbors_(
                                    h, k == 0 ? &together : &single, col, row, in->y, in->pitchY,
                                    ref);
                                chosen[k] = h->blkMv[g];
                            }
                            ASSERT_TRUE(chosen[0].x == chosen[1].x && chosen[0].y == chosen[1].y)
                                << c.name << ", neighbours, block " << col << "," << row;
                        }
                }
    QelH264EncoderUseWideWindowSearchForTesting(true);
}

// Bands on image threads: the search reads only its own band, the finish
// step (after the barrier) only grid vectors, which no band rewrites. Bands
// finished on threads, in order and in reverse order give one result.
TEST_F(QelH264EncHmeTest, BandsGiveOneResultInAnyOrder)
{
    const Content smooth = SmoothContent();
    const Content moved = [&](int x, int y) { return smooth(x + 6, y + 10); };
    struct Case
    {
        uint32_t levels, sparseX, sparseY;
    };
    const Case cases[] = {{1, 3, 3}, {1, 2, 2}, {2, 2, 2}, {2, 3, 1}};
    for (const Case& c : cases)
    {
        std::vector<std::vector<QelMv>> results;
        for (int order = 0; order < 3; ++order)
        {
            HmeScene s(allocator_, 192, 160, c.levels, c.sparseX, c.sparseY, 4, smooth, moved);
            QelH264EncSLyrData& l = s.layer.lyr;
            QelMEHme* lowest = QelMEHmeLowestLevel_(&l);
            // One band per macroblock row.
            const uint32_t bands = l.mbHeight;
            auto band = [&](uint32_t k, bool finish)
            {
                const uint32_t first = k * l.mbWidth, last = first + l.mbWidth - 1;
                if (finish)
                    QelMEHmeFinishSearch_(lowest, &l, first, last);
                else
                    QelMEHmeSparseSearchLowestLyr_(lowest, &l, first, last);
            };
            for (bool finish : {false, true})
            {
                if (order == 0)
                {
                    std::vector<std::thread> threads;
                    for (uint32_t k = 0; k < bands; ++k)
                        threads.emplace_back(band, k, finish);
                    for (std::thread& t : threads)
                        t.join();
                }
                else
                    for (uint32_t k = 0; k < bands; ++k)
                        band(order == 1 ? k : bands - 1 - k, finish);
            }
            std::vector<QelMv> r;
            for (const QelMb& mb : s.layer.mbs)
                r.insert(r.end(), mb.mv, mb.mv + 16);
            results.push_back(std::move(r));
        }
        for (int order = 1; order < 3; ++order)
            for (size_t i = 0; i < results[0].size(); ++i)
                ASSERT_TRUE(results[0][i].x == results[order][i].x &&
                            results[0][i].y == results[order][i].y)
                    << "levels " << c.levels << " grid " << c.sparseX << "x" << c.sparseY
                    << " order " << order << " at " << i;
    }
}

// Enhancement-layer SADs at inherited vectors equal SADs against the
// decoder's interpolation at the half-sample-truncated vector, clamped into
// the macroblock's bounds per partition.
TEST_F(QelH264EncHmeTest, EnhancementLayerSadsAtInheritedVectors)
{
    constexpr uint32_t kW = 64, kH = 48;
    Picture input(allocator_, kW, kH, false), ref(allocator_, kW, kH, true);
    ASSERT_TRUE(input.Ok() && ref.Ok());
    const Content grey = [](int, int) { return uint8_t(128); };
    ref.Fill(RandomContent(1), grey);
    input.Fill(RandomContent(2), grey);
    Layer upper(kW, kH, ref.Get()->pitchY, ref.Get()->pitchC, input.Get()->pitchY);
    upper.lyr.input = input.Get();
    upper.frameList.refPicList0[0] = ref.Get();
    upper.frameList.refPicList0[1] = ref.Get();
    auto slice = std::make_unique<QelH264EncSlice>();
    memset(slice.get(), 0, sizeof(QelH264EncSlice));
    QelMESetFuncPointers(&slice->me, 1);

    // Expected SAD of a partition from the decoder's interpolation.
    auto expected = [&](uint32_t mbX, uint32_t mbY, uint32_t offX, uint32_t offY, uint32_t w,
                        uint32_t h, QelMv v)
    {
        const QelImage* r = ref.Get();
        const QelImage* in = input.Get();
        const uint32_t x = 16 * mbX + offX, y = 16 * mbY + offY;
        uint8_t pred[256];
        QelInterpolateLuma(r->y + y * r->pitchY + x, r->pitchY, pred, 16, v.x & ~1, v.y & ~1, w, h);
        uint32_t sad = 0;
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i)
                sad += uint32_t(std::abs(in->y[(y + j) * in->pitchY + x + i] - pred[j * 16 + i]));
        return sad;
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> mv(-90, 90), far(-600, 600);
    const uint8_t types[] = {0, 1, 2, 3, 4, 9};
    for (int round = 0; round < 40; ++round)
        for (uint8_t type : types)
        {
            const uint32_t mbX = uint32_t(round % 4), mbY = uint32_t(round % 3);
            QelMb& mb = upper.mbs[mbY * upper.lyr.mbWidth + mbX];
            QelH264EncMbMeInfo& info = upper.meInfo[mbY * upper.lyr.mbWidth + mbX];
            mb.mb_type = type;
            for (QelMv& m : mb.mv)
                m = round % 5 == 0 ? QelMv{int16_t(far(rng)), int16_t(far(rng))}
                                   : QelMv{int16_t(mv(rng)), int16_t(mv(rng))};
            for (uint32_t q = 0; q < 4; ++q)
            {
                mb.sub_mb_type[q] = uint8_t((round + q) % 4);
                // An intra quadrant's -1 measures against the first picture.
                mb.ref_idx_l0[q] = int8_t(q == 3 ? -1 : q & 1);
            }
            QelMECalculateSadOfHmeMvEnhLyr_(&slice->me, &upper.lyr, mbX, mbY, &mb, &info);
            // Partitions: first block, offset, size.
            struct Part
            {
                uint32_t blk, x, y, w, h;
            };
            std::vector<Part> parts;
            const uint32_t t = type > 4 ? 0 : type;
            if (t == 0)
                parts = {{0, 0, 0, 16, 16}};
            else if (t == 1)
                parts = {{0, 0, 0, 16, 8}, {8, 0, 8, 16, 8}};
            else if (t == 2)
                parts = {{0, 0, 0, 8, 16}, {4, 8, 0, 8, 16}};
            else
                for (uint32_t q = 0; q < 4; ++q)
                {
                    const uint32_t qx = 8 * (q & 1), qy = 8 * (q >> 1);
                    switch (mb.sub_mb_type[q])
                    {
                    case 0:
                        parts.push_back({4 * q, qx, qy, 8, 8});
                        break;
                    case 1:
                        parts.push_back({4 * q, qx, qy, 8, 4});
                        parts.push_back({4 * q + 2, qx, qy + 4, 8, 4});
                        break;
                    case 2:
                        parts.push_back({4 * q, qx, qy, 4, 8});
                        parts.push_back({4 * q + 1, qx + 4, qy, 4, 8});
                        break;
                    default:
                        for (uint32_t j = 0; j < 4; ++j)
                            parts.push_back({4 * q + j, qx + 4 * (j & 1), qy + 4 * (j >> 1), 4, 4});
                    }
                }
            uint32_t sum = 0;
            for (const Part& p : parts)
            {
                const QelMv m = mb.mv[p.blk];
                const int sx = 4 * int(p.x), sy = 4 * int(p.y);
                const QelMv v{int16_t(std::clamp(int(m.x), upper.lyr.mvMinX[mbX] - sx,
                                                 upper.lyr.mvMaxX[mbX] - sx)),
                              int16_t(std::clamp(int(m.y), upper.lyr.mvMinY[mbY] - sy,
                                                 upper.lyr.mvMaxY[mbY] - sy))};
                EXPECT_EQ(v.x, slice->me.hmeMvScratch[p.blk].x);
                EXPECT_EQ(v.y, slice->me.hmeMvScratch[p.blk].y);
                const uint32_t e = expected(mbX, mbY, p.x, p.y, p.w, p.h, v);
                EXPECT_EQ(e, info.hmeSad[p.blk])
                    << "type " << int(type) << " blk " << p.blk << " round " << round;
                sum += e;
            }
            EXPECT_EQ(sum, info.zeroMvSad);
        }
    // The picture walk covers the four macroblocks above each lower one.
    for (QelH264EncMbMeInfo& info : upper.meInfo)
        info.zeroMvSad = 12345;
    for (QelMb& mb : upper.mbs)
        mb.mb_type = 0;
    QelMECalculateSadOfHmeMvPicEl_(&upper.lyr, slice.get(), 2, 2, 3); // lower (0, 1), (1, 1)
    for (uint32_t a = 0; a < upper.lyr.numMbs; ++a)
    {
        const uint32_t x = a % upper.lyr.mbWidth, y = a / upper.lyr.mbWidth;
        EXPECT_EQ(y >= 2 && y < 4 && x < 4, upper.meInfo[a].zeroMvSad != 12345) << x << "," << y;
    }
}

TEST_F(QelH264EncHmeTest, InputChainHalvesEachLevel)
{
    QelAlignedAllocator aligned;
    QelAlignedAllocatorConstruct(&aligned, 16, allocator_.Get());
    QelImage* first = QelMEHmeCreateInputDsImg_(2, 320, 180, &aligned);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(320u, first->width);
    EXPECT_EQ(180u, first->height);
    ASSERT_NE(nullptr, first->hmeDown);
    EXPECT_EQ(160u, first->hmeDown->width);
    EXPECT_EQ(90u, first->hmeDown->height);
    EXPECT_EQ(first, first->hmeDown->hmeUp);
    EXPECT_EQ(nullptr, first->hmeDown->hmeDown);
    QelMEHmeTerminateInputDsImg_(first);
    ForEachAllocationFailure(allocator_,
                             [&]
                             {
                                 QelImage* c = QelMEHmeCreateInputDsImg_(2, 64, 32, &aligned);
                                 QelMEHmeTerminateInputDsImg_(c);
                                 return c != nullptr;
                             });
    QelAlignedAllocatorDestruct(&aligned);
}
