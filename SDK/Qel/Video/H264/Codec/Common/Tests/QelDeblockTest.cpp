// Deblocking: the sample filters on known lines, the boundary-strength rules
// (pictures compared, not reference indices), the vector forms against the
// plain ones on every bS array the rules give and on lines at the limits of
// their byte arithmetic, and the two passes' edge choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "QelDeblock.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{

// The vector forms this processor runs: the SSE2 one always, the same code
// compiled for AVX2 and for AVX-512 where the processor has them.
struct VectorForm
{
    const char* name;
    QelGetInternalEdgeBsFn bs;
    QelDeblockEdgeFn edge[4]; // luma vertical, horizontal, chroma vertical, horizontal
    QelDeblockChromaPairFn pair[2];
};

#define QEL_VECTOR_FORM(label, suffix)                                                             \
    VectorForm                                                                                     \
    {                                                                                              \
        label, QelGetInternalEdgeBs##suffix,                                                       \
            {QelDeblockFilterLumaVerticalEdge##suffix, QelDeblockFilterLumaHorizontalEdge##suffix, \
             QelDeblockFilterChromaVerticalEdge##suffix,                                           \
             QelDeblockFilterChromaHorizontalEdge##suffix},                                        \
        {                                                                                          \
            QelDeblockFilterChromaPairVerticalEdge##suffix,                                        \
                QelDeblockFilterChromaPairHorizontalEdge##suffix                                   \
        }                                                                                          \
    }

std::vector<VectorForm> VectorForms()
{
    std::vector<VectorForm> forms = {QEL_VECTOR_FORM("SSE2", _SSE2_)};
    if (QelProcessorHasAvx2())
        forms.push_back(QEL_VECTOR_FORM("AVX2", _AVX2_));
    if (QelProcessorHasAvx512Vnni())
        forms.push_back(QEL_VECTOR_FORM("AVX-512", _AVX512_));
    return forms;
}

QelMb Inter(uint8_t mbType = 0)
{
    QelMb mb;
    memset(&mb, 0, sizeof mb);
    mb.mode = QEL_CODEC_MB_P;
    mb.mb_type = mbType;
    return mb;
}

const QelImage* Pic(int i)
{
    static QelImage pics[4];
    return &pics[i];
}

// One line across a vertical edge: 8 samples p3..q3 with the edge between 3
// and 4, filtered with bS on all segments of edge 0.
std::vector<uint8_t> FilterLumaLine(const std::vector<uint8_t>& line, uint8_t bS, uint8_t alpha,
                                    uint8_t beta, uint8_t tc0)
{
    std::vector<uint8_t> block(16 * 24, 0);
    for (int r = 0; r < 16; ++r)
        memcpy(&block[r * 24], line.data(), 8);
    uint8_t bs[16] = {bS, bS, bS, bS}, tc[16] = {tc0, tc0, tc0, tc0};
    const uint8_t a[2] = {alpha, 0}, b[2] = {beta, 0};
    QelDeblockFilterLumaVerticalEdge_C_(&block[4], 24, a, b, tc, bs);
    return {block.begin(), block.begin() + 8};
}

} // namespace

