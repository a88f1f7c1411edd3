// Motion-vector prediction: the predictor rules on hand-filled neighbour
// caches, the P_Skip rule, the bound tables and the constrained-intra filter.
// Stream-level truth (every vector of x264 clips equal to ffmpeg's) is in the
// decoder's CAVLC stream test.
#include <gtest/gtest.h>

#include <vector>

#include "QelMvPred.h"

namespace
{
// Caches with every neighbour unavailable, filled entry by entry.
struct Caches
{
    QelMv mv[30]{};
    int16_t ref[12];
    Caches()
    {
        for (int16_t& r : ref)
            r = -2;
    }
    Caches& Mv(int at, int16_t x, int16_t y)
    {
        mv[at] = QelMv{x, y};
        return *this;
    }
    Caches& Ref(int at, int16_t r)
    {
        ref[at] = r;
        return *this;
    }
    // Left, above, above-right and above-left macroblocks as whole units.
    Caches& Left(int16_t r, int16_t x, int16_t y)
    {
        for (int at : {6, 12, 18, 24})
            Mv(at, x, y);
        return Ref(4, r).Ref(8, r);
    }
    Caches& Above(int16_t r, int16_t x, int16_t y)
    {
        for (int at : {1, 2, 3, 4})
            Mv(at, x, y);
        return Ref(1, r).Ref(2, r);
    }
    Caches& AboveRight(int16_t r, int16_t x, int16_t y) { return Mv(5, x, y).Ref(3, r); }
    Caches& AboveLeft(int16_t r, int16_t x, int16_t y) { return Mv(0, x, y).Ref(0, r); }
};

struct MvpCase
{
    const char* name;
    Caches caches;
    uint32_t shape; // 0: the 16x16 predictor
    int32_t refIdx;
    uint32_t quadrant, subBlock, widthStep;
    QelMv expected;
};

TEST(QelMvPredTest, PredictorRules)
{
    const std::vector<MvpCase> cases = {
        {"first macroblock", Caches{}, 0, 0, 0, 0, 0, {0, 0}},
        {"first macroblock, sub-block", Caches{}, 3, 0, 0, 0, 0, {0, 0}},
        {"top row takes A whatever its index", Caches{}.Left(3, 7, -5), 0, 0, 0, 0, 0, {7, -5}},
        {"top row 8x16 right", Caches{}.Left(1, 9, 2), 2, 0, 1, 0, 1, {0, 0}},
        {"median of three",
         Caches{}.Left(0, 1, 10).Above(0, 5, -3).AboveRight(0, 3, 4),
         0,
         0,
         0,
         0,
         0,
         {3, 4}},
        {"D stands in for C",
         Caches{}.Left(0, 1, 10).Above(0, 5, -3).AboveLeft(0, 9, 0),
         0,
         0,
         0,
         0,
         0,
         {5, 0}},
        {"one index matches",
         Caches{}.Left(1, 1, 1).Above(0, 5, 6).AboveRight(1, 3, 3),
         0,
         0,
         0,
         0,
         0,
         {5, 6}},
        {"upper 16x8 takes B",
         Caches{}.Left(0, 1, 1).Above(0, 8, 8).AboveRight(0, 2, 2),
         1,
         0,
         0,
         0,
         1,
         {8, 8}},
        {"lower 16x8 takes A",
         Caches{}.Left(0, 4, 4).Above(0, 8, 8).AboveRight(0, 2, 2),
         1,
         0,
         2,
         0,
         1,
         {4, 4}},
        // A's index differs: D (the left macroblock's row 1, entry 12) is the
        // third neighbour, never the above-right one; the upper partition's
        // result (in 24..) is not a neighbour of the lower one here.
        {"lower 16x8 uses D, not above-right",
         Caches{}
             .Left(1, 4, 4)
             .Above(0, 8, 8)
             .AboveRight(0, 2, 2)
             .Mv(7, 8, 8)
             .Mv(8, 8, 8)
             .Mv(13, 8, 8)
             .Mv(14, 8, 8)
             .Ref(5, 0)
             .Ref(6, 0),
         1,
         0,
         2,
         0,
         1,
         {8, 8}},
        {"left 8x16 takes A", Caches{}.Left(0, 4, 4).Above(0, 8, 8), 2, 0, 0, 0, 1, {4, 4}},
        {"right 8x16 takes C",
         Caches{}.Left(0, 4, 4).Above(0, 8, 8).AboveRight(0, 6, 6),
         2,
         0,
         1,
         0,
         1,
         {6, 6}},
        // Sub-block 3: C would be quadrant 1's first block (not decoded yet,
        // though the cache holds a value there); D is block 0 at entry 7.
        {"sub-block 3 takes D",
         Caches{}.Mv(7, 2, 2).Mv(8, 6, 6).Mv(13, 4, 4).Mv(9, 50, 50).Ref(5, 0).Ref(6, 0),
         3,
         0,
         0,
         3,
         0,
         {4, 4}},
        // The lower 8x4 of quadrant 0: C would again be entry 9; D is the
        // left macroblock's row 0 (median 10 with D, 20 with C).
        {"8x4 lower in quadrant 0",
         Caches{}.Mv(6, 10, 10).Mv(12, 0, 0).Ref(4, 0).Mv(7, 20, 20).Ref(5, 0).Mv(9, 50, 50).Ref(6,
                                                                                                 0),
         3,
         0,
         0,
         2,
         1,
         {10, 10}},
        {"intra neighbours count as other indices",
         Caches{}.Left(-1, 0, 0).Above(-1, 0, 0).AboveRight(0, 5, 5),
         0,
         0,
         0,
         0,
         0,
         {5, 5}},
        {"16-bit components",
         Caches{}.Left(0, -32768, 32767).Above(0, 32767, -32768).AboveRight(0, 0, 0),
         0,
         0,
         0,
         0,
         0,
         {0, 0}},
    };
    for (const MvpCase& c : cases)
    {
        QelMv out{99, 99};
        if (c.shape == 0)
            QelDeriveMVP16x16(c.caches.mv, c.caches.ref, c.refIdx, &out);
        else
            QelDeriveMVP(c.caches.mv, c.caches.ref, c.shape, c.refIdx, c.quadrant, c.subBlock,
                         c.widthStep, &out);
        EXPECT_EQ(out.x, c.expected.x) << c.name;
        EXPECT_EQ(out.y, c.expected.y) << c.name;
    }
}

TEST(QelMvPredTest, SkipVector)
{
    struct Case
    {
        const char* name;
        Caches caches;
        uint8_t availability;
        QelMv expected;
    } cases[] = {
        {"first macroblock", Caches{}, 0, {0, 0}},
        {"no left", Caches{}.Above(0, 4, 4).AboveRight(0, 4, 4), QEL_NB_B | QEL_NB_C, {0, 0}},
        {"no above", Caches{}.Left(0, 4, 4), QEL_NB_A, {0, 0}},
        {"left still, index 0", Caches{}.Left(0, 0, 0).Above(0, 4, 4), QEL_NB_A | QEL_NB_B, {0, 0}},
        {"above still, index 0",
         Caches{}.Left(0, 4, 4).Above(0, 0, 0),
         QEL_NB_A | QEL_NB_B,
         {0, 0}},
        {"left still, index 1", Caches{}.Left(1, 0, 0).Above(0, 4, 4), QEL_NB_A | QEL_NB_B, {4, 4}},
        {"intra left, inter above",
         Caches{}.Left(-1, 0, 0).Above(0, 6, -2).AboveRight(1, 9, 9),
         QEL_NB_A | QEL_NB_B | QEL_NB_C,
         {6, -2}},
        {"median",
         Caches{}.Left(0, 1, 9).Above(0, 5, 2).AboveRight(0, 3, -4),
         QEL_NB_A | QEL_NB_B | QEL_NB_C,
         {3, 2}},
    };
    for (const Case& c : cases)
    {
        QelMv out{99, 99};
        QelDeriveSkipMV(c.caches.mv, c.caches.ref, c.availability, &out);
        EXPECT_EQ(out.x, c.expected.x) << c.name;
        EXPECT_EQ(out.y, c.expected.y) << c.name;
    }
}

TEST(QelMvPredTest, Helpers)
{
    QelMv a{-3, 7}, b{5, -1};
    EXPECT_EQ(QelMvDiff_(QelMvPack_(&a), QelMvPack_(&b)), 16u);
    QelMv sum{32767, -32768};
    const QelMv one{1, -1};
    QelMvAddDiff_(&sum, &one);
    EXPECT_EQ(sum.x, -32768);
    EXPECT_EQ(sum.y, 32767);
    QelMv quad[4]{{1, 2}};
    QelMvFill8x8Block_(quad);
    EXPECT_TRUE(QelMvIsEqual_(&quad[3], &quad[0]));
    QelMvCopyAndFill8x8Block_(quad, &b);
    EXPECT_TRUE(QelMvIsEqual_(&quad[0], &b) && QelMvIsEqual_(&quad[3], &b));
    EXPECT_FALSE(QelMvZero(&b));
}

TEST(QelMvPredTest, Bounds)
{
    int16_t minX[3], maxX[3], minY[2], maxY[2];
    QelMvInitConstraints_(16, 32, minX, maxX, minY, maxY);
    EXPECT_EQ(minX[0], -72);
    EXPECT_EQ(maxX[0], 72);
    EXPECT_EQ(minY[1], -136);
    EXPECT_EQ(maxY[1], 4 * 32 + 8 - 64);
    // A bound keeps the referenced block's corner within -18..W+2 samples.
    QelMvInitConstraints_(48, 16, minX, maxX, minY, maxY);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(16 * i + minX[i] / 4, -18);
        EXPECT_EQ(16 * i + maxX[i] / 4, 48 + 2);
    }
    QelMvInitSr_(48, 32, minX, maxX, minY, maxY);
    EXPECT_EQ(minX[2], -8 - 32);
    EXPECT_EQ(maxX[2], 48 + 8 - 32);
    EXPECT_EQ(maxY[1], 32 + 8 - 16);
    int16_t untouched[1] = {5};
    QelMvInitConstraints_(8, 8, untouched, untouched, untouched, untouched);
    EXPECT_EQ(untouched[0], 5);
}

TEST(QelMvPredTest, ConstrainedIntraFilters)
{
    // 3 columns x 2 rows; the current macroblock is (1, 1).
    QelMb mbs[6]{};
    mbs[0].mode = QEL_CODEC_MB_P;          // D
    mbs[1].mode = QEL_CODEC_MB_INTRA16x16; // B
    mbs[2].mode = QEL_CODEC_MB_I_BL;       // C: I_BL counts as not intra here
    mbs[3].mode = QEL_CODEC_MB_IPCM;       // A
    const QelMb* current = &mbs[4];
    EXPECT_EQ(QelConstrainedPred16x16_(current, 3, 0x0F), QEL_NB_A | QEL_NB_B);
    EXPECT_EQ(QelConstrainedPred16x16_(current, 3, QEL_NB_C), 0);
    // A block inside the macroblock: A and B in the current (inter) record.
    mbs[4].mode = QEL_CODEC_MB_P_SKIP;
    EXPECT_EQ(QelConstrainedPred4x4_(current, 0, 3, 2, 0, 0x0F), QEL_NB_B);
    EXPECT_EQ(QelConstrainedPred8x8_(current, 1, 3, 2, 4, 0x0F), QEL_NB_A | QEL_NB_B);
}
} // namespace