TEST(QelDeblockTest, LumaSampleFilterOnKnownLines)
{
    struct Case
    {
        std::vector<uint8_t> in;
        uint8_t bS, alpha, beta, tc0;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        // |p0 - q0| >= alpha: untouched.
        {{10, 10, 10, 10, 30, 30, 30, 30}, 2, 20, 4, 1, {10, 10, 10, 10, 30, 30, 30, 30}},
        // Step far above tC (tC0 2, ap and aq: tC 4): p0 and q0 move by 4,
        // p1 and q1 by tC0 at most.
        {{10, 10, 10, 10, 40, 40, 40, 40}, 2, 255, 18, 2, {10, 10, 12, 14, 36, 38, 40, 40}},
        // bS 4, strong on both sides.
        {{10, 10, 10, 10, 20, 20, 20, 20}, 4, 80, 4, 0, {10, 11, 13, 14, 16, 18, 19, 20}},
        // bS 4 with |p0 - q0| >= 128 and alpha 255: only the 3-tap p0 and q0.
        {{0, 0, 0, 0, 130, 130, 130, 130}, 4, 255, 18, 0, {0, 0, 0, 33, 98, 130, 130, 130}},
        // p0 + delta is 256: saturates at 255.
        {{255, 255, 255, 254, 255, 240, 240, 240},
         1,
         255,
         18,
         1,
         {255, 255, 255, 255, 253, 241, 240, 240}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilterLumaLine(c.in, c.bS, c.alpha, c.beta, c.tc0), c.out)
            << int(c.bS) << " " << int(c.in[3]) << "|" << int(c.in[4]);
}

TEST(QelDeblockTest, MacroblockEdgeStrengths)
{
    struct Case
    {
        const char* name;
        void (*setUp)(QelMb* q, QelMb* p);
        uint32_t sMode;
        uint8_t bS[4];
    };
    const Case cases[] = {
        {"same vectors and picture", [](QelMb*, QelMb*) {}, 0, {0, 0, 0, 0}},
        {"x apart by 4", [](QelMb* q, QelMb*) { q->mv[0].x = 4; }, 0, {1, 1, 1, 1}},
        {"y apart by 3", [](QelMb* q, QelMb*) { q->mv[0].y = -3; }, 0, {0, 0, 0, 0}},
        {"other picture", [](QelMb* q, QelMb*) { q->refPic[0] = Pic(1); }, 0, {1, 1, 1, 1}},
        {"other index, same picture",
         [](QelMb* q, QelMb*) { q->ref_idx_l0[0] = 2; },
         0,
         {0, 0, 0, 0}},
        {"coefficients win over motion",
         [](QelMb* q, QelMb* p)
         {
             q->mv[0].x = 8;
             p->totalCoeffRef[tblVEdgeToBlkIdx[12]] = 1;
         },
         0,
         {2, 1, 1, 1}},
        {"intra", [](QelMb* q, QelMb*) { q->mode = QEL_CODEC_MB_INTRA16x16; }, 0, {4, 4, 4, 4}},
        {"I_BL without spatial change",
         [](QelMb* q, QelMb*) { q->mode = QEL_CODEC_MB_I_BL; },
         0,
         {4, 4, 4, 4}},
        {"I_BL and inter",
         [](QelMb* q, QelMb* p)
         {
             q->mode = QEL_CODEC_MB_I_BL;
             p->residualNonZero[4 * 2 + 3] = 1;
         },
         1,
         {1, 1, 2, 1}},
        {"I_BL pair",
         [](QelMb* q, QelMb* p)
         {
             q->mode = p->mode = QEL_CODEC_MB_I_BL;
             q->totalCoeffRef[tblVEdgeToBlkIdx[3]] = 1;
         },
         1,
         {0, 0, 0, 1}},
        {"I_BL and intra",
         [](QelMb* q, QelMb* p)
         {
             q->mode = QEL_CODEC_MB_I_BL;
             p->mode = QEL_CODEC_MB_INTRA4x4;
         },
         1,
         {4, 4, 4, 4}},
        {"residual prediction",
         [](QelMb* q, QelMb*)
         {
             q->residual_prediction_flag = 1;
             q->residualNonZero[4] = 1;
         },
         0,
         {0, 2, 0, 0}},
        {"residual without its flag",
         [](QelMb* q, QelMb*) { q->residualNonZero[4] = 1; },
         0,
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        QelMb q = Inter(), p = Inter(9);
        p.mode = QEL_CODEC_MB_P_SKIP;
        for (int i = 0; i < 4; ++i)
            q.refPic[i] = p.refPic[i] = Pic(0);
        c.setUp(&q, &p);
        uint8_t bS[4];
        QelGetSliceBoundaryBs_(&q, &p, tblVEdgeToBlkIdx, tblVEdgeToBlk8x8Idx, tblVEdgeToBlk4x4Idx,
                               1, c.sMode, bS);
        EXPECT_EQ(0, memcmp(bS, c.bS, 4))
            << c.name << ": " << int(bS[0]) << int(bS[1]) << int(bS[2]) << int(bS[3]);
    }
}

TEST(QelDeblockTest, PartitionedMacroblocksComparePictures)
{
    // 8x8 partitions 0 and 1 (left and right halves' top) with indices 0 and
    // 1 naming one picture: no edge between them; with another picture, the
    // vertical internal edge 2 gets 1 on the top two segments.
    QelMb mb = Inter(3);
    mb.ref_idx_l0[1] = 1;
    for (int i = 0; i < 4; ++i)
        mb.refPic[i] = Pic(0);
    std::vector<QelGetInternalEdgeBsFn> forms = {QelGetInternalEdgeBs_C_};
    for (const VectorForm& v : VectorForms())
        forms.push_back(v.bs);
    for (QelGetInternalEdgeBsFn form : forms)
    {
        uint8_t bS[12];
        form(&mb, tblVEdgeToBlkIdx, tblVEdgeToBlk8x8Idx, tblVEdgeToBlk4x4Idx, 1, 0, bS);
        EXPECT_EQ(0, memcmp(bS, std::vector<uint8_t>(12, 0).data(), 12));
        mb.refPic[1] = Pic(2);
        form(&mb, tblVEdgeToBlkIdx, tblVEdgeToBlk8x8Idx, tblVEdgeToBlk4x4Idx, 1, 0, bS);
        const uint8_t want[12] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(0, memcmp(bS, want, 12));
        mb.refPic[1] = Pic(0);
    }
}

namespace
{

// The plain edge filters, in VectorForm::edge's order.
const QelDeblockEdgeFn kPlain[4] = {
    QelDeblockFilterLumaVerticalEdge_C_,
    QelDeblockFilterLumaHorizontalEdge_C_,
    QelDeblockFilterChromaVerticalEdge_C_,
    QelDeblockFilterChromaHorizontalEdge_C_,
};

// Each vector form of edge filter f on a copy of `samples` (the block at
// (8, 8) of a 32 x 32 area) must leave what the plain form leaves.
::testing::AssertionResult VectorFormsAgree(int f, const std::vector<uint8_t>& samples,
                                            const std::vector<uint8_t>& want, const uint8_t* alpha,
                                            const uint8_t* beta, const uint8_t* tc,
                                            const uint8_t* bS)
{
    for (const VectorForm& form : VectorForms())
    {
        std::vector<uint8_t> got = samples;
        form.edge[f](&got[8 * 32 + 8], 32, alpha, beta, tc, bS);
        if (got != want)
            return ::testing::AssertionFailure() << form.name << " form of filter " << f;
    }
    return ::testing::AssertionSuccess();
}

QelMb RandomMb(std::mt19937& rng)
{
    QelMb mb;
    memset(&mb, 0, sizeof mb);
    const uint16_t modes[] = {0, 1, 2, 3, 10, 101, 102, 102, 102, 110};
    mb.mode = modes[rng() % 10];
    mb.mb_type = mb.mode == 101 ? 9 : static_cast<uint8_t>(rng() % 5);
    for (int i = 0; i < 16; ++i)
    {
        mb.totalCoeffRef[i] = rng() % 4 == 0 ? static_cast<uint8_t>(rng() % 16) : 0;
        mb.residualNonZero[i] = rng() % 5 == 0;
        mb.mv[i] = {static_cast<int16_t>(rng() % 9 - 4), static_cast<int16_t>(rng() % 9 - 4)};
        // Now and then a component at an end of its range, whose difference
        // from one at the other end does not fit 16 bits.
        if (rng() % 8 == 0)
            (rng() % 2 ? mb.mv[i].x : mb.mv[i].y) = rng() % 2 ? INT16_MIN : INT16_MAX - 1;
    }
    for (int i = 0; i < 4; ++i)
        mb.refPic[i] = Pic(rng() % 2);
    mb.residual_prediction_flag = rng() % 3 == 0;
    return mb;
}

} // namespace

TEST(QelDeblockTest, VectorFormsEqualPlainOnStrengthsOfRandomRecords)
{
    std::mt19937 rng(7);
    int filtered = 0;
    for (int round = 0; round < 4000; ++round)
    {
        const QelMb q = RandomMb(rng), p = RandomMb(rng);
        const int f = round % 4;
        const bool vertical = f % 2 == 0;
        const uint32_t sMode = rng() % 2;
        uint8_t bS[16];
        const uint8_t* t0 = vertical ? tblVEdgeToBlkIdx : tblHEdgeToBlkIdx;
        const uint8_t* t1 = vertical ? tblVEdgeToBlk8x8Idx : tblHEdgeToBlk8x8Idx;
        const uint8_t* t2 = vertical ? tblVEdgeToBlk4x4Idx : tblHEdgeToBlk4x4Idx;
        QelGetSliceBoundaryBs_(&q, &p, t0, t1, t2, vertical, sMode, bS);
        uint8_t plainBs[12];
        QelGetInternalEdgeBs_C_(&q, t0, t1, t2, vertical, sMode, plainBs);
        for (const VectorForm& form : VectorForms())
        {
            form.bs(&q, t0, t1, t2, vertical, sMode, bS + 4);
            ASSERT_EQ(0, memcmp(plainBs, bS + 4, 12)) << form.name << " round " << round;
        }
        const int qp = static_cast<int>(rng() % 52);
        uint8_t tc[16];
        for (int i = 0; i < 16; ++i)
            tc[i] = tblTC0[qp][(bS[i] + 3) & 3];
        const uint8_t alpha[2] = {tblAlpha[qp], tblAlpha[(qp + 7) % 52]};
        const uint8_t beta[2] = {tblBeta[qp], tblBeta[(qp + 7) % 52]};
        // Smooth-ish samples so that many lines pass the alpha/beta tests.
        std::vector<uint8_t> a(32 * 32), b;
        int base = static_cast<int>(rng() % 256);
        for (uint8_t& s : a)
        {
            base = std::min(255, std::max(0, base + static_cast<int>(rng() % 9) - 4));
            s = static_cast<uint8_t>(rng() % 16 == 0 ? rng() % 256 : base);
        }
        const std::vector<uint8_t> before = a;
        kPlain[f](&a[8 * 32 + 8], 32, alpha, beta, tc, bS);
        ASSERT_TRUE(VectorFormsAgree(f, before, a, alpha, beta, tc, bS)) << "round " << round;
        filtered += a != before;
    }
    EXPECT_GT(filtered, 2000); // the comparison saw real filtering
}

// The vector filters compute in bytes with saturation and averages: lines
// at both ends of the range, steps of every size and thresholds up to 255
// (every line filtered) reach each intermediate's limits.
TEST(QelDeblockTest, VectorFormsEqualPlainOnExtremeLines)
{
    std::mt19937 rng(13);
    auto pick = [&](std::initializer_list<int> values)
    { return values.begin()[rng() % values.size()]; };
    int changed = 0;
    for (int round = 0; round < 6000; ++round)
    {
        const int f = round % 4;
        uint8_t bS[16], tc[16];
        const bool strong = rng() % 2 == 0;
        for (int i = 0; i < 16; ++i)
        {
            bS[i] = i < 4 && strong ? 4 : static_cast<uint8_t>(rng() % 4);
            tc[i] = bS[i] == 4 ? 0 : static_cast<uint8_t>(rng() % 26);
        }
        const uint8_t alpha[2] = {static_cast<uint8_t>(pick({255, 255, 64, int(rng() % 256)})),
                                  static_cast<uint8_t>(pick({255, 40, int(rng() % 256)}))};
        const uint8_t beta[2] = {static_cast<uint8_t>(pick({255, 18, int(rng() % 256)})),
                                 static_cast<uint8_t>(pick({255, 18, int(rng() % 256)}))};
        const int base = pick({0, 255, int(rng() % 256)});
        const int spread = pick({2, 8, 40, 255});
        std::vector<uint8_t> a(32 * 32);
        for (uint8_t& v : a)
            v = static_cast<uint8_t>(
                std::clamp(base + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
        const std::vector<uint8_t> before = a;
        kPlain[f](&a[8 * 32 + 8], 32, alpha, beta, tc, bS);
        ASSERT_TRUE(VectorFormsAgree(f, before, a, alpha, beta, tc, bS)) << "round " << round;
        changed += a != before;
    }
    EXPECT_GT(changed, 4000);
}

// The vector luma filters take one path for a single edge and another for
// several (the vertical one transposes the whole macroblock then): every
// subset of the four edges, edge 0 strong or not, against the plain form,
// with the samples outside the filtered area checked by the comparison too.
TEST(QelDeblockTest, VectorLumaFormsEqualPlainOnEveryEdgeSubset)
{
    std::mt19937 rng(17);
    for (int f = 0; f < 2; ++f)
        for (int subset = 1; subset < 16; ++subset)
            for (int strong = 0; strong < 2; ++strong)
            {
                if (strong && (subset & 1) == 0)
                    continue;
                uint8_t bS[16], tc[16];
                for (int i = 0; i < 16; ++i)
                {
                    const bool on = (subset >> (i / 4) & 1) != 0;
                    bS[i] = !on ? 0 : i < 4 && strong ? 4 : static_cast<uint8_t>(1 + rng() % 3);
                    tc[i] = bS[i] == 0 || bS[i] == 4 ? 0 : static_cast<uint8_t>(1 + rng() % 13);
                }
                const uint8_t alpha[2] = {90, 60}, beta[2] = {20, 14};
                // A gentle slope with steps: most lines pass the thresholds
                // and change.
                std::vector<uint8_t> a(32 * 32);
                int base = 64 + static_cast<int>(rng() % 128);
                for (uint8_t& v : a)
                {
                    base = std::clamp(base + static_cast<int>(rng() % 7) - 3, 16, 239);
                    v = static_cast<uint8_t>(base + (rng() % 8 == 0 ? rng() % 16 : 0));
                }
                const std::vector<uint8_t> before = a;
                kPlain[f](&a[8 * 32 + 8], 32, alpha, beta, tc, bS);
                ASSERT_TRUE(VectorFormsAgree(f, before, a, alpha, beta, tc, bS))
                    << "edges " << subset << " strong " << strong;
                EXPECT_NE(a, before) << "form " << f << " edges " << subset;
            }
}

// The paired chroma forms filter Cb and Cr in one pass with their own
// thresholds and tC0 and the shared bS: each plane must come out as the
// plain one-plane filter leaves it, on random and extreme lines, every mix
// of bS on the two edges (edge 0 all 4 or not) and thresholds up to 255.
// Without edge 0 the samples before the block are neither read nor
// written: the planes then start at the block (ASan sees a read before).
TEST(QelDeblockTest, ChromaPairFormsEqualEachPlaneAlone)
{
    std::mt19937 rng(19);
    auto pick = [&](std::initializer_list<int> values)
    { return values.begin()[rng() % values.size()]; };
    std::vector<std::vector<QelDeblockChromaPairFn>> pairs = {
        {QelDeblockFilterChromaPairVerticalEdge_C_}, {QelDeblockFilterChromaPairHorizontalEdge_C_}};
    for (const VectorForm& v : VectorForms())
        for (int direction = 0; direction < 2; ++direction)
            pairs[direction].push_back(v.pair[direction]);
    const QelDeblockEdgeFn planes[2] = {QelDeblockFilterChromaVerticalEdge_C_,
                                        QelDeblockFilterChromaHorizontalEdge_C_};
    int changed = 0;
    for (int round = 0; round < 6000; ++round)
    {
        const int direction = round % 2; // 0 vertical, 1 horizontal
        const bool edge0 = round % 5 != 0;
        uint8_t bS[16] = {}, tc[16] = {};
        const bool strong = edge0 && rng() % 3 == 0;
        for (int i = 0; i < 4; ++i)
        {
            bS[i] = !edge0 ? 0 : strong ? 4 : static_cast<uint8_t>(rng() % 4);
            bS[8 + i] = static_cast<uint8_t>(rng() % 4);
        }
        for (uint8_t& t : tc)
            t = static_cast<uint8_t>(rng() % 26);
        uint8_t alpha[4], beta[4];
        for (int i = 0; i < 4; ++i)
        {
            alpha[i] = static_cast<uint8_t>(pick({255, 64, int(rng() % 256)}));
            beta[i] = static_cast<uint8_t>(pick({255, 18, int(rng() % 256)}));
        }
        // A 24 x 24 plane with the block at (8, 8), or at (0, 0) of an
        // exact 8 x 8 plane without edge 0.
        const int side = edge0 ? 24 : 8, at = edge0 ? 8 * 24 + 8 : 0;
        const int base = pick({0, 255, int(rng() % 256)});
        const int spread = pick({2, 8, 40, 255});
        std::vector<uint8_t> cb(side * side), cr(side * side);
        for (std::vector<uint8_t>* plane : {&cb, &cr})
            for (uint8_t& v : *plane)
                v = static_cast<uint8_t>(
                    std::clamp(base + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
        std::vector<uint8_t> wantCb = cb, wantCr = cr;
        planes[direction](&wantCb[at], side, alpha, beta, tc, bS);
        planes[direction](&wantCr[at], side, alpha + 2, beta + 2, tc + 8, bS);
        for (size_t form = 0; form < pairs[direction].size(); ++form)
        {
            std::vector<uint8_t> gotCb = cb, gotCr = cr;
            pairs[direction][form](&gotCb[at], &gotCr[at], side, alpha, beta, tc, bS);
            ASSERT_EQ(wantCb, gotCb) << "form " << form << " round " << round;
            ASSERT_EQ(wantCr, gotCr) << "form " << form << " round " << round;
        }
        changed += wantCb != cb && wantCr != cr;
    }
    EXPECT_GT(changed, 2000);
}

TEST(QelDeblockTest, VectorEdgeZeroTakesStrongFilterOnlyWhenAllFourAreFour)
{
    // A mix the bS rules never give: plain filters segment 0 with bS 4,
    // the vector form with the bS 1-3 filter and the stored tC0 of 0.
    std::vector<uint8_t> a(32 * 32);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c)
            a[r * 32 + c] = c < 8 ? 60 : 70;
    const std::vector<uint8_t> before = a;
    const uint8_t bS[16] = {4, 1, 1, 1}, tc[16] = {0, 1, 1, 1};
    const uint8_t alpha[2] = {40, 40}, beta[2] = {10, 10};
    QelDeblockFilterLumaVerticalEdge_C_(&a[8 * 32 + 8], 32, alpha, beta, tc, bS);
    const uint8_t* rowA = &a[8 * 32 + 4];
    EXPECT_EQ(std::vector<uint8_t>(rowA, rowA + 8),
              (std::vector<uint8_t>{60, 61, 63, 64, 66, 68, 69, 70}));
    for (const VectorForm& form : VectorForms())
    {
        std::vector<uint8_t> b = before;
        form.edge[0](&b[8 * 32 + 8], 32, alpha, beta, tc, bS);
        const uint8_t* rowB = &b[8 * 32 + 4];
        EXPECT_EQ(std::vector<uint8_t>(rowB, rowB + 8),
                  (std::vector<uint8_t>{60, 60, 60, 62, 68, 70, 70, 70}))
            << form.name;
        // Segment 1 (tC0 1): both forms agree.
        EXPECT_EQ(0, memcmp(&a[12 * 32], &b[12 * 32], 32 * 4)) << form.name;
    }
}

namespace
{

// A 2 x 2 macroblock picture with flat intra macroblocks of 60, 70, 80 and
// 90: only macroblock edges change when filtered.
struct Picture
{
    std::vector<uint8_t> y = std::vector<uint8_t>(32 * 32), u = std::vector<uint8_t>(16 * 16),
                         v = std::vector<uint8_t>(16 * 16);
    QelImage image;
    QelMb mbs[4];
    uint8_t availability[4] = {0, QEL_NB_A, QEL_NB_B, QEL_NB_A | QEL_NB_B};

    Picture()
    {
        memset(&image, 0, sizeof image);
        image.y = y.data();
        image.u = u.data();
        image.v = v.data();
        image.pitchY = 32;
        image.pitchC = 16;
        for (uint32_t i = 0; i < 4; ++i)
        {
            QelMb& mb = mbs[i];
            memset(&mb, 0, sizeof mb);
            mb.mode = QEL_CODEC_MB_INTRA16x16;
            mb.qpY = mb.qpC = mb.qpCr = 40;
            mb.decoded = 1;
            mb.reconOffsetY = (i / 2) * 16 * 32 + (i % 2) * 16;
            mb.reconOffsetC = (i / 2) * 8 * 16 + (i % 2) * 8;
            for (int r = 0; r < 16; ++r)
                memset(&y[mb.reconOffsetY + r * 32], 60 + 10 * static_cast<int>(i), 16);
            for (int r = 0; r < 8; ++r)
            {
                memset(&u[mb.reconOffsetC + r * 16], 60 + 10 * static_cast<int>(i), 8);
                memset(&v[mb.reconOffsetC + r * 16], 60 + 10 * static_cast<int>(i), 8);
            }
        }
    }
    // Whether the luma edge on the left of (or above) macroblock i changed.
    bool LeftChanged(int i) const { return y[mbs[i].reconOffsetY] != 60 + 10 * i; }
    bool TopChanged(int i) const { return y[mbs[i].reconOffsetY + 5] != 60 + 10 * i; }
    bool CrTopChanged(int i) const { return v[mbs[i].reconOffsetC + 5] != 60 + 10 * i; }
};

} // namespace

TEST(QelDeblockTest, SlicePassAndBoundaryPassChooseEdges)
{
    struct Case
    {
        const char* name;
        uint8_t idc[4];
        bool mb1OtherSlice;
        bool boundaryPass;
        bool left1, top2, left3, top3; // edges changed
    };
    const Case cases[] = {
        {"all filtered", {0, 0, 0, 0}, false, false, true, true, true, true},
        {"idc above 3 acts as 0", {5, 5, 5, 5}, true, false, true, true, true, true},
        {"idc 1 keeps its own edges", {0, 1, 0, 0}, false, false, false, true, true, true},
        {"idc 2 keeps slice boundaries", {2, 2, 2, 2}, true, false, false, true, true, false},
        {"boundary pass filters them", {3, 3, 3, 3}, true, true, true, true, true, true},
    };
    for (const Case& c : cases)
    {
        Picture pic;
        for (int i = 0; i < 4; ++i)
            pic.mbs[i].disable_deblocking_filter_idc = c.idc[i];
        if (c.mb1OtherSlice)
        {
            pic.availability[1] = 0;
            pic.availability[3] = QEL_NB_A;
        }
        QelDeblockFilterSlice(&pic.image, pic.mbs, pic.availability, 2, 0, 3, 0);
        if (c.boundaryPass)
            QelDeblockFilterSliceBoundaries(&pic.image, pic.mbs, pic.availability, 2, 4, 0);
        EXPECT_EQ(pic.LeftChanged(1), c.left1) << c.name;
        EXPECT_EQ(pic.TopChanged(2), c.top2) << c.name;
        EXPECT_EQ(pic.LeftChanged(3), c.left3) << c.name;
        EXPECT_EQ(pic.TopChanged(3), c.top3) << c.name;
        EXPECT_EQ(pic.CrTopChanged(3), c.top3) << c.name;
        // Nothing outside the picture is read or written (the buffers are
        // exact); a sample away from every edge stays.
        EXPECT_EQ(pic.y[0], 60) << c.name;
        // A second pass over decoded macroblocks changes nothing.
        const std::vector<uint8_t> once = pic.y;
        QelDeblockFilterSlice(&pic.image, pic.mbs, pic.availability, 2, 0, 3, 0);
        EXPECT_EQ(pic.y, once) << c.name;
    }
}

TEST(QelDeblockTest, CrUsesItsOwnQp)
{
    // Cb at QP 40 filters the top edge of macroblock 2; Cr at QP 10 (alpha
    // 0) leaves it, as a second chroma offset far below the first gives.
    Picture pic;
    for (QelMb& mb : pic.mbs)
        mb.qpCr = 10;
    QelDeblockFilterSlice(&pic.image, pic.mbs, pic.availability, 2, 0, 3, 0);
    EXPECT_NE(pic.u[pic.mbs[2].reconOffsetC], 80);
    EXPECT_EQ(pic.v[pic.mbs[2].reconOffsetC], 80);
}

namespace
{

// The slice pass worked out by the plain rules, one macroblock after the
// other: both strength routines always called, tC0 looked up entry by
// entry, the plain edge filters.
void PlainSlicePass(const Picture& pic, QelMb* mbs, std::vector<uint8_t>& y,
                    std::vector<uint8_t>& u, std::vector<uint8_t>& v)
{
    for (uint32_t addr = 0; addr < 4; ++addr)
    {
        const QelMb* mb = &mbs[addr];
        for (int vertical = 1; vertical >= 0; --vertical)
        {
            const QelMb* p =
                vertical ? (addr % 2 ? mb - 1 : nullptr) : (addr >= 2 ? mb - 2 : nullptr);
            const uint8_t* t0 = vertical ? tblVEdgeToBlkIdx : tblHEdgeToBlkIdx;
            const uint8_t* t1 = vertical ? tblVEdgeToBlk8x8Idx : tblHEdgeToBlk8x8Idx;
            const uint8_t* t2 = vertical ? tblVEdgeToBlk4x4Idx : tblHEdgeToBlk4x4Idx;
            uint8_t bS[16] = {};
            if (p != nullptr)
                QelGetSliceBoundaryBs_(mb, p, t0, t1, t2, uint8_t(vertical), 0, bS);
            QelGetInternalEdgeBs_C_(mb, t0, t1, t2, uint8_t(vertical), 0, bS + 4);
            if (mb->transform_size_8x8_flag)
            {
                memset(bS + 4, 0, 4);
                memset(bS + 12, 0, 4);
            }
            auto index = [&](int qp, int offset) { return std::clamp(qp + offset, 0, 51); };
            const int qps[3][2] = {{p ? (mb->qpY + p->qpY + 1) >> 1 : 0, mb->qpY},
                                   {p ? (mb->qpC + p->qpC + 1) >> 1 : 0, mb->qpC},
                                   {p ? (mb->qpCr + p->qpCr + 1) >> 1 : 0, mb->qpCr}};
            uint8_t alpha[3][2], beta[3][2], tc[3][16];
            for (int plane = 0; plane < 3; ++plane)
            {
                for (int k = 0; k < 2; ++k)
                {
                    alpha[plane][k] = tblAlpha[index(qps[plane][k], mb->FilterOffsetA)];
                    beta[plane][k] = tblBeta[index(qps[plane][k], mb->FilterOffsetB)];
                }
                for (int i = 0; i < 16; ++i)
                {
                    // Chroma piece i (0-7) lies on bS entry 0-3 or 8-11.
                    const int at = plane == 0 ? i : (i & 4) * 2 + (i & 3);
                    const int edge = plane == 0 ? i >= 4 : (i & 4) != 0;
                    const int a =
                        p != nullptr || edge ? index(qps[plane][edge], mb->FilterOffsetA) : 0;
                    tc[plane][i] = i < 8 || plane == 0 ? tblTC0[a][(bS[at] + 3) & 3] : 0;
                }
            }
            const int64_t py = pic.image.pitchY, pc = pic.image.pitchC;
            (vertical ? QelDeblockFilterLumaVerticalEdge_C_
                      : QelDeblockFilterLumaHorizontalEdge_C_)(&y[mb->reconOffsetY], py, alpha[0],
                                                               beta[0], tc[0], bS);
            auto chroma = vertical ? QelDeblockFilterChromaVerticalEdge_C_
                                   : QelDeblockFilterChromaHorizontalEdge_C_;
            chroma(&u[mb->reconOffsetC], pc, alpha[1], beta[1], tc[1], bS);
            chroma(&v[mb->reconOffsetC], pc, alpha[2], beta[2], tc[2], bS);
        }
    }
}

} // namespace

// The slice pass (its strengths skipped where no rule can give any, its tC0
// formed by vector compares) against the plain rules on random macroblock
// records, QPs, offsets and samples.
TEST(QelDeblockTest, SlicePassEqualsThePlainRulesOnRandomPictures)
{
    std::mt19937 rng(11);
    int changed = 0;
    for (int round = 0; round < 1500; ++round)
    {
        Picture pic;
        QelMb plainMbs[4];
        for (uint32_t i = 0; i < 4; ++i)
        {
            QelMb mb = RandomMb(rng);
            mb.reconOffsetY = pic.mbs[i].reconOffsetY;
            mb.reconOffsetC = pic.mbs[i].reconOffsetC;
            mb.decoded = 1;
            mb.qpY = static_cast<uint8_t>(rng() % 52);
            mb.qpC = static_cast<uint8_t>(rng() % 52);
            mb.qpCr = static_cast<uint8_t>(rng() % 52);
            mb.FilterOffsetA = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
            mb.FilterOffsetB = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
            mb.transform_size_8x8_flag = rng() % 4 == 0;
            // Skipped and 16x16 records without coefficients, often.
            if (rng() % 3 == 0)
            {
                memset(mb.totalCoeffRef, 0, sizeof mb.totalCoeffRef);
                mb.mode = QEL_CODEC_MB_P;
                mb.mb_type = rng() % 2 ? 9 : 0;
                for (QelMv& mv : mb.mv)
                    mv = mb.mv[0];
            }
            // Half the records carry the kind the decoder leaves; the
            // filter must read the same from it as from the record.
            if (rng() % 2 == 0)
                mb.deblockKind = QelDeblockKindOf(&mb);
            pic.mbs[i] = plainMbs[i] = mb;
        }
        int base = static_cast<int>(rng() % 256);
        for (std::vector<uint8_t>* plane : {&pic.y, &pic.u, &pic.v})
            for (uint8_t& s : *plane)
            {
                base = std::clamp(base + static_cast<int>(rng() % 9) - 4, 0, 255);
                s = static_cast<uint8_t>(rng() % 16 == 0 ? rng() % 256 : base);
            }
        std::vector<uint8_t> y = pic.y, u = pic.u, v = pic.v;
        PlainSlicePass(pic, plainMbs, y, u, v);
        const std::vector<uint8_t> before = pic.y;
        QelDeblockFilterSlice(&pic.image, pic.mbs, pic.availability, 2, 0, 3, 0);
        ASSERT_EQ(y, pic.y) << "round " << round;
        ASSERT_EQ(u, pic.u) << "round " << round;
        ASSERT_EQ(v, pic.v) << "round " << round;
        changed += pic.y != before;
    }
    EXPECT_GT(changed, 1000); // real filtering was compared
}
